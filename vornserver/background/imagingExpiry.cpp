#include "vornserver/background/imagingExpiry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <list>
#include <thread>

#include <fmt/printf.h>

#include "vesk/base/clock.h"
#include "vesk/base/io.h"
#include "vesk/files/files.h"
#include "vesk/util/path.h"
#include "vesk/util/strutils.h"
#include "vornserver/background/entryAge.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/core/loggers.h"

namespace vorn {
namespace {

bool isFolder(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A folder the walk emptied goes at once; one it could not list stays. The
// removal takes only an empty folder, so whatever has its name by then is
// never lost.
void removeIfEmpty(int parent, const std::string& name, int folder, const std::string& path) {
    auto names = vesk::files::ReadNamesAt(folder);
    if (names.err || !names.value.empty()) return;
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0) {
        infolog.Printf("Removed the directory '%s' because it's empty", path);
    } else if (errno != ENOENT) {
        warnlog.Printf("Can't remove the empty directory '%s'. %s", path, vesk::io::ErrnoText(errno));
    }
}

// A file, a link or an empty folder. One that is gone already counts as
// removed; an expired folder that still holds younger entries is kept.
void removeExpired(int folder, const std::string& name, const std::string& path) {
    const bool removed = ::unlinkat(folder, name.c_str(), 0) == 0 ||
                         (errno == EISDIR && ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0);
    if (removed || errno == ENOENT) {
        infolog.Printf("Removed the expired image file '%s'", path);
    } else if (errno != ENOTEMPTY && errno != EEXIST) {
        warnlog.Printf("Can't remove the expired image file '%s'. %s", path, vesk::io::ErrnoText(errno));
    }
}

// The walk of the folder open on `folder` (invalid, errno set, when it could
// not be opened); `basePath` names it in logs. Every entry is reached relative
// to its folder with no link followed, so a folder swapped for a link while
// the walk is in it steers nothing.
void removeExpiredIn(int folder, const std::string& basePath) {
    auto names = folder >= 0 ? vesk::files::ReadNamesAt(folder)
                             : vesk::Result<std::vector<std::string>>{{}, vesk::fail(vesk::io::ErrnoText(errno))};
    if (names.err) {
        errlog.Printf("Can't remove the expired image files in the path '%s'. %s", basePath, names.err.text());
        return;
    }
    const double keepHours = static_cast<double>(common.VornServerInfo.Imaging.KeepDuration);
    std::vector<std::string> expired;
    for (const std::string& name : names.value) {
        const std::string path = vesk::JoinPath(basePath, name);
        struct stat st {};
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
        if (S_ISDIR(st.st_mode)) {
            const vesk::UniqueFd sub = vesk::files::OpenFolderAt(folder, name);
            removeExpiredIn(sub.get(), path);
            if (sub) removeIfEmpty(folder, name, sub.get(), path);
        }
        // Judged by the time it was listed with, before its content went.
        if (entryAgeHours(st, vesk::Clock::current().now()) > keepHours) expired.push_back(name);
    }
    for (const std::string& name : expired) removeExpired(folder, name, vesk::JoinPath(basePath, name));
}

// A walk task of one pass; `done` is set when the walk has ended.
struct walkTask {
    std::atomic<bool> done{false};
    std::jthread task;
};

}  // namespace

std::vector<std::string> imageExpiryFolders() {
    auto [rows, err] = common.db.Query("select ui_userid from user_info");
    checkErr(err);
    const std::string root = vesk::CleanPath(common.VornServerInfo.ServerInfo.ServicePath);
    const std::string privateRoot = vesk::JoinPath(root, ".private");
    std::vector<std::string> folders;
    while (rows.Next()) {
        const std::string id = rows.StringAt(0);
        if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos) {
            warnlog.Printf("The user ID '%s' can't name a private folder, so its expired images are left",
                           vesk::strutils::LogCut(id));
            continue;
        }
        // The folder itself, with no link on the way from the storage root:
        // a link there could hand the walk another user's folder or the
        // whole storage.
        const std::string folder = privateRoot + "/" + id;
        auto resolved = vesk::ResolveFullPath(root, folder);
        if (resolved.err || resolved.value != folder) {
            warnlog.Printf("The private folder '%s' leads elsewhere, so its expired images are left",
                           vesk::strutils::LogCut(folder));
            continue;
        }
        folders.push_back(folder);
    }
    return folders;
}

void removeExpiredImages(std::stop_token stop) {
    // Declared before the pass's work, so that a stop waits for every walk.
    std::list<walkTask> walks;
    do {
        walks.remove_if([](const walkTask& w) { return w.done.load(); });
        try {
            for (const std::string& folder : imageExpiryFolders()) {
                walkTask& w = walks.emplace_back();
                w.task = std::jthread([&w, folder] {
                    try {
                        removeExpiredImagesInPath(folder);
                    } catch (const std::exception& e) {
                        criticallog.Printf("The removal of the expired images in '%s' has been failed. %s", folder,
                                           e.what());
                    }
                    w.done = true;
                });
            }
        } catch (const std::exception& e) {
            // This pass ends; the next one comes as usual.
            criticallog.Printf("The pass removing the expired images has been failed. %s", e.what());
        }
    } while (vesk::Clock::current().sleepFor(std::chrono::minutes(imageExpiryPassMinutes), stop));
}

void removeExpiredImagesInPath(const std::string& basePath) {
    // Held from the storage root with no link followed, on the way or in its
    // place: clients can move "/.private" away and put a link there once the
    // pass has judged the folder.
    vesk::UniqueFd folder;
    auto held = vesk::HoldJudged(common.VornServerInfo.ServerInfo.ServicePath, basePath);
    if (held.ok()) folder = vesk::files::OpenFolderAt(held.value.folder.get(), held.value.name);
    removeExpiredIn(folder.get(), basePath);
}

vesk::Error iPaths::checkCleansingImagingIPath(const std::string& basePath, int depth) {
    // The configured incoming path may be a link; nothing below it is entered
    // through one.
    auto names = depth == 0 ? vesk::files::ReadNames(basePath) : vesk::files::ReadNamesNoFollow(basePath);
    if (names.err) return vesk::fail(fmt::sprintf("Can't list the folder '%s'. %s", basePath, names.err.text()));
    for (const std::string& name : names.value) {
        const std::string path = vesk::JoinPath(basePath, name);
        if (!isFolder(path)) continue;
        if (vesk::Error err = checkCleansingImagingIPath(path, depth + 1)) return err;
    }
    if (names.value.empty() && depth > 1) ipaths.push_back(basePath);
    return {};
}

void cleansingImagingIPaths() {
    const std::string& incoming = common.VornServerInfo.Imaging.IncomingPath;
    iPaths found;
    if (vesk::Error err = found.checkCleansingImagingIPath(incoming, 0)) {
        warnlog.Printf("The search for empty folders below '%s' has stopped early. %s", incoming, err.text());
    }
    for (const std::string& folder : found.ipaths) {
        if (::rmdir(folder.c_str()) == 0) {
            infolog.Printf("Removed an incoming path '%s' because it's empty", folder);
        } else {
            warnlog.Printf("Can't remove the incoming path '%s'. %s", folder, vesk::io::ErrnoText(errno));
        }
    }
}

}  // namespace vorn
