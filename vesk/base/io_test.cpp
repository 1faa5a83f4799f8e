/*
 * Runs the I/O helpers against real files, a folder and a device that takes no bytes, and compares
 * failures by the system's text for the expected errno. The file size limit is tried in a process
 * of its own. The pure helpers are checked with small tables of inputs and results.
 */
#include "vesk/base/io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "testing/iofail.h"
#include "testing/ownProcess.h"
#include "testing/tempdir.h"
#include "vesk/base/fd.h"

namespace {

using vesk::UniqueFd;

TEST(IoKit, WholeTransfersAndTheirFailures) {
    vtest::TempDir dir;
    const std::string file = (dir / "f").string();
    UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    ASSERT_FALSE(vesk::io::WriteAll(fd.get(), "hello world"));
    // Offset 6 is the "w" of "world"; the read below shows that one byte changed and the rest
    // stayed.
    ASSERT_FALSE(vesk::io::PwriteAll(fd.get(), "W", 6));

    char buf[32];
    // Asks for 32 bytes of an 11-byte file, so the loop has to meet the end and still report
    // success.
    auto got = vesk::io::PreadFull(fd.get(), buf, sizeof buf, 0);  // short only at the end
    ASSERT_FALSE(got.err);
    EXPECT_EQ(std::string(buf, got.value), "hello World");
    // An offset past the end is no error either: nothing is read and the count is 0.
    got = vesk::io::PreadFull(fd.get(), buf, 4, 100);
    EXPECT_FALSE(got.err);
    EXPECT_EQ(got.value, 0u);
    // WriteAll left the file position behind its 11 bytes, and ReadFull starts from that position,
    // unlike PreadFull.
    ASSERT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
    got = vesk::io::ReadFull(fd.get(), buf, 5);
    EXPECT_EQ(std::string(buf, got.value), "hello");

    // A read error is an error, not an end of file.
    vtest::folderInPlaceOf(dir / "folder");
    // A folder can be opened for reading, but read on it fails with EISDIR, so the failure comes
    // from the transfer and not from the open.
    UniqueFd folder(::open((dir / "folder").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    got = vesk::io::ReadFull(folder.get(), buf, 4);
    EXPECT_EQ(got.err.text(), vesk::io::ErrnoText(EISDIR));

    UniqueFd full(::open(vtest::fullDevice, O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full);
    EXPECT_EQ(vesk::io::WriteAll(full.get(), "x").text(), vesk::io::ErrnoText(ENOSPC));
}

TEST(IoKit, AFileSizeLimitFailsTheWriteBeyondIt) {
    // The limit holds for the whole process.
    vtest::inOwnProcess([&] {
        vtest::TempDir dir;
        UniqueFd fd(::open((dir / "f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd);
        vtest::FileSizeLimit limit(4096);
        // Fills the file exactly up to the limit, which still succeeds; the next byte, at offset
        // 4096, is the first one beyond it.
        EXPECT_FALSE(vesk::io::PwriteAll(fd.get(), std::string(4096, 'a'), 0));
        EXPECT_EQ(vesk::io::PwriteAll(fd.get(), "b", 4096).text(), vesk::io::ErrnoText(EFBIG));
    });
}

// What a gathered write leaves to send after taking `done` bytes of parts
// "ab", "", "cde", "" (empty parts are stepped over, never sent).
TEST(IoKit, SkipSentStepsPastWhatWasTaken) {
    const struct {
        size_t done;
        size_t left;       // parts still to go
        std::string next;  // the first of them
    } cases[] = {{0, 4, "ab"}, {1, 4, "b"}, {2, 2, "cde"}, {4, 2, "e"}, {5, 0, ""}};
    for (const auto& c : cases) {
        std::string a = "ab", b, d = "cde", e;
        iovec parts[] = {{a.data(), a.size()}, {b.data(), 0}, {d.data(), d.size()}, {e.data(), 0}};
        iovec* at = parts;
        size_t left = std::size(parts);
        // A step of 0 bytes must change nothing while the first part still has bytes.
        vesk::io::SkipSent(at, left, 0);
        vesk::io::SkipSent(at, left, c.done);
        EXPECT_EQ(left, c.left) << c.done;
        if (left > 0) {
            EXPECT_EQ(std::string(static_cast<char*>(at->iov_base), at->iov_len), c.next) << c.done;
        }
    }
}

TEST(IoKit, KindsHexAndLoopback) {
    EXPECT_TRUE(vesk::io::SystemError(ENOENT).Is(vesk::ErrKind::NotFound));
    EXPECT_FALSE(vesk::io::SystemError(EACCES).Is(vesk::ErrKind::NotFound));
    EXPECT_FALSE(vesk::Error().Is(vesk::ErrKind::Other));  // success is of no kind

    const char* digits = "09afAF";
    const int values[] = {0, 9, 10, 15, 10, 15};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(vesk::io::HexValue(digits[i]), values[i]);
    // 'g', 'G' and '/' lie directly beside the accepted ranges in ASCII, where a bound off by one
    // would show.
    for (char c : {'g', 'G', ' ', '\0', '/'}) EXPECT_EQ(vesk::io::HexValue(c), -1);

    const sockaddr_in a = vesk::io::LoopbackAddress(10080);
    // Port and address are stored in network byte order, so both are turned back before comparing.
    EXPECT_EQ(ntohs(a.sin_port), 10080);
    EXPECT_EQ(ntohl(a.sin_addr.s_addr), INADDR_LOOPBACK);
}

}  // namespace
