#include "vornserver/collect/trCreatePrivateFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "vesk/base/io.h"
#include "vesk/files/files.h"
#include "vesk/util/path.h"
#include "vornserver/core/common.h"
#include "vornserver/core/stringResource.h"
#include "vornserver/notify/notification.h"
#include "vornserver/protocol/session.h"
#include "vornserver/state/userNames.h"
#include "vornserver/storage/fileTree.h"
#include "vornserver/storage/pathAccess.h"
#include "vornserver/transfer/directTransfer.h"

namespace vorn {
namespace {

// A name that names one entry of a folder, nothing above or beside it.
bool oneElement(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

std::string text(const char* sql, const std::string& arg = {}) {
    std::string value;
    auto err = arg.empty() ? common.db.QueryRow(sql).Scan(value) : common.db.QueryRow(sql, arg).Scan(value);
    return err ? std::string() : value;
}

// Resolves the session's private folder; the error text when it cannot.
std::string resolvePrivatePath(session& s) {
    int64_t enabled = 0;
    if (common.db.QueryRow("select enabled from collector_machine where machine_name = ?", s.machineName)
            .Scan(enabled))
        enabled = 0;
    if (enabled == 1 && !s.machineName.empty()) {
        const std::string storage = text("select target_storage from collect_policy limit 1");
        if (storage.empty() || !oneElement(s.machineName)) return "Can't get the storage path from the database";
        s.privatePath = fmt::format("{}/.machines/{}", storage, s.machineName);
        s.privatePathSize = 0;
        return {};
    }
    int64_t storageType = 0;
    if (common.db.QueryRow("select target_storage_type from collect_policy limit 1").Scan(storageType)) storageType = 0;
    if (storageType != 0) {
        const std::string storage = text("select target_storage from collect_policy limit 1");
        if (storage.empty() || !oneElement(s.userID)) return "Can't get the storage path from the database";
        s.privatePath = fmt::format("{}/{}", storage, s.userID);
        s.privatePathSize = 0;
        return {};
    }
    std::string repository, repositoryDefault, initial, folder;
    int64_t folderSize = 0;
    auto err = common.db
                   .QueryRow("select (select gc_value from global_conf where gc_key = 'REPOSITORY_PATH'), "
                             "(select gc_value from global_conf where gc_key = 'REPOSITORY_DEFAULT'), "
                             "left(corp_id, 1), path, size from general_folder_info "
                             "where owner = ? and group_type = 3 and is_sub_domain <> 1 limit 1",
                             s.userID)
                   .Scan(repository, repositoryDefault, initial, folder, folderSize);
    if (err || repository.empty() || repositoryDefault.empty() || initial.empty() || folder.empty())
        return "Can't get the private folder location from the DB";
    s.privatePath = fmt::format("{}/{}/{}{}", repository, repositoryDefault, initial, folder);
    s.privatePathSize = folderSize;
    return {};
}

// Whom the session's uploads are judged for.
std::optional<pathUser> collectorOf(const session& s) {
    if (!s.orgID.empty()) return pathUser{s.orgID, s.userID};
    // A collector's login leaves the organisation unread.
    auto [rec, err] = common.db.QueryCol("select oi_orgid from user_info where ui_userid = ? limit 1", s.userID);
    if (err) return std::nullopt;
    return pathUser{rec.StringAt(0), s.userID};
}

}  // namespace

std::string privateWriteRefusal(session& s, const std::string& target, const std::string& real) {
    const std::optional<pathUser> who = collectorOf(s);
    if (!who) return refusalText(pathRefusal::inaccessible, target);
    if (const pathRefusal why = judgePath(*who, target, pathUse::write, real); why != pathRefusal::none)
        return refusalText(why, target);
    return replaceRefusal(s, target).value_or("");
}

privateTarget holdPrivateTarget(session& s, const std::string& target) {
    privateTarget out;
    const std::string root = vesk::CleanPath(common.VornServerInfo.ServerInfo.ServicePath);
    if (root.empty() || !vesk::PathWithin(root, target)) {
        // The server's own folders: made and reached as configured.
        (void)vesk::files::MkdirAllButFile(target);
        const size_t slash = target.rfind('/');
        out.held.folder.reset(::open(target.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!out.held.folder) {
            out.err = vesk::io::SystemError(errno);
            return out;
        }
        out.held.name = target.substr(slash + 1);
        out.held.real = target;
        // One that leads into the storage after all is judged as the storage is.
        if (root.empty()) return out;
        if (auto inside = vesk::OpenedPath(root, out.held.folder.get()); inside.ok())
            out.refusal = privateWriteRefusal(s, target, vesk::JoinPath(inside.value, out.held.name));
        return out;
    }
    auto confined = vesk::ConfineAndResolveFull(root, target, true);
    if (confined.err) {
        out.refusal = refusalText(pathRefusal::inaccessible, target);
        return out;
    }
    // Judged before anything is made, so no folder is made where the user
    // may not write; then judged again where it was held.
    out.refusal = privateWriteRefusal(s, target, confined.value.resolved);
    if (!out.refusal.empty()) return out;
    if (confined.value.folder) {
        auto held = vesk::HoldJudged(root, confined.value, confined.value.resolved);
        if (held.ok()) out.held = std::move(held.value);
    }
    // Missing folders are made from the root with no link followed, with
    // 0766 less the umask; existing ones keep the modes an operator gave them.
    if (!out.held.folder) out.held = holdMadeEntry(confined.value.resolved);
    if (!out.held.folder) {
        out.err = vesk::io::SystemError(errno != 0 ? errno : EACCES);
        return out;
    }
    out.refusal = privateWriteRefusal(s, target, out.held.real);
    return out;
}

std::string collectedPath(const session& s, const std::string& localPath) {
    const size_t colon = localPath.find(':');
    if (colon == std::string::npos) return {};
    const std::string collects = vesk::CleanPath(s.privatePath + "/Collects");
    const std::string full =
        vesk::CleanPath(collects + "/" + localPath.substr(0, colon) + localPath.substr(colon + 1));
    if (full == collects || !vesk::PathWithin(collects, full)) return {};
    return full;
}

void trCreatePrivateFile::setVars() {
    sessionbase::setVars();
    req.push_back(&path);
    req.push_back(&size);
}

bool trCreatePrivateFile::process(session& s) {
    // Resolved first, so that the first upload of a connection is under the
    // quota too.
    if (s.privatePath.empty()) {
        const std::string failure = resolvePrivatePath(s);
        if (!failure.empty()) return failCritical(s, "%s", failure);
    }
    const spaceAnswer space = s.isSpaceAvailable(0);
    if (!space.available)
        return failWarn(s, "Disk full. Available space = %d, Required space %d", space.freeBytes, int64_t{0});
    if (common.VornServerInfo.Collect.StopWhenPrivateFolderFull && !s.isPrivateSpaceAvailable(size.v)) {
        const auto now = vesk::Clock::current().now();
        const std::chrono::duration<double> since = now - s.lastReportPrivatePathFull;
        if (since.count() > double(common.VornServerInfo.Collect.PushNotifyInterval)) {
            auto message = stringResource("The collecting files has been stopped because of not enough space.");
            pushReportEx(s.userID, message.Local, message.English, "");
            s.lastReportPrivatePathFull = now;
        }
        return failInfo(s, "The private folder of the user '%s' is not enough space to collecting files",
                        getUserName(s.userID));
    }
    if (path.v.empty()) return failErr(s, "Can't create a private file because the path is empty");
    const std::string uploadFile = collectedPath(s, path.v);
    if (uploadFile.empty()) return failErr(s, "Can't recognized the request path '%s' to create a private file", path.v);

    // An unfinished earlier upload is given up; its target stays as it was.
    // The upload is written into an unnamed file in the target's folder, so
    // that the file it replaces stays whole until the upload is delivered.
    s.privateUpload.reset();
    s.lastCreatedPrivateFile.clear();
    privateTarget target = holdPrivateTarget(s, uploadFile);
    if (!target.refusal.empty()) return failWarn(s, "%s", target.refusal);
    std::unique_ptr<vesk::files::TemporaryEntry> upload;
    vesk::Error err = target.err ? target.err : createUploadEntry(target.held, upload);
    if (err) return failErr(s, "Can't create a private file '%s'. error: %s", path.v, err.text());
    s.lastCreatedPrivateFile = uploadFile;
    s.privateUpload = std::move(upload);
    if (common.stat) common.stat->AddValue(statNames::CreateAFile, 1);
    return succeed();
}

}  // namespace vorn
