#include "vesk/base/pipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "testing/tempdir.h"
#include "vesk/base/fd.h"
#include "vesk/base/io.h"

namespace {

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

// Everything the other end of a socket pair has, up to `n` bytes.
std::string receive(int fd, size_t n) {
    std::string out(n, '\0');
    const auto got = vesk::io::ReadFull(fd, out.data(), n);
    out.resize(got.value);
    return out;
}

// A file's bytes at any offset reach the socket whole and in order, also when
// the socket takes them in several sends; a read past the end gets what is
// there; what is left is thrown away.
TEST(SplicePipe, FileBytesReachTheSocketInOrder) {
    vtest::TempDir dir;
    const std::string content = pattern(600000);
    vesk::UniqueFd file(::open((dir / "f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(file);
    ASSERT_FALSE(vesk::io::PwriteAll(file.get(), content, 0));

    auto pipe = vesk::io::SplicePipe::Open(size_t{1} << 20);
    ASSERT_TRUE(pipe) << "a pipe of a megabyte";
    EXPECT_GE(pipe->capacity(), size_t{1} << 20);

    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    vesk::UniqueFd near(ends[0]), far(ends[1]);
    ASSERT_EQ(::fcntl(near.get(), F_SETFL, O_NONBLOCK), 0);

    for (const auto& [offset, count] : {std::pair<size_t, size_t>{0, 65536}, {12345, 300000}, {4096, 500000}}) {
        const auto moved = pipe->FillFromFile(file.get(), static_cast<int64_t>(offset), count);
        ASSERT_TRUE(moved.ok()) << moved.err.text();
        ASSERT_EQ(moved.value, count);
        EXPECT_EQ(pipe->held(), count);
        std::string got;
        while (pipe->held() > 0) {
            const auto sent = pipe->DrainToSocket(near.get(), pipe->held(), false);
            ASSERT_TRUE(sent.ok()) << sent.err.text();
            got += receive(far.get(), sent.value);  // the socket's buffer is smaller than the data
        }
        EXPECT_TRUE(got == content.substr(offset, count)) << "at " << offset;
    }

    const auto tail = pipe->FillFromFile(file.get(), 599000, 5000);
    ASSERT_TRUE(tail.ok());
    EXPECT_EQ(tail.value, 1000u) << "the end of the file";
    std::string some(400, '\0');
    ASSERT_FALSE(pipe->TakeInto(some.data(), some.size()));
    EXPECT_EQ(some, content.substr(599000, 400));
    EXPECT_TRUE(pipe->TakeInto(some.data(), 601)) << "more than it holds";
    EXPECT_TRUE(pipe->Discard());
    EXPECT_EQ(pipe->held(), 0u);
    EXPECT_EQ(pipe->FillFromFile(file.get(), 0, 10).value, 10u) << "empty again, usable again";
}

}  // namespace
