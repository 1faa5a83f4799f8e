#pragma once
// I/O failures that happen for root too (permission tricks do not): a device
// that refuses every write, a file-size limit, and a folder standing where a
// file is expected.

#include <sys/resource.h>

#include <filesystem>

namespace vtest {

// Every write to it fails with ENOSPC; reads give zeros.
inline constexpr const char* fullDevice = "/dev/full";

// While alive, a write beyond `bytes` fails with EFBIG (SIGXFSZ is ignored
// meanwhile so the process lives on). Affects the whole process: use it only
// inside vtest::inOwnProcess (testing/ownProcess.h).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved_{};
    void (*savedHandler_)(int) = nullptr;
};

// Makes a folder at `path` (with a file inside, so it cannot be removed as an
// empty folder either), where the code under test expects a file.
void folderInPlaceOf(const std::filesystem::path& path);

// While alive, the file or folder at `path` is immutable: it cannot be
// removed, renamed or written, nor (a folder) can entries be added or removed,
// root's calls included. Not every file system keeps the flag, and setting it
// takes a capability: a test asks `held()` and skips without it.
class Immutable {
public:
    explicit Immutable(const std::filesystem::path& path);
    ~Immutable();
    Immutable(const Immutable&) = delete;
    Immutable& operator=(const Immutable&) = delete;

    bool held() const { return held_; }

private:
    bool setFlag(bool on) const;

    std::filesystem::path path_;
    bool held_ = false;
};

}  // namespace vtest
