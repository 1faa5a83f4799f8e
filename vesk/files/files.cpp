#include "vesk/files/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <fmt/printf.h>
#include <functional>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "vesk/base/clock.h"
#include "vesk/base/fd.h"
#include "vesk/base/io.h"
#include "vesk/process/process.h"
#include "vesk/util/path.h"
#include "vesk/util/uuid.h"

namespace vesk::files {

namespace {

constexpr mode_t folderMode = 0766;
constexpr mode_t fileMode = 0666;

using io::ErrnoText;

std::string join(const std::string& dir, const std::string& name) {
    return dir.ends_with("/") ? dir + name : dir + "/" + name;
}

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

void pause(std::chrono::nanoseconds d) { Clock::current().sleepFor(d); }

using FileId = std::pair<dev_t, ino_t>;

class TreeCopy {
public:
    TreeCopy(int blockSize, int blockInterval, CopyEnd end)
        : blockSize_(blockSize), blockInterval_(blockInterval), end_(end) {}

    // Every way out of copying one path, an error included, ends with the
    // 10-millisecond pause (unless the caller pauses for a batch).
    Error copy(const std::string& source, const std::string& destination, bool top) {
        Error e = copyPath(source, destination, top);
        if (end_ == CopyEnd::flushAndPause) pause(std::chrono::milliseconds(10));
        return e;
    }

private:
    Error copyPath(const std::string& source, const std::string& destination, bool top) {
        struct stat st;
        if ((top ? ::stat(source.c_str(), &st) : ::lstat(source.c_str(), &st)) != 0) {
            return fail(fmt::sprintf("stat %s: %s", source, ErrnoText(errno)));
        }
        if (S_ISLNK(st.st_mode)) {
            if (::stat(source.c_str(), &st) != 0) return fail(fmt::sprintf("stat %s: %s", source, ErrnoText(errno)));
            // A link to a folder is never walked into: it may loop or lead anywhere.
            if (S_ISDIR(st.st_mode)) return {};
        }
        if (S_ISDIR(st.st_mode)) return copyFolder(source, destination, FileId(st.st_dev, st.st_ino));
        return copyFile(source, destination);
    }

    Error copyFolder(const std::string& source, const std::string& destination, FileId sourceId) {
        // A folder this copy has written is its own output (a copy into a
        // subfolder of the source): copying it again would never end.
        if (written_.count(sourceId) != 0) return {};
        MkdirAll(destination, folderMode);
        struct stat st;
        if (::stat(destination.c_str(), &st) == 0) {
            FileId destinationId(st.st_dev, st.st_ino);
            if (destinationId == sourceId) return fail(fmt::sprintf("Can't copy '%s' onto itself", source));
            written_.insert(destinationId);
        }
        Result<std::vector<std::string>> names = ReadNames(source);
        if (!names.ok()) return fail(fmt::sprintf("Can't read the directory '%s'. %s", source, names.err.text()));
        for (const std::string& name : names.value) {
            if (Error e = copy(join(source, name), join(destination, name), false)) return e;
        }
        return {};
    }

