#include "vornserver/startup/stopSignals.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "testing/tempdir.h"

namespace {

// The file-size limit is process-wide: it is lowered in a child, which
// reports by its exit status.
TEST(FileSizeSignal, AWritePastTheLimitFailsWithEFBIGAndTheProcessLives) {
    vtest::TempDir dir;
    const std::string file = (dir.path() / "big").string();
    const std::string bytes(8192, 'x');  // made before the fork: the child only makes calls
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        vorn::ignoreFileSizeSignal();
        const rlimit limit{4096, 4096};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) ::_exit(11);
        if (::write(fd, bytes.data(), bytes.size()) != 4096) ::_exit(12);  // up to the limit
        if (::write(fd, bytes.data(), 1) != -1 || errno != EFBIG) ::_exit(13);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
