#include "testing/iofail.h"

#include <csignal>
#include <stdexcept>

#include "testing/tempdir.h"

namespace vtest {

FileSizeLimit::FileSizeLimit(rlim_t bytes) {
    if (::getrlimit(RLIMIT_FSIZE, &saved_) != 0) throw std::runtime_error("getrlimit failed");
    savedHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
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

}  // namespace vtest
