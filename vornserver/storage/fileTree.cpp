#include "vornserver/storage/fileTree.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <fmt/printf.h>
#include <optional>
#include <set>
#include <utility>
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

void pauseAfterCopy() { vesk::Clock::current().sleepFor(std::chrono::milliseconds(10)); }

using fileId = std::pair<dev_t, ino_t>;

fileId idOf(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// An entry as a walk reaches it: relative to the descriptor of its folder,
// which is what every effect goes through. The path only names it in logs,
// notifications, the search index and revision rows.
struct place {
    int folder = -1;
    std::string name;
    std::string path;

    place child(int openFolder, const std::string& childName) const {
        return {openFolder, childName, vesk::JoinPath(path, childName)};
    }
};

place placeOf(const heldEntry& held, const std::string& path) { return {held.folder.get(), held.name, path}; }

// holdEntry for a place to write: one that leads out of the storage is
// refused with a log line, so no copy or move writes outside the storage.
heldEntry holdDestination(const std::string& path, bool makeFolders) {
    heldEntry held = holdEntry(path, makeFolders);
    if (held.outside) errlog.Printf("The destination '%s' leads out of the storage", path);
    return held;
}

// The folder `to` names, made when missing; a link or a file under its name
// is never entered, so nothing is written where a link in the destination
// leads.
vesk::UniqueFd destinationFolder(const place& to) {
    vesk::UniqueFd folder = vesk::files::MakeFolderAt(to.folder, to.name, folderMode);
    if (!folder && (errno == ELOOP || errno == ENOTDIR)) {
        errlog.Printf("The destination '%s' is no folder to write into", to.path);
        errno = ENOTDIR;  // one answer for a link and a file, whatever the kernel said
    }
    return folder;
}

// The "user." extended attributes of the file `at` names, given to the file
// open on `fd`; what can't be read or given is left out.
void keepUserAttributes(const place& at, int fd) {
    vesk::UniqueFd old(::openat(at.folder, at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!old) return;
    std::string names(1024, '\0');
    ssize_t n;
    while ((n = ::flistxattr(old.get(), names.data(), names.size())) < 0 && errno == ERANGE) names.resize(names.size() * 4);
    if (n <= 0) return;
    std::string value;
    for (size_t at = 0; at < static_cast<size_t>(n);) {
        const std::string name(names.c_str() + at);
        at += name.size() + 1;
        if (!name.starts_with("user.")) continue;
        value.resize(256);
        ssize_t got;
        while ((got = ::fgetxattr(old.get(), name.c_str(), value.data(), value.size())) < 0 && errno == ERANGE) {
            value.resize(value.size() * 4);
        }
        if (got >= 0) (void)::fsetxattr(fd, name.c_str(), value.data(), static_cast<size_t>(got), 0);
    }
}

// The content of the file open on `in`, from where it stands, written to
// `to`; the file itself has been checked to be a regular one.
bool writeCopy(int in, const struct stat& source, const place& to, notifyInterface* notify, bool replace) {
    // Only a file is replaced: a link is not written through, and a
    // destination that is the source itself (another name of the same file)
    // is left alone.
    struct stat dest {};
    if (::fstatat(to.folder, to.name.c_str(), &dest, AT_SYMLINK_NOFOLLOW) == 0 &&
        (!S_ISREG(dest.st_mode) || idOf(dest) == idOf(source))) {
        return false;
    }
    const bool replacing = dest.st_ino != 0;
    vesk::files::TemporaryEntry out;
    if (out.create(to.folder, to.name, copiedFileMode) != 0) return false;

    if (vesk::io::CopyAll(in, out.fd(), copyBlockSize)) return false;
    const auto put = [&] {
        // A replaced file keeps its users' extended attributes (labels,
        // tags): only its content is the source's.
        if (replacing) keepUserAttributes(to, out.fd());
        return out.commit(replace) == 0;
    };
    return notify != nullptr ? notify->commitCopy(to.path, put) : put();
}

bool copyRegularFile(const place& from, const place& to, notifyInterface* notify, bool replace) {
    vesk::UniqueFd in(
        ::openat(from.folder, from.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!in) return false;
    struct stat source {};
    // Only content is copied: a pipe or a device would block or never end.
    if (::fstat(in.get(), &source) != 0 || !S_ISREG(source.st_mode)) return false;
    if (!writeCopy(in.get(), source, to, notify, replace)) return false;
    if (notify != nullptr) notify->notify(from.path, to.path, true);
    return true;
}

bool copyLink(const place& from, const place& to) {
    std::array<char, PATH_MAX> target{};
    const ssize_t n = ::readlinkat(from.folder, from.name.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) >= target.size()) return false;
    struct stat dest {};
    if (::fstatat(to.folder, to.name.c_str(), &dest, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(dest.st_mode) || ::unlinkat(to.folder, to.name.c_str(), 0) != 0) return false;
    }
    return ::symlinkat(std::string(target.data(), static_cast<size_t>(n)).c_str(), to.folder, to.name.c_str()) == 0;
}

// One copy of a file or a tree. It keeps the folders it has written: one of
// them moved into the source while the copy runs would otherwise be copied
// into itself again and again.
class treeCopy {
public:
    explicit treeCopy(notifyInterface* notify) : notify_(notify) {}

    // One entry of a folder, as one call of copyFile: it ends with the pause.
    bool entry(const place& from, const place& to) {
        const bool copied = copy(from, to);
        pauseAfterCopy();
        return copied;
    }

    bool copy(const place& from, const place& to) {
        struct stat st {};
        if (::fstatat(from.folder, from.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        if (S_ISDIR(st.st_mode)) return folder(from, to);
        if (S_ISLNK(st.st_mode)) return copyLink(from, to);
        if (!copyRegularFile(from, to, notify_, true)) return false;
        // Each regular file a copy writes is indexed; a folder or a link is
        // no file to find.
        if (fileSearch* search = realtimeSearch()) search->fileIndexing(to.path);
        return true;
    }

private:
    bool folder(const place& from, const place& to) {
        vesk::UniqueFd source = vesk::files::OpenFolderAt(from.folder, from.name);
        struct stat sourceSt {};
        if (!source || ::fstat(source.get(), &sourceSt) != 0 || written_.count(idOf(sourceSt)) != 0) return false;
        vesk::UniqueFd dest = destinationFolder(to);
        struct stat destSt {};
        if (!dest || ::fstat(dest.get(), &destSt) != 0 || idOf(destSt) == idOf(sourceSt)) return false;
        written_.insert(idOf(destSt));
        vesk::Result<std::vector<std::string>> names = vesk::files::ReadNamesAt(source.get());
        if (!names.ok()) return false;
        for (const std::string& name : names.value) {
            if (!entry(from.child(source.get(), name), to.child(dest.get(), name))) return false;
        }
        return true;
    }

    notifyInterface* notify_;
    std::set<fileId> written_;
};

bool copyPath(const std::string& sourcePath, const std::string& destPath, notifyInterface* notify) {
    const heldEntry from = holdEntry(sourcePath);
    struct stat st {};
    if (!from || ::fstatat(from.folder.get(), from.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    const bool isFolder = S_ISDIR(st.st_mode);
    // Copying a folder into itself would copy its own output again and again.
    if (isFolder && sameOrBelow(sourcePath, destPath)) return false;
    const heldEntry to = holdDestination(destPath, isFolder);
    if (!to) return false;
    return treeCopy(notify).copy(placeOf(from, sourcePath), placeOf(to, destPath));
}

// One move of a file or a tree, merging folders into those of the
// destination. It keeps the folders it has made or entered, for the reason
// treeCopy does.
class treeMove {
public:
    explicit treeMove(bool silence) : silence_(silence) {}

    bool entry(const place& from, const place& to) {
        struct stat st {};
        if (::fstatat(from.folder, from.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        const bool isFolder = S_ISDIR(st.st_mode);
        if (isFolder) {
            if (!folder(from, to)) return false;
        } else {
            if (::renameat(from.folder, from.name.c_str(), to.folder, to.name.c_str()) != 0) return false;
            if (common.search) common.search->renameFile(from.path, to.path);
        }
        if (!silence_) moveRevisionRows(from.path, to.path, isFolder);
        return true;
    }

private:
    bool folder(const place& from, const place& to) {
        vesk::UniqueFd source = vesk::files::OpenFolderAt(from.folder, from.name);
        struct stat sourceSt {};
        if (!source || ::fstat(source.get(), &sourceSt) != 0) {
            checkErr(vesk::fail(
                fmt::sprintf("Can't read the directory '%s'. %s", from.path, vesk::io::ErrnoText(errno))));
        }
        if (made_.count(idOf(sourceSt)) != 0) return false;
        // A folder never replaces a file (nor a link) of its target's name: the
        // move is refused like any other that cannot be made.
        struct stat target {};
        if (::fstatat(to.folder, to.name.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(target.st_mode)) {
            return false;
        }
        vesk::UniqueFd dest = destinationFolder(to);
        if (!dest && errno == ENOTDIR) return false;  // one put there meanwhile
        if (!dest) checkErr(vesk::fail(fmt::sprintf("mkdir %s: %s", to.path, vesk::io::ErrnoText(errno))));
        struct stat destSt {};
        if (::fstat(dest.get(), &destSt) != 0 || idOf(destSt) == idOf(sourceSt)) return false;
        made_.insert(idOf(destSt));
        vesk::Result<std::vector<std::string>> names = vesk::files::ReadNamesAt(source.get());
        if (!names.ok()) {
            checkErr(vesk::fail(fmt::sprintf("Can't read the directory '%s'. %s", from.path, names.err.text())));
        }
        for (const std::string& name : names.value) {
            if (!entry(from.child(source.get(), name), to.child(dest.get(), name))) return false;
        }
        if (::unlinkat(from.folder, from.name.c_str(), AT_REMOVEDIR) != 0) {
            checkErr(vesk::fail(
                fmt::sprintf("Can't remove the directory '%s'. %s", from.path, vesk::io::ErrnoText(errno))));
        }
        return true;
    }

    bool silence_;
    std::set<fileId> made_;
};

bool removeTree(const place& at, const vesk::UniqueFd& folder, const removedFile& removed) {
    vesk::Result<std::vector<std::string>> names = vesk::files::ReadNamesAt(folder.get());
    if (!names.ok()) return false;
    for (const std::string& name : names.value) {
        const place entry = at.child(folder.get(), name);
        struct stat st {};
        if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
            const vesk::UniqueFd sub = vesk::files::OpenFolderAt(folder.get(), name);
            if (!sub || !removeTree(entry, sub, removed)) return false;
            continue;
        }
        if (::unlinkat(folder.get(), name.c_str(), 0) != 0) {
            errlog.Printf("Can't removing a file '%s' while removing a directory", entry.path);
            return false;
        }
        if (common.stat) common.stat->AddValue(statNames::DeleteAFile, 1);
        goNotifyFileChange(entry.path, "", notifyActionDeleted);
        if (removed) removed(entry.path);
    }
    // By its name in the folder that holds it: what sits there now, a link
    // put in its place included, is not a folder to remove.
    if (::unlinkat(at.folder, at.name.c_str(), AT_REMOVEDIR) != 0) {
        errlog.Printf("Can't removing the directory '%s'", at.path);
        return false;
    }
    return true;
}

}  // namespace

heldEntry holdEntry(const std::string& path, bool makeFolders) {
    heldEntry held;
    const std::string& servicePath = common.VornServerInfo.ServerInfo.ServicePath;
    const std::string root = vesk::CleanPath(servicePath);
    std::string located = vesk::CleanPath(path);
    const bool below = !servicePath.empty() && vesk::PathWithin(root, located);
    if (below) {
        vesk::Result<std::string> resolved = vesk::ResolveFullPath(root, located, false);
        if (resolved.err) {
            held.outside = true;
            held.error = EACCES;
            return held;
        }
        located = std::move(resolved.value);
    }
    const size_t slash = located.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : located.substr(0, slash);
    held.name = slash == std::string::npos ? located : located.substr(slash + 1);
    if (held.name.empty() || held.name == "." || held.name == ".." || (below && !vesk::PathWithin(root, folder))) {
        held.outside = below;  // the root itself is no entry of the storage
        held.error = EINVAL;
        return held;
    }
    if (!below) {
        // The server's own folders (the revision folder): links on the way
        // are followed as configured, the entry itself never.
        if (makeFolders) (void)vesk::files::MkdirAll(folder, folderMode);
        held.folder.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    } else if (makeFolders) {
        const vesk::UniqueFd rootFolder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (rootFolder) {
            held.folder = vesk::files::MkdirAllAt(rootFolder.get(), std::string_view(folder).substr(root.size()),
                                                  folderMode);
        }
    } else {
        held.folder = vesk::OpenResolvedBeneath(root, folder, O_RDONLY | O_DIRECTORY);
    }
    if (!held.folder) held.error = errno;
    return held;
}

bool removeDirectory(const std::string& path, const removedFile& removed) {
    if (path.empty()) {
        criticallog.Println("The path value is empty in removeDirectory");
        return false;
    }
    const heldEntry held = holdEntry(path);
    if (!held) return false;
    const vesk::UniqueFd folder = vesk::files::OpenFolderAt(held.folder.get(), held.name);
    return folder && removeTree(placeOf(held, path), folder, removed);
}

bool moveFile(const std::string& sourcePath, const std::string& destPath, bool silenceMove) {
    const heldEntry from = holdEntry(sourcePath);
    struct stat st {};
    if (!from || ::fstatat(from.folder.get(), from.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    const bool isFolder = S_ISDIR(st.st_mode);
    if (isFolder && sameOrBelow(sourcePath, destPath)) return false;
    const heldEntry to = holdDestination(destPath, isFolder);
    if (!to) {
        if (isFolder && !to.outside) {
            checkErr(vesk::fail(fmt::sprintf("mkdir %s: %s", destPath, vesk::io::ErrnoText(to.error))));
        }
        return false;
    }
    return treeMove(silenceMove).entry(placeOf(from, sourcePath), placeOf(to, destPath));
}

namespace {

// moveToFreeName of the entry `fromName` of the folder open on `fromFolder`
// into the folder open on `toFolder`, which `toFolderPath` names.
std::string moveFromToFreeName(int fromFolder, const std::string& fromName, const std::string& sourcePath,
                               int toFolder, const std::string& toFolderPath, const std::string& wantedName) {
    struct stat st {};
    if (fromFolder < 0 || toFolder < 0 || ::fstatat(fromFolder, fromName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return {};
    }
    const bool isFolder = S_ISDIR(st.st_mode);
    // Each lost race takes one name; the bound only stops a loop that could
    // never win (a name that exists yet is reported free).
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const std::string name = vesk::files::FreeNameAt(toFolder, wantedName);
        const std::string target = vesk::JoinPath(toFolderPath, name);
        if (isFolder && sameOrBelow(sourcePath, target)) return {};
        const int failed = vesk::files::RenameNoReplaceAt(fromFolder, fromName, toFolder, name);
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
        if (::mkdirat(toFolder, name.c_str(), folderMode) != 0) {
            if (errno == EEXIST) continue;
            return {};
        }
        const place to{toFolder, name, target};
        return treeMove(false).entry(place{fromFolder, fromName, sourcePath}, to) ? target : std::string();
    }
    return {};
}

// The same into the folder of `wanted`, held once for every name tried.
std::string moveFromToFreeName(int fromFolder, const std::string& fromName, const std::string& sourcePath,
                               const std::string& wanted) {
    const heldEntry to = holdDestination(wanted, false);
    if (!to) return {};
    const std::string clean = vesk::CleanPath(wanted);
    const size_t slash = clean.rfind('/');
    const std::string folderPath = slash == std::string::npos ? "" : slash == 0 ? "/" : clean.substr(0, slash);
    return moveFromToFreeName(fromFolder, fromName, sourcePath, to.folder.get(), folderPath, to.name);
}

}  // namespace

std::string moveToFreeName(const std::string& sourcePath, const std::string& wanted) {
    const heldEntry from = holdEntry(sourcePath);
    return from ? moveFromToFreeName(from.folder.get(), from.name, sourcePath, wanted) : std::string();
}

std::string moveHeldToFreeName(const vesk::HeldPath& from, const std::string& sourcePath, const std::string& wanted) {
    return moveFromToFreeName(from.folder.get(), from.name, sourcePath, wanted);
}

std::string moveHeldToFreeName(const vesk::HeldPath& from, const std::string& sourcePath, int toFolder,
                               const std::string& toFolderPath, const std::string& wantedName) {
    return moveFromToFreeName(from.folder.get(), from.name, sourcePath, toFolder, toFolderPath, wantedName);
}

vesk::UniqueFd openJudgedFolder(const std::string& judged, bool make) {
    vesk::HeldPath held;
    if (make) {
        held = holdMadeEntry(judged);
    } else if (auto found = vesk::HoldJudged(common.VornServerInfo.ServerInfo.ServicePath, judged); found.ok()) {
        held = std::move(found.value);
    }
    if (!held.folder) return {};
    return make ? vesk::files::MakeFolderAt(held.folder.get(), held.name, folderMode)
                : vesk::files::OpenFolderAt(held.folder.get(), held.name);
}

bool copyFile(const std::string& sourcePath, const std::string& destPath, notifyInterface* notify) {
    if (sourcePath.empty() || destPath.empty()) {
        criticallog.Println("The sourcePath or destPath are null in copyFile");
        if (notify != nullptr) notify->notifyError(sourcePath, destPath, 2, "Source path or a destination path are wrong");
        return false;
    }
    const bool copied = copyPath(sourcePath, destPath, notify);
    // Every call, one per file and folder of a tree, leaves the disk to others
    // for a moment.
    pauseAfterCopy();
    return copied;
}

bool copyFileNoReplace(const std::string& sourcePath, const std::string& destPath) {
    bool copied = false;
    if (!sourcePath.empty() && !destPath.empty()) {
        const heldEntry from = holdEntry(sourcePath);
        const heldEntry to = from ? holdDestination(destPath, false) : heldEntry();
        copied = to && copyRegularFile(placeOf(from, sourcePath), placeOf(to, destPath), nullptr, false);
    }
    pauseAfterCopy();
    return copied;
}

bool copyOpenFile(int fd, int folder, const std::string& name, const std::string& destPath, bool replace) {
    struct stat source {};
    // From its start, whatever was read of it before.
    const bool copied = ::fstat(fd, &source) == 0 && S_ISREG(source.st_mode) && ::lseek(fd, 0, SEEK_SET) == 0 &&
                        writeCopy(fd, source, place{folder, name, destPath}, nullptr, replace);
    pauseAfterCopy();
    return copied;
}

namespace {

place placeOf(const vesk::HeldPath& held, const std::string& path) { return {held.folder.get(), held.name, path}; }

// Whether the held entry is a folder, and the held destination lies in it
// (where either really lies: they are held there).
std::optional<bool> heldFolder(const vesk::HeldPath& from) {
    struct stat st {};
    if (!from.folder || from.StatEntry(st) != 0) return std::nullopt;
    return S_ISDIR(st.st_mode);
}

}  // namespace

bool copyHeld(const vesk::HeldPath& from, const std::string& sourcePath, const vesk::HeldPath& to,
              const std::string& destPath, notifyInterface* notify) {
    const std::optional<bool> isFolder = heldFolder(from);
    const bool copied = isFolder && to.folder && !(*isFolder && vesk::PathWithin(from.real, to.real)) &&
                        treeCopy(notify).copy(placeOf(from, sourcePath), placeOf(to, destPath));
    pauseAfterCopy();
    return copied;
}

bool moveHeld(const vesk::HeldPath& from, const std::string& sourcePath, const vesk::HeldPath& to,
              const std::string& destPath, bool silenceMove) {
    const std::optional<bool> isFolder = heldFolder(from);
    if (!isFolder || !to.folder || (*isFolder && vesk::PathWithin(from.real, to.real))) return false;
    return treeMove(silenceMove).entry(placeOf(from, sourcePath), placeOf(to, destPath));
}

bool removeHeld(const vesk::HeldPath& held, const std::string& path) {
    if (!held.folder) return false;
    const vesk::UniqueFd folder = vesk::files::OpenFolderAt(held.folder.get(), held.name);
    return folder && removeTree(placeOf(held, path), folder, {});
}

vesk::HeldPath holdMadeEntry(const std::string& entry) {
    const std::string root = vesk::CleanPath(common.VornServerInfo.ServerInfo.ServicePath);
    const std::string clean = vesk::CleanPath(entry);
    const size_t slash = clean.rfind('/');
    if (root.empty() || slash == std::string::npos || slash < root.size() || !vesk::PathWithin(root, clean) ||
        clean == root)
        return {};
    const vesk::UniqueFd rootFolder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!rootFolder ||
        !vesk::files::MkdirAllAt(rootFolder.get(), std::string_view(clean).substr(root.size(), slash - root.size()),
                                 folderMode))
        return {};
    auto held = vesk::HoldJudged(root, clean);
    return held.ok() ? std::move(held.value) : vesk::HeldPath{};
}

bool compareParentPath(const std::string& path1, const std::string& path2) {
    const size_t slash1 = path1.rfind('/');
    const size_t slash2 = path2.rfind('/');
    if (slash1 == std::string::npos || slash2 == std::string::npos) return path1 == path2;
    return path1.compare(0, slash1, path2, 0, slash2) == 0;
}

}  // namespace vorn
