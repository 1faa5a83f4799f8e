/*
 * Provokes I/O errors through a process-wide file-size limit, a folder in a file's place and the
 * inode's immutable flag. The limit and the flag are undone by destructors.
 */
#include "testing/iofail.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

#include "testing/tempdir.h"

namespace vtest {

FileSizeLimit::FileSizeLimit(rlim_t bytes) {
    if (::getrlimit(RLIMIT_FSIZE, &saved_) != 0) throw std::runtime_error("getrlimit failed");
    // Ignored before the limit is lowered, since the signal's default action would end the
    // process.
    savedHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    // Only the soft limit changes; the hard one stays, so the destructor may raise it again
    // without privileges.
    limit.rlim_cur = bytes;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::runtime_error("setrlimit failed");
}

FileSizeLimit::~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, savedHandler_);
}

void folderInPlaceOf(const std::filesystem::path& path) {
    std::filesystem::create_directories(path);
    writeFile(path / "keep", "x");
}

Immutable::Immutable(const std::filesystem::path& path) : path_(path) { held_ = setFlag(true); }

Immutable::~Immutable() {
    if (held_) (void)setFlag(false);
}

bool Immutable::setFlag(bool on) const {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        // Changes one bit and writes the others back as read.
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
}

}  // namespace vtest
