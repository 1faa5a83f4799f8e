#include "vornserver/state/trash.h"

#include <algorithm>
#include <cerrno>
#include <optional>

#include "vesk/files/files.h"
#include "vesk/util/path.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/core/loggers.h"
#include "vornserver/state/clientSession.h"
#include "vornserver/state/globalSync.h"
#include "vornserver/state/sessionRegistry.h"

namespace vorn {

namespace {

// max(column) of a table, 0 when the table is empty.
int64_t largest(const char* query) {
    auto [rec, err] = common.db.QueryCol(query);
    checkErr(err);
    return rec.Int64At(0);
}

// The table of a session's trash moves: trash_info, or vault_trash in the
// vault modes.
struct trashTable {
    const char* lookup;  // the trash path of a UID
    const char* remove;  // the row of a UID
};
constexpr trashTable trashInfoTable{"select ti_trashpath from trash_info where ti_fullpath = ?",
                                    "delete from trash_info where ti_fullpath = ?"};
constexpr trashTable vaultTrashTable{"select trash_path from vault_trash where id = ?",
                                     "delete from vault_trash where id = ?"};

constexpr const char* warnOutside =
    "The trash entry %d leads outside of the storage '%s' through '%s'. It is left where it is";

// The clean form of the item `fullPath` when its folder lies in the storage
// `root` and no link of that folder leads out; the item itself may be a link,
// which is moved as a link and never followed.
vesk::Result<std::string> confineItem(const std::string& root, const std::string& fullPath) {
    const std::string clean = vesk::CleanPath(fullPath);
    const size_t slash = clean.rfind('/');
    if (slash == std::string::npos || clean == "/") return {"", vesk::fail("not an item of the storage")};
    if (vesk::Error err = vesk::ConfineFullPath(root, clean.substr(0, std::max<size_t>(slash, 1))).err) {
        return {"", err};
    }
    return {clean, {}};
}

constexpr const char* warnMoved =
    "The trash entry %d is no longer where it was put: a link lies on the way to '%s'. It is left where it is";

// Whether a hold failed because a link, or something moved, lies on the way.
bool linkOnTheWay(int err) { return err == ELOOP || err == ENOTDIR || err == EACCES; }

// The folder's copy that earlier items fold into, held where the server has
// just put it: reached from the root with no link followed, so that one made
// a link since leads nowhere.
struct foldTarget {
    std::string path;
    vesk::UniqueFd folder;
    int error = 0;
};

foldTarget holdFoldTarget(const std::string& servicePath, const std::string& newPath) {
    foldTarget target{newPath, {}, 0};
    auto held = vesk::HoldJudged(servicePath, vesk::CleanPath(newPath));
    if (held.ok()) target.folder = vesk::files::OpenFolderAt(held.value.folder.get(), held.value.name);
    if (!target.folder) target.error = errno;
    return target;
}

// Moves one earlier trash move of the session into the folder's copy: true
// when it has moved and its row is gone. The item is taken where the server
// put it, reached with no link followed: what a folder on its way made a link
// since leads to is never moved.
bool foldOne(const trashTable& table, const std::string& servicePath, int64_t uid, const foldTarget& into) {
    std::string trashPath;
    if (common.db.QueryRow(table.lookup, uid).Scan(trashPath) || trashPath.empty()) return false;

    auto [item, itemErr] = confineItem(servicePath, trashPath);
    if (itemErr) {
        warnlog.Printf(warnOutside, uid, servicePath, trashPath);
        return false;
    }
    const std::string name = vesk::NewPath(item).FileName();
    const std::string wanted = CombinePath(into.path, name);
    auto [place, placeErr] = confineItem(servicePath, wanted);
    if (placeErr) {
        warnlog.Printf(warnOutside, uid, servicePath, wanted);
        return false;
    }
    if (!into.folder) {
        if (linkOnTheWay(into.error)) warnlog.Printf(warnMoved, uid, into.path);
        return false;
    }
    auto held = vesk::HoldJudged(servicePath, item);
    if (!held.ok()) {
        if (linkOnTheWay(errno)) warnlog.Printf(warnMoved, uid, item);
        return false;
    }
    if (vesk::files::RenameToFreeNameAt(held.value.folder.get(), held.value.name, into.folder.get(), name).empty()) {
        return false;
    }
    checkErr(common.db.Exec(table.remove, uid).err);
    return true;
}

int64_t recordTrashMove(std::map<int64_t, trashFile>& trashFiles, const trashTable& table,
                        const std::string& servicePath, const std::string& basePath, const std::string& newPath,
                        bool isDirectory) {
    if (isDirectory) {
        const std::string prefix = basePath.ends_with('/') ? basePath : basePath + "/";
        // Held once, when the first item is to fold into it.
        std::optional<foldTarget> into;
        // Each folded entry goes at once, so a raise later in the walk leaves
        // no entry whose row is already gone.
        for (auto it = trashFiles.begin(); it != trashFiles.end();) {
            if (!it->second.path.starts_with(prefix)) {
                ++it;
                continue;
            }
            if (!into) into = holdFoldTarget(servicePath, newPath);
            if (foldOne(table, servicePath, it->first, *into)) {
                it = trashFiles.erase(it);
            } else {
                ++it;
            }
        }
    }
    const int64_t uid = makeNewTrashUID();
    trashFiles[uid] = trashFile{uid, basePath, newPath};
    return uid;
}

int64_t removeTrashFilesOf(const trashTable& table, const std::string& sessionID, const std::string& servicePath,
                           const std::string& basePath, const std::string& newPath, bool isDirectory) {
    globalGuard held;
    clientSession* session = findClientSession(held, sessionID);
    if (session == nullptr) return 0;
    return recordTrashMove(session->trashFiles, table, servicePath, basePath, newPath, isDirectory);
}

}  // namespace

int64_t makeNewTrashUID() {
    std::lock_guard lock(common.commonSync);
    if (common.seedUID != 0) return ++common.seedUID;

    const config::server& s = common.VornServerInfo.ServerInfo;
    int64_t seed = largest("select max(ti_fullpath) from trash_info");
    // The vault modes key vault_trash rows with the same counter.
    if (s.VaultMode || s.VaultCloudMode) seed = std::max(seed, largest("select max(id) from vault_trash"));
    common.seedUID = std::max<int64_t>(seed, 0) + 1;
    return common.seedUID;
}

std::string CombinePath(std::string_view first, std::string_view second) {
    std::string joined(first);
    if (!joined.ends_with('/')) joined += '/';
    if (second.starts_with('/')) second.remove_prefix(1);
    joined += second;
    return joined;
}

bool hqIsExistsTrashFolder(const std::string& sessionID, const std::string& basePath) {
    globalGuard held;
    const clientSession* session = findClientSession(held, sessionID);
    if (session == nullptr) return false;
    return std::any_of(session->trashFiles.begin(), session->trashFiles.end(),
                       [&](const auto& entry) { return entry.second.path == basePath; });
}

int64_t clientSession::removeTrashFiles(const std::string& servicePath, const std::string& basePath,
                                        const std::string& newPath, const std::string&, bool isDirectory) {
    return recordTrashMove(trashFiles, trashInfoTable, servicePath, basePath, newPath, isDirectory);
}

int64_t clientSession::vaultRemoveTrashFiles(const std::string& servicePath, const std::string& basePath,
                                             const std::string& newPath, const std::string&, bool isDirectory) {
    return recordTrashMove(trashFiles, vaultTrashTable, servicePath, basePath, newPath, isDirectory);
}

int64_t hqRemoveTrashFiles(const std::string& sessionID, const std::string& servicePath, const std::string& basePath,
                           const std::string& newPath, const std::string&, bool isDirectory) {
    return removeTrashFilesOf(trashInfoTable, sessionID, servicePath, basePath, newPath, isDirectory);
}

int64_t hqVaultRemoveTrashFiles(const std::string& sessionID, const std::string& servicePath,
                                const std::string& basePath, const std::string& newPath, const std::string&,
                                bool isDirectory) {
    return removeTrashFilesOf(vaultTrashTable, sessionID, servicePath, basePath, newPath, isDirectory);
}

}  // namespace vorn
