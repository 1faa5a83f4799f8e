/*
 * Exercises the listing and the port without serial hardware. A temporary folder plays the tty
 * class folder, with entries that have a driver, none, or a dangling link to one. LcdReader
 * supplies the terminal that ports are opened on and collects what arrives at its other end. The
 * refusals are checked by message, as each must name the port and the stage that failed.
 */
#include "vesk/serial/serial.h"

#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/lcdReader.h"
#include "testing/tempdir.h"

namespace {

namespace fs = std::filesystem;

// The folder is process-wide, so the destructor restores the default even when a failed ASSERT
// leaves the test early.
class ScopedTtyClassDir {
public:
    explicit ScopedTtyClassDir(const std::string& dir) { vesk::serial::UseTtyClassDir(dir); }
    ~ScopedTtyClassDir() { vesk::serial::UseTtyClassDir(""); }
};

TEST(SerialTest, OnlyTtysWithADriverAreSerialPorts) {
    vtest::TempDir sys;
    for (const char* name : {"ttyUSB0", "ttyS1", "tty0", "ptmx", "ttyACM0"}) fs::create_directory(sys / name);
    fs::create_directory(sys / "ttyUSB0" / "device");
    fs::create_directory(sys / "ttyACM0" / "device");
    fs::create_directory(sys / "elsewhere");
    // A link to an existing folder counts as a driver, just as a real folder does.
    fs::create_directory_symlink(sys / "elsewhere", sys / "ttyS1" / "device");
    fs::create_symlink(sys / "nowhere", sys / "tty0" / "device");  // dangling: no driver

    ScopedTtyClassDir scoped(sys.str());
    // Sorted as text: A before S before U. tty0 and ptmx drop out.
    EXPECT_EQ(vesk::serial::ListPorts(), (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyS1", "/dev/ttyUSB0"}));

    // A folder that cannot be read gives an empty list; `scoped` still restores the default
    // afterwards.
    vesk::serial::UseTtyClassDir((sys / "missing").string());
    EXPECT_TRUE(vesk::serial::ListPorts().empty());
}

TEST(SerialTest, OpensRawAtTheAskedModeAndWritesWhole) {
    vtest::LcdReader line;
    auto port = vesk::serial::Port::Open(line.slavePath(), {.baud = 115200, .dataBits = 8, .parity = false,
                                                            .stopBits = 1});
    ASSERT_FALSE(port.err) << port.err.text();

    termios tio{};
    // Reads the settings back from the line itself, so it shows what took effect and not just what
    // was asked.
    ASSERT_EQ(::tcgetattr(port.value.fd(), &tio), 0);
    EXPECT_EQ(::cfgetospeed(&tio), static_cast<speed_t>(B115200));
    EXPECT_EQ(::cfgetispeed(&tio), static_cast<speed_t>(B115200));
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB), 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_EQ(tio.c_iflag & (ICRNL | IXON), 0u);

    // Bytes a cooked line would change (new line, carriage return) pass as they are.
    const std::string frame("\xAA\x01\n\r\x00\xFF\xCC\x33\xC3\x3C", 10);
    auto written = port.value.Write(frame);
    ASSERT_FALSE(written.err) << written.err.text();
    // All ten bytes count, the zero in the middle included; the explicit length keeps the string
    // from ending there.
    EXPECT_EQ(written.value, frame.size());
    // Wait before comparing: a finished write does not mean the other end has read the bytes.
    ASSERT_TRUE(line.waitForFrames(1));
    EXPECT_EQ(line.bytes(), frame);
}

TEST(SerialTest, RefusalsNameThePort) {
    vtest::TempDir dir;
    const std::string missing = (dir / "ttyUSB9").string();
    auto opened = vesk::serial::Port::Open(missing);
    ASSERT_TRUE(opened.err);
    EXPECT_EQ(opened.err.text(), "Can't open the serial port '" + missing + "'. No such file or directory");

    vtest::writeFile(dir / "plain", "");
    // A plain file opens without trouble and is refused only when its terminal settings are read,
    // hence the other message.
    auto notATty = vesk::serial::Port::Open((dir / "plain").string());
    ASSERT_TRUE(notATty.err);
    // rfind from position 0 tests for a prefix; the system's own reason after it is left open.
    EXPECT_EQ(notATty.err.text().rfind("Can't set up the serial port '" + (dir / "plain").string() + "'. ", 0), 0u)
        << notATty.err.text();

    vtest::LcdReader line;
    // The other fields keep their valid defaults, so the speed alone causes the refusal.
    auto slow = vesk::serial::Port::Open(line.slavePath(), {.baud = 12345});
    ASSERT_TRUE(slow.err);
    EXPECT_EQ(slow.err.text(), "Can't set up the serial port '" + line.slavePath() + "'. Unsupported speed 12345");
}

}  // namespace