    Error copyFile(const std::string& source, const std::string& destination) {
        UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (!in) return fail(fmt::sprintf("Can't open source path '%s'. %s", source, ErrnoText(errno)));
        struct stat sst;
        if (::fstat(in.get(), &sst) != 0) {
            return fail(fmt::sprintf("Can't open source path '%s'. %s", source, ErrnoText(errno)));
        }
        // Devices, pipes and sockets hold no content to keep (and a pipe would
        // block the copy for ever).
        if (!S_ISREG(sst.st_mode)) return {};
        struct stat dst;
        if (::stat(destination.c_str(), &dst) == 0) {
            if (dst.st_dev == sst.st_dev && dst.st_ino == sst.st_ino) {
                return fail(fmt::sprintf("Can't copy '%s' onto itself", source));
            }
            // A folder is never replaced by a file: refused before anything is written.
            if (S_ISDIR(dst.st_mode)) {
                return fail(fmt::sprintf("Can't open destination path '%s'. %s", destination, ErrnoText(EISDIR)));
            }
        }
        TemporarySibling out;
        if (int err = out.create(destination, fileMode)) {
            return fail(fmt::sprintf("Can't open destination path '%s'. %s", destination, ErrnoText(err)));
        }

        std::vector<char> buffer(static_cast<size_t>(blockSize_));
        for (;;) {
            ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(fmt::sprintf("Can't read the source file '%s'. %s", source, ErrnoText(errno)));
            if (n == 0) break;
            if (blockInterval_ > 0) pause(std::chrono::microseconds(blockInterval_));
            if (Error e = io::WriteAll(out.fd(), std::string_view(buffer.data(), static_cast<size_t>(n)))) {
                return fail(fmt::sprintf("Can't write the destination file '%s'. %s", destination, e.text()));
            }
        }
        if (int err = out.commit(true, end_ == CopyEnd::flushAndPause)) {
            return fail(fmt::sprintf("Can't write the destination file '%s'. %s", destination, ErrnoText(err)));
        }
        return {};
    }

    int blockSize_;
    int blockInterval_;
    CopyEnd end_;
    std::set<FileId> written_;
};

}  // namespace

namespace {

Result<std::vector<std::string>> readAllNames(DIR* opened) {
    std::unique_ptr<DIR, DirCloser> d(opened);
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        dirent* e = ::readdir(d.get());
        if (e == nullptr) {
            if (errno != 0) return {{}, fail(ErrnoText(errno))};
            break;
        }
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    return {std::move(names), {}};
}

}  // namespace

Result<std::vector<std::string>> ReadNames(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return {{}, fail(ErrnoText(errno))};
    return readAllNames(d);
}

Result<std::vector<std::string>> ReadNamesNoFollow(const std::string& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return {{}, fail(ErrnoText(errno))};
    return ReadNamesAt(fd.get());
}

Result<std::vector<std::string>> ReadNamesAt(int folderFd) {
    // The stream takes a descriptor of its own: the caller's stays open for
    // the walk's openat and unlinkat calls.
    UniqueFd own(::fcntl(folderFd, F_DUPFD_CLOEXEC, 0));
    if (!own) return {{}, fail(ErrnoText(errno))};
    DIR* d = ::fdopendir(own.get());
    if (d == nullptr) return {{}, fail(ErrnoText(errno))};
    own.release();  // the stream owns it now
    // The copy shares the position of the caller's descriptor, which an
    // earlier listing may have left at the end.
    ::rewinddir(d);
    return readAllNames(d);
}

UniqueFd OpenFolderAt(int folderFd, const std::string& name) {
    return UniqueFd(::openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

UniqueFd MakeFolderAt(int folderFd, const std::string& name, mode_t mode) {
    // Made or found, it is opened with no link followed: whatever sits under
    // the name when it is opened is what the caller gets, or a refusal.
    if (::mkdirat(folderFd, name.c_str(), mode) != 0 && errno != EEXIST) return UniqueFd();
    return OpenFolderAt(folderFd, name);
}

UniqueFd MkdirAllAt(int folderFd, std::string_view relative, mode_t mode) {
    UniqueFd at(::fcntl(folderFd, F_DUPFD_CLOEXEC, 0));
    size_t start = 0;
    while (at && start < relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string_view::npos) end = relative.size();
        const std::string element(relative.substr(start, end - start));
        start = end + 1;
        if (element.empty()) continue;
        if (element == "." || element == "..") {
            errno = EACCES;
            return UniqueFd();
        }
        UniqueFd next = MakeFolderAt(at.get(), element, mode);
        const int err = errno;
        at = std::move(next);
        errno = err;
    }
    return at;
}

Error MkdirAll(const std::string& dir, mode_t mode) {
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return fail(fmt::sprintf("mkdir %s: %s", dir, ErrnoText(ENOTDIR)));
    }
    // Create the parent first (trailing slashes do not make a parent).
    std::string trimmed = dir;
    while (trimmed.size() > 1 && trimmed.ends_with("/")) trimmed.pop_back();
    size_t slash = trimmed.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        if (Error e = MkdirAll(trimmed.substr(0, slash), mode)) return e;
    }
    if (::mkdir(dir.c_str(), mode) != 0) {
        int err = errno;
        // Someone else may have created it meanwhile.
        if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return fail(fmt::sprintf("mkdir %s: %s", dir, ErrnoText(err)));
    }
    return {};
}

