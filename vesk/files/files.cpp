#include "vesk/files/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fmt/printf.h>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "vesk/base/clock.h"
#include "vesk/base/fd.h"
#include "vesk/base/io.h"
#include "vesk/process/process.h"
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
    TreeCopy(int blockSize, int blockInterval) : blockSize_(blockSize), blockInterval_(blockInterval) {}

    // Every way out of copying one path, an error included, ends with the
    // 10-millisecond pause.
    Error copy(const std::string& source, const std::string& destination, bool top) {
        Error e = copyPath(source, destination, top);
        pause(std::chrono::milliseconds(10));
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
        if (int err = out.commit(true)) {
            return fail(fmt::sprintf("Can't write the destination file '%s'. %s", destination, ErrnoText(err)));
        }
        return {};
    }

    int blockSize_;
    int blockInterval_;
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
    DIR* d = ::fdopendir(fd.get());
    if (d == nullptr) return {{}, fail(ErrnoText(errno))};
    fd.release();  // the stream owns it now
    return readAllNames(d);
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
    if (source.empty() || destination.empty()) return fail("sourcePath or destPath is null");
    if (blockSize <= 0) {
        // A zero-byte block would read nothing and call the copy complete.
        pause(std::chrono::milliseconds(10));
        return fail(fmt::sprintf("Invalid block size %d", blockSize));
    }
    return TreeCopy(blockSize, blockInterval).copy(source, destination, true);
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
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    const int renameErr = errno;
    if (renameErr != EINVAL && renameErr != ENOSYS) return renameErr;
    if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) return errno == EEXIST ? EEXIST : renameErr;
    if (::unlink(from.c_str()) != 0) {
        const int unlinkErr = errno;
        ::unlink(to.c_str());
        return unlinkErr;
    }
    return 0;
}

Result<std::string> FileName4Conflict(const std::string& testPath) {
    if (testPath.empty()) return {"", fail("The testPath value is empty")};

    std::string whole = testPath;
    if (whole.size() > 1 && whole.ends_with('/')) whole.pop_back();
    const size_t slash = whole.rfind('/');
    // A bare name stays a bare name: its numbered forms belong in the same folder.
    const std::string prefix = slash == std::string::npos ? "" : whole.substr(0, slash) + "/";
    const std::string fileName = slash == std::string::npos ? whole : whole.substr(slash + 1);
    std::string name = fileName;
    std::string ext;
    if (const size_t dot = fileName.rfind('.'); dot != std::string::npos) {
        name = fileName.substr(0, dot);
        if (dot + 1 < fileName.size()) ext = fileName.substr(dot);
    }

    if (!Exists(whole)) return {testPath, {}};
    for (long n = 1;; ++n) {
        std::string candidate = fmt::format("{}{}({}){}", prefix, name, n, ext);
        if (!Exists(candidate)) return {candidate, {}};
    }
}

namespace {

bool uuidText(std::string_view text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

bool prefixedUuid(std::string_view name, std::string_view prefix) {
    return name.starts_with(prefix) && uuidText(name.substr(prefix.size()));
}

// The container's output beside an older conversion copy: "." + the copy's
// name + ".tmp" + decimal digits.
bool olderContainerOutput(std::string_view name) {
    constexpr std::string_view head = "..convert-";
    constexpr std::string_view tail = ".tmp";
    if (!name.starts_with(head)) return false;
    const std::string_view rest = name.substr(head.size());
    if (rest.size() <= 36 + tail.size() || !uuidText(rest.substr(0, 36)) || rest.substr(36, tail.size()) != tail) {
        return false;
    }
    const std::string_view digits = rest.substr(36 + tail.size());
    return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string TemporarySiblingPath(const std::string& target) {
    const size_t slash = target.rfind('/');
    const std::string name = std::string(TemporarySiblingPrefix) + NewUUIDv4();
    return slash == std::string::npos ? name : target.substr(0, slash + 1) + name;
}

bool TemporarySiblingName(std::string_view name) {
    return prefixedUuid(name, TemporarySiblingPrefix) || prefixedUuid(name, ".upload-") ||
           prefixedUuid(name, ".convert-") || olderContainerOutput(name);
}

size_t RemoveTemporarySiblings(const std::string& root, std::chrono::system_clock::time_point changedBefore) {
    namespace fs = std::filesystem;
    size_t removed = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        if (!TemporarySiblingName(it->path().filename().native())) continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const auto changed = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        if (changed >= changedBefore) continue;
        if (::unlink(it->path().c_str()) == 0) ++removed;
    }
    return removed;
}

TemporarySibling::~TemporarySibling() {
    if (!path_.empty()) {
        fd_.reset();
        ::unlink(path_.c_str());
    }
}

int TemporarySibling::create(const std::string& target, mode_t mode) {
    // A name already taken (by chance or by a stranger's file) is never
    // opened: a fresh UUID is tried instead.
    for (int tries = 0; tries < 8; ++tries) {
        std::string path = TemporarySiblingPath(target);
        UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode));
        if (!fd) {
            if (errno == EEXIST) continue;
            return errno;
        }
        target_ = target;
        path_ = std::move(path);
        fd_ = std::move(fd);
        return 0;
    }
    return EEXIST;
}

int TemporarySibling::commit(bool replace) {
    if (path_.empty()) return EBADF;
    // On the disk before it takes the name: a crash after the rename must
    // not find an empty or partial file there.
    if (::fsync(fd_.get()) != 0 || !fd_.close()) return errno;
    const int renamed =
        replace ? (::rename(path_.c_str(), target_.c_str()) == 0 ? 0 : errno) : RenameNoReplace(path_, target_);
    if (renamed != 0) return renamed;
    path_.clear();
    UniqueFd folder(::open(folderOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder) (void)::fsync(folder.get());  // the rename itself is done either way
    return 0;
}

}  // namespace vesk::files
