#include "vornserver/storage/fileTree.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <fmt/printf.h>
#include <vector>

#include "vesk/base/clock.h"
#include "vesk/base/fd.h"
#include "vesk/base/io.h"
#include "vesk/files/files.h"
#include "vesk/util/path.h"
#include "vornserver/background/fileSearch.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/core/loggers.h"
#include "vornserver/notify/notification.h"
#include "vornserver/storage/revisionRows.h"

namespace vorn {

namespace {

constexpr mode_t folderMode = 0766;
constexpr mode_t copiedFileMode = 0666;

// The path with every link of its existing part resolved, the missing rest
// kept as written: two spellings of one place compare equal, so a folder is
// not taken for a stranger to the link that leads into it.
std::string physicalPath(const std::string& path) {
    const std::string clean = vesk::CleanPath(path);
    std::string head = clean;
    std::string rest;
    for (;;) {
        std::array<char, PATH_MAX> resolved{};
        if (::realpath(head.c_str(), resolved.data()) != nullptr) {
            return rest.empty() ? std::string(resolved.data()) : vesk::JoinPath(resolved.data(), rest);
        }
        const size_t slash = head.rfind('/');
        if (slash == std::string::npos) return clean;
        rest = rest.empty() ? head.substr(slash + 1) : head.substr(slash + 1) + "/" + rest;
        head = slash == 0 ? "/" : head.substr(0, slash);
    }
}

// Whether `inner` is the folder `outer` or lies below it, wherever links lead.
bool sameOrBelow(const std::string& outer, const std::string& inner) {
    return vesk::PathWithin(physicalPath(outer), physicalPath(inner));
}

// The single place where a move carries the revision rows of the moved
// files along.
void moveRevisionRows(const std::string& sourcePath, const std::string& destPath, bool isFolder) {
    revision::Move(common.db, sourcePath, destPath, isFolder);
}

bool copyRegularFile(const std::string& sourcePath, const std::string& destPath, notifyInterface* notify,
                     bool replace) {
    vesk::UniqueFd in(::open(sourcePath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!in) return false;
    struct stat source {};
    // Only content is copied: a pipe or a device would block or never end.
    if (::fstat(in.get(), &source) != 0 || !S_ISREG(source.st_mode)) return false;
    // Only a file is replaced: a link is not written through, and a
    // destination that is the source itself (another name of the same file)
    // is left alone.
    struct stat dest {};
    if (::lstat(destPath.c_str(), &dest) == 0 &&
        (!S_ISREG(dest.st_mode) || (dest.st_dev == source.st_dev && dest.st_ino == source.st_ino))) {
        return false;
    }
    vesk::files::TemporarySibling out;
    if (out.create(destPath, copiedFileMode) != 0) return false;

    if (vesk::io::CopyAll(in.get(), out.fd(), copyBlockSize)) return false;
    if (out.commit(replace) != 0) return false;
    if (notify != nullptr) notify->notify(sourcePath, destPath, true);
    return true;
}

bool copyLink(const std::string& sourcePath, const std::string& destPath) {
    std::array<char, PATH_MAX> target{};
    const ssize_t n = ::readlink(sourcePath.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) >= target.size()) return false;
    struct stat dest {};
    if (::lstat(destPath.c_str(), &dest) == 0) {
        if (S_ISDIR(dest.st_mode) || ::unlink(destPath.c_str()) != 0) return false;
    }
    return ::symlink(std::string(target.data(), static_cast<size_t>(n)).c_str(), destPath.c_str()) == 0;
}

// Whether writing at `destPath` stays where it is named: a destination under
// the storage root whose existing part leads out through a link (a folder
// link made inside the tree being filled, say) is refused, so no copy or move
// writes outside the storage. Destinations outside the root (the revision
// folder) are the server's own and are not judged here.
bool destinationInside(const std::string& destPath) {
    const std::string& root = common.VornServerInfo.ServerInfo.ServicePath;
    if (root.empty() || !vesk::PathWithin(vesk::CleanPath(root), vesk::CleanPath(destPath))) return true;
    if (vesk::ConfineFullPath(root, destPath).ok()) return true;
    errlog.Printf("The destination '%s' leads out of the storage", destPath);
    return false;
}

bool copyFolder(const std::string& sourcePath, const std::string& destPath, notifyInterface* notify) {
    // Copying a folder into itself would copy its own output again and again.
    if (sameOrBelow(sourcePath, destPath)) return false;
    (void)vesk::files::MkdirAll(destPath, folderMode);
    vesk::Result<std::vector<std::string>> names = vesk::files::ReadNamesNoFollow(sourcePath);
    for (const std::string& name : names.value) {
        const std::string source = vesk::JoinPath(sourcePath, name);
        const std::string dest = vesk::JoinPath(destPath, name);
        struct stat st {};
        if (::lstat(source.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) (void)::mkdir(dest.c_str(), folderMode);
        if (!copyFile(source, dest, notify)) return false;
    }
    return true;
}

bool copyPath(const std::string& sourcePath, const std::string& destPath, notifyInterface* notify) {
    struct stat st {};
    if (::lstat(sourcePath.c_str(), &st) != 0) return false;
    if (!destinationInside(destPath)) return false;
    if (S_ISDIR(st.st_mode)) return copyFolder(sourcePath, destPath, notify);
    if (S_ISLNK(st.st_mode)) return copyLink(sourcePath, destPath);
    return copyRegularFile(sourcePath, destPath, notify, true);
}

}  // namespace

bool removeDirectory(const std::string& path) {
    if (path.empty()) {
        criticallog.Println("The path value is empty in removeDirectory");
        return false;
    }
    vesk::Result<std::vector<std::string>> names = vesk::files::ReadNamesNoFollow(path);
    if (!names.ok()) return false;
    for (const std::string& name : names.value) {
        const std::string full = vesk::JoinPath(path, name);
        struct stat st {};
        if (::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            if (!removeDirectory(full)) return false;
            continue;
        }
        if (::unlink(full.c_str()) != 0) {
            errlog.Printf("Can't removing a file '%s' while removing a directory", full);
            return false;
        }
        if (common.stat) common.stat->AddValue(statNames::DeleteAFile, 1);
        goNotifyFileChange(full, "", notifyActionDeleted);
    }
    if (::rmdir(path.c_str()) != 0) {
        errlog.Printf("Can't removing the directory '%s'", path);
        return false;
    }
    return true;
}

bool moveFile(const std::string& sourcePath, const std::string& destPath, bool silenceMove) {
    struct stat st {};
    if (::lstat(sourcePath.c_str(), &st) != 0) return false;
    if (!destinationInside(destPath)) return false;
    const bool isFolder = S_ISDIR(st.st_mode);
    if (isFolder) {
        if (sameOrBelow(sourcePath, destPath)) return false;
        vesk::Result<std::vector<std::string>> names = vesk::files::ReadNamesNoFollow(sourcePath);
        if (!names.ok()) {
            checkErr(vesk::fail(fmt::sprintf("Can't read the directory '%s'. %s", sourcePath, names.err.text())));
        }
        // A folder never replaces a file (nor a link) of its target's name: the
        // move is refused like any other that cannot be made.
        struct stat target {};
        if (::lstat(destPath.c_str(), &target) == 0 && !S_ISDIR(target.st_mode)) return false;
        checkErr(vesk::files::MkdirAll(destPath, folderMode));
        for (const std::string& name : names.value) {
            if (!moveFile(vesk::JoinPath(sourcePath, name), vesk::JoinPath(destPath, name), silenceMove)) return false;
        }
        if (::rmdir(sourcePath.c_str()) != 0) {
            checkErr(vesk::fail(
                fmt::sprintf("Can't remove the directory '%s'. %s", sourcePath, vesk::io::ErrnoText(errno))));
        }
    } else {
        if (::rename(sourcePath.c_str(), destPath.c_str()) != 0) return false;
        if (common.search) common.search->renameFile(sourcePath, destPath);
    }
    if (!silenceMove) moveRevisionRows(sourcePath, destPath, isFolder);
    return true;
}

std::string moveToFreeName(const std::string& sourcePath, const std::string& wanted) {
    struct stat st {};
    if (::lstat(sourcePath.c_str(), &st) != 0) return {};
    const bool isFolder = S_ISDIR(st.st_mode);
    // Each lost race takes one name; the bound only stops a loop that could
    // never win (a name that exists yet is reported free).
    for (int attempt = 0; attempt < 1000; ++attempt) {
        auto free = vesk::files::FileName4Conflict(wanted);
        if (free.err) {
            errlog.Printf("Can't find a free name for '%s'. error: %s", wanted, free.err.text());
            return {};
        }
        const std::string& target = free.value;
        if (!destinationInside(target) || (isFolder && sameOrBelow(sourcePath, target))) return {};
        const int failed = vesk::files::RenameNoReplace(sourcePath, target);
        if (failed == 0) {
            if (!isFolder && common.search) common.search->renameFile(sourcePath, target);
            moveRevisionRows(sourcePath, target, isFolder);
            return target;
        }
        if (failed == EEXIST) continue;
        // A file that no rename can move (across file systems) stays.
        if (!isFolder || (failed != EXDEV && failed != EINVAL && failed != ENOSYS)) return {};
        // Claim the folder's name by making it, then move into what this
        // request made.
        if (::mkdir(target.c_str(), folderMode) != 0) {
            if (errno == EEXIST) continue;
            return {};
        }
        return moveFile(sourcePath, target, false) ? target : std::string();
    }
    return {};
}

bool copyFile(const std::string& sourcePath, const std::string& destPath, notifyInterface* notify) {
    if (sourcePath.empty() || destPath.empty()) {
        criticallog.Println("The sourcePath or destPath are null in copyFile");
        if (notify != nullptr) notify->notifyError(sourcePath, destPath, 2, "Source path or a destination path are wrong");
        return false;
    }
    const bool copied = copyPath(sourcePath, destPath, notify);
    // Each regular file a copy writes, alone or in a tree, is indexed; a
    // folder or a link is no file to find.
    struct stat written {};
    if (copied && ::lstat(destPath.c_str(), &written) == 0 && S_ISREG(written.st_mode)) {
        if (fileSearch* search = realtimeSearch()) search->fileIndexing(destPath);
    }
    // Every call, one per file and folder of a tree, leaves the disk to others
    // for a moment.
    vesk::Clock::current().sleepFor(std::chrono::milliseconds(10));
    return copied;
}

bool copyFileNoReplace(const std::string& sourcePath, const std::string& destPath) {
    struct stat st {};
    const bool copied = !sourcePath.empty() && !destPath.empty() && ::lstat(sourcePath.c_str(), &st) == 0 &&
                        S_ISREG(st.st_mode) && destinationInside(destPath) &&
                        copyRegularFile(sourcePath, destPath, nullptr, false);
    vesk::Clock::current().sleepFor(std::chrono::milliseconds(10));
    return copied;
}

bool compareParentPath(const std::string& path1, const std::string& path2) {
    const size_t slash1 = path1.rfind('/');
    const size_t slash2 = path2.rfind('/');
    if (slash1 == std::string::npos || slash2 == std::string::npos) return path1 == path2;
    return path1.compare(0, slash1, path2, 0, slash2) == 0;
}

}  // namespace vorn