Error MkdirAllButFile(const std::string& filePath) {
    size_t slash = filePath.rfind('/');
    return MkdirAll(slash == std::string::npos ? "" : filePath.substr(0, slash + 1), folderMode);
}

Error CopyFileEx(const std::string& source, const std::string& destination, int blockSize, int blockInterval) {
    return CopyFileEx(source, destination, blockSize, blockInterval, CopyEnd::flushAndPause);
}

Error CopyFileEx(const std::string& source, const std::string& destination, int blockSize, int blockInterval,
                 CopyEnd end) {
    if (source.empty() || destination.empty()) return fail("sourcePath or destPath is null");
    if (blockSize <= 0) {
        // A zero-byte block would read nothing and call the copy complete.
        if (end == CopyEnd::flushAndPause) pause(std::chrono::milliseconds(10));
        return fail(fmt::sprintf("Invalid block size %d", blockSize));
    }
    return TreeCopy(blockSize, blockInterval, end).copy(source, destination, true);
}

Error RemoveDirectory(const std::string& dir) { return RemoveDirectoryEx(dir, true); }

Error RemoveDirectoryEx(const std::string& dir, bool removeDirItself) {
    if (dir.empty()) return fail("dir is null");
    Result<std::vector<std::string>> names = ReadNames(dir);
    if (!names.ok()) return fail(fmt::sprintf("Can't read the directory '%s'. %s", dir, names.err.text()));
    for (const std::string& name : names.value) {
        std::string path = join(dir, name);
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            if (Error e = RemoveDirectory(path)) return e;
        } else if (::unlink(path.c_str()) != 0) {
            return fail(fmt::sprintf("Can't remove the path '%s'. %s", path, ErrnoText(errno)));
        }
    }
    if (removeDirItself && ::remove(dir.c_str()) != 0) {
        return fail(fmt::sprintf("Can't remove the directory '%s'. %s", dir, ErrnoText(errno)));
    }
    return {};
}

