#pragma once
// Files of a given age, for tests of code that judges entries by the time
// since their modification: ages count back from a fixed moment (a test
// clock's now). Links are aged themselves, never their targets.
//
//   vtest::AgedFiles aged(now);
//   aged.file(dir / "sub" / "old.jpg", 25h);  // made with its folders, 25 hours old
//   aged.setAge(dir / "sub", 1h);
//   vtest::AgedFiles::exists(dir / "link");   // a link counts as itself

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "testing/tempdir.h"
#include "vesk/base/clock.h"

namespace vtest {

// Sets the access and modification times of `path` (a link: the link itself).
inline bool setModified(const std::filesystem::path& path, vesk::Clock::time_point at) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    const timespec t{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    const timespec times[2] = {t, t};
    return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

class AgedFiles {
public:
    explicit AgedFiles(vesk::Clock::time_point now) : now_(now) {}

    // Makes `path` (and its folders) last modified `age` before now.
    std::filesystem::path file(const std::filesystem::path& path, vesk::Clock::duration age) const {
        std::filesystem::create_directories(path.parent_path());
        writeFile(path, "content");
        setAge(path, age);
        return path;
    }
    // Throws when the times cannot be set.
    void setAge(const std::filesystem::path& path, vesk::Clock::duration age) const {
        if (!setModified(path, now_ - age)) throw std::runtime_error("cannot set the times of " + path.string());
    }
    static bool exists(const std::filesystem::path& path) {
        return std::filesystem::exists(std::filesystem::symlink_status(path));
    }

private:
    vesk::Clock::time_point now_;
};

}  // namespace vtest
