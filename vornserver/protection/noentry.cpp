#include "vornserver/protection/noentry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "vesk/base/clock.h"
#include "vesk/base/failure.h"
#include "vesk/util/path.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/core/loggers.h"
#include "vornserver/core/util.h"
#include "vornserver/protocol/logOnDB.h"

namespace vorn {
namespace {

// The file or empty folder itself: a link is removed as a link. It is
// reached through the folder the close recorded, held beneath the root with
// no link followed: a folder on the way turned into a link, or moved, is
// refused, never followed to another file of that name. A missing folder
// has nothing to remove.
vesk::Error removeEntry(const std::string& root, const std::string& path) {
    auto held = vesk::HoldJudged(root, path);
    if (!held.ok()) return errno == ENOENT ? vesk::Error() : held.err;
    struct stat st {};
    if (held.value.StatEntry(st) != 0) return {};
    (void)::unlinkat(held.value.folder.get(), held.value.name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
    return {};
}

struct expiredFile {
    int64_t hash = 0;
    std::string userID;
    std::string path;
};

}  // namespace

void noentry::addNoEntryFile(const std::string& userID, const std::string& path) const {
    const int64_t hash = stringHash(path);
    auto [held, err] = common.db.Query("select path from no_entry_file where hash = ?", hash);
    checkErr(err);
    if (held.Next()) {
        // The first record stands: its created_at starts the grace period.
        if (held.StringAt(0) != path) {
            warnlog.Printf("Can't record the NO ENTRY file '%s': the path '%s' holds its hash", path,
                           held.StringAt(0));
        }
        return;
    }
    // A close of the same file on another connection may have recorded it
    // meanwhile; its row stands.
    auto [res, insertErr] = common.db.Exec(
        "insert into no_entry_file(hash, user_id, path, created_at) values(?, ?, ?, now()) "
        "on duplicate key update hash = hash",
        hash, userID, path);
    checkErr(insertErr);
    if (res.RowsAffected == 1) {
        infolog.Printf("Detected the NO ENTRY file '%s', it will be removed after monitoring", path);
    }
}

void noentry::removeExpiredFiles() const {
    auto [rows, err] = common.db.Query(
        "select hash, user_id, path from no_entry_file where timestampdiff(second, created_at, now()) > ?",
        gracePeriod);
    checkErr(err);
    std::vector<expiredFile> files;
    while (rows.Next()) files.push_back({rows.Int64At(0), rows.StringAt(1), rows.StringAt(2)});
    const std::string& root = common.VornServerInfo.ServerInfo.ServicePath;
    for (const expiredFile& f : files) {
        auto confined = vesk::ConfineFullPath(root, f.path);
        vesk::Error left = confined.err;
        if (!left) left = removeEntry(root, confined.value);
        if (left) {
            warnlog.Printf("The NO ENTRY file '%s' is left: %s", f.path, left.text());
        } else {
            logOnDBEx(f.userID, "0", "0", "", f.path, f.path, "RM", 0, 0);
        }
        checkErr(common.db.Exec("delete from no_entry_file where hash = ?", f.hash).err);
        if (!left) infolog.Printf("NO ENTRY file '%s' has been removed", f.path);
    }
}

void noentry::doExecute(std::stop_token stop) const {
    do {
        try {
            removeExpiredFiles();
        } catch (const vesk::Failure& f) {
            // The pass ends; the rows left are tried again at the next one.
            criticallog.Printf("The NO ENTRY remover's pass has been failed. %s", f.what());
        }
    } while (vesk::Clock::current().sleepFor(std::chrono::seconds(noEntryPassSeconds), stop));
}

void noentry::addTarget(std::string_view ext, bool notify) { targets[lowerText(ext)] = notify; }

noentry::match noentry::isNoEntryFile(std::string_view path) const {
    if (targets.empty()) return {};
    const size_t dot = path.rfind('.');
    if (dot == std::string_view::npos) return {};
    auto it = targets.find(lowerText(path.substr(dot + 1)));
    if (it == targets.end()) return {};
    return {true, it->second};
}

std::shared_ptr<noentry> newNoEntry(int64_t gracePeriod) { return std::make_shared<noentry>(gracePeriod); }

}  // namespace vorn