Result<bool> IsEmptyDirectory(const std::string& dir) {
    std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
    if (!d) return {false, fail(fmt::sprintf("open %s: %s", dir, ErrnoText(errno)))};
    for (;;) {
        errno = 0;
        dirent* e = ::readdir(d.get());
        if (e == nullptr) {
            if (errno != 0) return {false, fail(fmt::sprintf("readdirent %s: %s", dir, ErrnoText(errno)))};
            return {true, {}};
        }
        std::string_view name = e->d_name;
        if (name != "." && name != "..") return {false, {}};
    }
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

int RenameNoReplace(const std::string& from, const std::string& to) {
    return RenameNoReplaceAt(AT_FDCWD, from, AT_FDCWD, to);
}

int RenameNoReplaceAt(int fromFolder, const std::string& from, int toFolder, const std::string& to) {
    if (::renameat2(fromFolder, from.c_str(), toFolder, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    const int renameErr = errno;
    if (renameErr != EINVAL && renameErr != ENOSYS) return renameErr;
    if (::linkat(fromFolder, from.c_str(), toFolder, to.c_str(), 0) != 0) return errno == EEXIST ? EEXIST : renameErr;
    if (::unlinkat(fromFolder, from.c_str(), 0) != 0) {
        const int unlinkErr = errno;
        ::unlinkat(toFolder, to.c_str(), 0);
        return unlinkErr;
    }
    return 0;
}

namespace {

// `fileName` when `taken` says it is free, else the first free of
// "<name>(n)<ext>" for n = 1, 2, ...
std::string firstFreeName(const std::string& fileName, const std::function<bool(const std::string&)>& taken) {
    if (!taken(fileName)) return fileName;
    std::string name = fileName;
    std::string ext;
    if (const size_t dot = fileName.rfind('.'); dot != std::string::npos) {
        name = fileName.substr(0, dot);
        if (dot + 1 < fileName.size()) ext = fileName.substr(dot);
    }
    for (long n = 1;; ++n) {
        std::string candidate = fmt::format("{}({}){}", name, n, ext);
        if (!taken(candidate)) return candidate;
    }
}

}  // namespace

Result<std::string> FileName4Conflict(const std::string& testPath) {
    if (testPath.empty()) return {"", fail("The testPath value is empty")};

    std::string whole = testPath;
    if (whole.size() > 1 && whole.ends_with('/')) whole.pop_back();
    const size_t slash = whole.rfind('/');
    // A bare name stays a bare name: its numbered forms belong in the same folder.
    const std::string prefix = slash == std::string::npos ? "" : whole.substr(0, slash) + "/";
    const std::string fileName = slash == std::string::npos ? whole : whole.substr(slash + 1);
    const std::string free = firstFreeName(fileName, [&](const std::string& name) { return Exists(prefix + name); });
    return {free == fileName ? testPath : prefix + free, {}};
}

std::string FreeNameAt(int folderFd, const std::string& name) {
    return firstFreeName(name, [&](const std::string& candidate) {
        struct stat st {};
        return ::fstatat(folderFd, candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    });
}

std::string RenameToFreeNameAt(int fromFolder, const std::string& from, int toFolder, const std::string& wanted) {
    // Each lost race takes one name; the bound only stops a loop that could
    // never win (a name that exists yet is reported free).
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::string name = FreeNameAt(toFolder, wanted);
        const int failed = RenameNoReplaceAt(fromFolder, from, toFolder, name);
        if (failed == 0) return name;
        errno = failed;
        if (failed != EEXIST) break;
    }
    return {};
}

namespace {

// Whether the entry `name` of the folder open on `folderFd` is the file open on `fd`.
bool sameFile(int fd, int folderFd, const std::string& name) {
    struct stat open {}, named {};
    return ::fstat(fd, &open) == 0 && ::fstatat(folderFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

std::string freshSiblingName() { return std::string(TemporarySiblingPrefix) + NewUUIDv4(); }

constexpr const char* recordLockName = "lock";

// This process's folder of records and the lock that tells it is running;
// -1 while nothing is recorded. Set once at the start, read by every thread.
std::atomic<int> recordsFolder{-1};
std::atomic<int> recordsLock{-1};

// Where the folder open on `folderFd` lies now; empty when that cannot be read.
std::string folderPathOf(int folderFd) {
    std::array<char, PATH_MAX> folder{};
    const ssize_t n = ::readlink(DescriptorPath(folderFd).c_str(), folder.data(), folder.size() - 1);
    return n > 0 ? std::string(folder.data(), static_cast<size_t>(n)) : std::string();
}

// The record of the sibling `name` in the folder open on `folderFd`, made
// before the sibling is: its full path, under the sibling's own name.
void recordSibling(int folderFd, const std::string& name) {
    const int records = recordsFolder.load();
    if (records < 0) return;
    const std::string folder = folderPathOf(folderFd);
    if (folder.empty()) return;
    const std::string path = folder + "/" + name;
    UniqueFd fd(::openat(records, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) (void)io::WriteAll(fd.get(), path);
}

void forgetSibling(const std::string& name) {
    const int records = recordsFolder.load();
    if (records >= 0) (void)::unlinkat(records, name.c_str(), 0);
}

std::string baseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Sweeps the records of one ended process, in the folder open on `folder`
// at `folderPath`, and the work folders it left there; true when none is left.
bool sweepRecords(int folder, const std::string& folderPath, const std::function<bool(const std::string&)>& mayRemove,
                  size_t& removed) {
    auto names = ReadNamesAt(folder);
    if (!names.ok()) return false;
    bool empty = true;
    for (const std::string& record : names.value) {
        if (record == recordLockName) continue;
        struct stat own {};
        if (::fstatat(folder, record.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(own.st_mode)) {
            if (RemoveDirectory(folderPath + "/" + record)) empty = false;
            continue;
        }
        std::string path;
        if (UniqueFd fd{::openat(folder, record.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)}) {
            std::array<char, PATH_MAX> text{};
            auto got = io::ReadFull(fd.get(), text.data(), text.size());
            if (got.ok()) path.assign(text.data(), got.value);
        }
        // Only what the record names, and only while it still carries the
        // name the server gave it.
        struct stat st {};
        if (!path.empty() && baseName(path) == record && TemporarySiblingName(record) &&
            ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (mayRemove && !mayRemove(path)) {
                empty = false;
                continue;
            }
            if (::unlink(path.c_str()) == 0) ++removed;
        }
        (void)::unlinkat(folder, record.c_str(), 0);
    }
    return empty;
}

}  // namespace

std::string TemporarySiblingPath(const std::string& target) {
    const size_t slash = target.rfind('/');
    const std::string name = freshSiblingName();
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    if (UniqueFd dir{::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)}) recordSibling(dir.get(), name);
    return slash == std::string::npos ? name : target.substr(0, slash + 1) + name;
}

bool TemporarySiblingName(std::string_view name) { return ServerTemporaryName(name); }

Error RecordTemporariesUnder(const std::string& base) {
    if (Error err = MkdirAll(base, 0700)) return err;
    const std::string mine = fmt::sprintf("%s/%d-%s", base, ::getpid(), NewUUIDv4());
    if (::mkdir(mine.c_str(), 0700) != 0) {
        return fail(fmt::sprintf("Can't make the folder '%s'. %s", mine, io::ErrnoText(errno)));
    }
    UniqueFd folder(::open(mine.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    UniqueFd lock(folder ? ::openat(folder.get(), recordLockName, O_RDWR | O_CREAT | O_CLOEXEC, 0600) : -1);
    if (!folder || !lock || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        return fail(fmt::sprintf("Can't lock the folder '%s'. %s", mine, io::ErrnoText(errno)));
    }
    // Kept open for the life of the process: the lock tells a sweep that
    // these records are of a process still running.
    const int oldFolder = recordsFolder.exchange(folder.release());
    const int oldLock = recordsLock.exchange(lock.release());
    if (oldFolder >= 0) ::close(oldFolder);
    if (oldLock >= 0) ::close(oldLock);
    return {};
}

Result<std::string> MakeWorkFolder(std::string_view prefix) {
    const int records = recordsFolder.load();
    const std::string folder = records < 0 ? std::string() : folderPathOf(records);
    if (folder.empty()) return {"", fail("No folder of this process's records to work in")};
    std::string made = fmt::format("{}/{}XXXXXX", folder, prefix);
    if (::mkdtemp(made.data()) == nullptr) {
        return {"", fail(fmt::sprintf("Can't make a work folder in '%s'. %s", folder, io::ErrnoText(errno)))};
    }
    return {std::move(made), {}};
}

void ForgetTemporarySibling(const std::string& path) { forgetSibling(baseName(path)); }

size_t RemoveRecordedTemporaries(const std::string& base, const std::function<bool(const std::string&)>& mayRemove) {
    UniqueFd top(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top) return 0;
    auto names = ReadNamesAt(top.get());
    if (!names.ok()) return 0;
    size_t removed = 0;
    for (const std::string& name : names.value) {
        UniqueFd folder = OpenFolderAt(top.get(), name);
        if (!folder) continue;
        UniqueFd lock(::openat(folder.get(), recordLockName, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
        // A folder without its lock file is one whose process is still making it.
        if (!lock || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) continue;
        if (!sweepRecords(folder.get(), base + "/" + name, mayRemove, removed)) continue;
        (void)::unlinkat(folder.get(), recordLockName, 0);
        (void)::unlinkat(top.get(), name.c_str(), AT_REMOVEDIR);
    }
    return removed;
}

TemporaryEntry::~TemporaryEntry() {
    fd_.reset();
    if (!sibling_.empty() && ::unlinkat(folder_.get(), sibling_.c_str(), 0) == 0) forgetSibling(sibling_);
}

int TemporaryEntry::create(int folderFd, const std::string& name, mode_t mode) {
    folder_.reset(::fcntl(folderFd, F_DUPFD_CLOEXEC, 0));
    if (!folder_) return errno;
    name_ = name;
    fd_.reset(::openat(folder_.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
    if (fd_) return 0;
    // No unnamed files here (an older kernel answers for the folder itself).
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
    return createSibling(mode);
}

int TemporaryEntry::createNamed(int folderFd, const std::string& name, mode_t mode) {
    folder_.reset(::fcntl(folderFd, F_DUPFD_CLOEXEC, 0));
    if (!folder_) return errno;
    name_ = name;
    return createSibling(mode);
}

int TemporaryEntry::createSibling(mode_t mode) {
    // A name already taken (by chance or by a stranger's file) is never
    // opened: a fresh UUID is tried instead.
    for (int tries = 0; tries < 8; ++tries) {
        std::string sibling = freshSiblingName();
        recordSibling(folder_.get(), sibling);
        UniqueFd fd(::openat(folder_.get(), sibling.c_str(),
                             O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode));
        if (!fd) {
            const int err = errno;
            forgetSibling(sibling);
            if (err == EEXIST) continue;
            return err;
        }
        sibling_ = std::move(sibling);
        fd_ = std::move(fd);
        return 0;
    }
    return EEXIST;
}

int TemporaryEntry::linkUnnamed(const std::string& name) {
    // The unnamed file is reached through its descriptor's entry in /proc:
    // linking by the bare descriptor needs a privilege the server lacks.
    const std::string self = DescriptorPath(fd_.get());
    return ::linkat(AT_FDCWD, self.c_str(), folder_.get(), name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

int TemporaryEntry::linkSibling() {
    for (int tries = 0; tries < 8; ++tries) {
        std::string sibling = freshSiblingName();
        recordSibling(folder_.get(), sibling);
        const int linked = linkUnnamed(sibling);
        if (linked == 0) {
            sibling_ = std::move(sibling);
        } else {
            forgetSibling(sibling);
        }
        if (linked != EEXIST) return linked;
    }
    return EEXIST;
}

int TemporaryEntry::commit(bool replace, bool flush) {
    if (!fd_) return EBADF;
    // On the disk before it takes the name: a crash after must not find an
    // empty or partial file there.
    if (flush && ::fsync(fd_.get()) != 0) return errno;
    int done = 0;
    if (sibling_.empty() && !replace) {
        // An unnamed file takes a free name in one step.
        done = linkUnnamed(name_);
        if (!fd_.close() && done == 0) done = errno;
    } else {
        if (sibling_.empty()) {
            done = linkSibling();
        } else if (!sameFile(fd_.get(), folder_.get(), sibling_)) {
            // The name no longer holds the file written: it is never committed.
            done = ESTALE;
        }
        if (!fd_.close() && done == 0) done = errno;
        if (done == 0) {
            if (!replace) {
                done = RenameNoReplaceAt(folder_.get(), sibling_, folder_.get(), name_);
            } else if (::renameat(folder_.get(), sibling_.c_str(), folder_.get(), name_.c_str()) != 0) {
                done = errno;
            }
        }
        if (done == 0) {
            forgetSibling(sibling_);
            sibling_.clear();
        }
    }
    if (done != 0) return done;
    if (flush) (void)::fsync(folder_.get());  // the entry is in place either way
    return 0;
}

int TemporarySibling::create(const std::string& target, mode_t mode) {
    const size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    UniqueFd folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folderFd) return errno;
    if (int err = entry_.createNamed(folderFd.get(), target.substr(slash + 1), mode)) return err;
    path_ = slash == std::string::npos ? entry_.siblingName() : target.substr(0, slash + 1) + entry_.siblingName();
    return 0;
}

}  // namespace vesk::files
