/*
 * Checks the driver by the bytes that come out of its port, which `reader` collects at the other
 * end of a terminal device. Tests compare either the raw bytes or the frames and texts parsed from
 * them. The last two tests open the port through `newLcdControl` instead, with a made-up list of
 * serial devices.
 */
#include "vornserver/appliance/lcdControl.h"

#include <termios.h>
#include <fcntl.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/server.h"
#include "testing/tempdir.h"
#include "vesk/base/fd.h"
#include "vornserver/appliance/lcd_testing.h"
#include "vornserver/core/common.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// Takes ints so that frames can be written in hex, zero bytes and values above 0x7F included.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

class LcdControlTest : public LcdTestBase {};

TEST_F(LcdControlTest, ClearSendsBothHalvesAndHomesTheCursor) {
    auto con = openDriver();
    // Moved away first, or the check for 0, 0 would pass without `clear` doing anything.
    con->moveTo(7, 3);
    con->clear();
    settle(*con);
    // Two frames of the clear, then the marker frame that `settle` adds.
    EXPECT_EQ(reader.bytes(), bytes({0xAA, 0x40, 0x00, 0x00, 0x00, 0x00, 0xCC, 0x33, 0xC3, 0x3C, 0xAA, 0x52, 0xCC,
                                     0x33, 0xC3, 0x3C, 0xAA, marker, 0xCC, 0x33, 0xC3, 0x3C}));
    EXPECT_EQ(con->cpH, 0);
    EXPECT_EQ(con->cpV, 0);
}

TEST_F(LcdControlTest, ATextFrameCarriesItsPixelPositionAndColours) {
    struct Case {
        const char* name;
        int column, row, calibrationX, calibrationY;
        lcdColor fg, bg;
        std::string head;  // the first 11 data bytes
    };
    // Column 2 x 12 is 24 (0x18) and row 6 x 24 is 144 (0x90); a calibration of 5 and 7 makes them
    // 0x1D and 0x97. Column 25 gives 300, which needs the high byte: 0x01 0x2C.
    const Case cases[] = {
        {"white on black at 2, 6", 2, 6, 0, 0, lcdWhite, lcdBlack,
         bytes({0x00, 0x18, 0x00, 0x90, 0x00, 0xC2, 0x02, 0xFF, 0xFF, 0x00, 0x00})},
        {"calibration added", 2, 6, 5, 7, lcdGreen, lcdYellow,
         bytes({0x00, 0x1D, 0x00, 0x97, 0x00, 0xC2, 0x02, 0x07, 0xE0, 0xFF, 0xE0})},
        {"beyond 255 pixels", 25, 9, 0, 0, lcdBlack, lcdYellow,
         bytes({0x01, 0x2C, 0x00, 0xD8, 0x00, 0xC2, 0x02, 0x00, 0x00, 0xFF, 0xE0})},
        {"a calibration left of the screen", 0, 0, -30, 0, lcdWhite, lcdBlack,
         bytes({0x00, 0xE2, 0x00, 0x00, 0x00, 0xC2, 0x02, 0xFF, 0xFF, 0x00, 0x00})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto con = openDriver(c.calibrationX, c.calibrationY);
        con->moveTo(c.column, c.row);
        con->textColor = c.fg;
        con->backColor = c.bg;
        con->writeString("AB");
        auto frames = drawn(*con);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].command, lcdCommandText);
        EXPECT_EQ(frames[0].data, c.head + "AB");
        EXPECT_EQ(con->cpH, c.column + 2);
        EXPECT_EQ(con->cpV, c.row);
    }
}

TEST_F(LcdControlTest, TheWholeFrameOfATextAndTheCursorCountingBytes) {
    auto con = openDriver();
    con->moveTo(2, 6).writeString("AB");
    settle(*con);
    // 19 bytes are head, command, 11 bytes before the text, the two letters and the four of the
    // tail. The cut leaves out the marker frame.
    EXPECT_EQ(reader.bytes().substr(0, 19), bytes({0xAA, 0x98, 0x00, 0x18, 0x00, 0x90, 0x00, 0xC2, 0x02, 0xFF, 0xFF,
                                                   0x00, 0x00, 0x41, 0x42, 0xCC, 0x33, 0xC3, 0x3C}));
    EXPECT_EQ(con->cpH, 4);
    reader.clear();

    con->moveTo(0, 1).writeString("\xC3\xA9");  // one character of two bytes
    EXPECT_EQ(con->cpH, 2);
    // An empty text leaves the cursor where it is but still sends a frame, hence the two texts
    // below.
    con->writeString("");
    EXPECT_EQ(con->cpH, 2);
    auto t = texts(*con);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0], (vtest::LcdText{1, 0, lcdWhite, lcdBlack, "\xC3\xA9"}));
    EXPECT_EQ(t[1], (vtest::LcdText{1, 2, lcdWhite, lcdBlack, ""}));
}

TEST_F(LcdControlTest, ADriverWithoutAPortReportsEveryLostFrame) {
    lcdControl none;
    auto written = none.writeCommand(lcdCommandClearEnd);
    EXPECT_TRUE(written.err);
    EXPECT_EQ(written.value, 0u);
    // Column 1 plus two bytes: the cursor advances although the frame went nowhere.
    none.moveTo(1, 1).writeString("xy");
    EXPECT_EQ(none.cpH, 3);

    auto con = openDriver();
    auto sent = con->writeCommand(lcdCommandBacklight, std::string(1, '\x40'));
    EXPECT_FALSE(sent.err);
    // One data byte and the six around it.
    EXPECT_EQ(sent.value, 7u);
}

// Replaces the folder in which serial devices are looked up and changes the LCD configuration.
// Both outlast a test, so TearDown puts them back.
class NewLcdControlTest : public LcdTestBase {
protected:
    void SetUp() override {
        vtest::serverEnv();
        saved_ = common.VornServerInfo.LCD;
    }
    void TearDown() override {
        vesk::serial::UseTtyClassDir("");
        common.VornServerInfo.LCD = saved_;
    }
    // A tty class folder listing `ports` as serial devices.
    void listPorts(std::initializer_list<const char*> ports) {
        for (const char* p : ports) fs::create_directories(sys_ / p / "device");
        vesk::serial::UseTtyClassDir(sys_.str());
    }

    vtest::TempDir sys_;
    config::lcdConfig saved_;
};

TEST_F(NewLcdControlTest, RefusesWithoutAnySerialPortOrWithoutItsPort) {
    // The reader's port could be opened, but with an empty list the driver is refused before that
    // is tried.
    listPorts({});
    auto none = newLcdControl(reader.slavePath());
    ASSERT_TRUE(none.err);
    EXPECT_EQ(none.err.text(), "No serial port found!");
    EXPECT_EQ(none.value, nullptr);

    // With one device listed the first check passes, so this failure comes from opening a path
    // that does not exist.
    listPorts({"ttyUSB0"});
    vtest::TempDir dir;
    const std::string missing = (dir / "ttyUSB0").string();
    auto absent = newLcdControl(missing);
    ASSERT_TRUE(absent.err);
    EXPECT_EQ(absent.err.text(), "Can't open the serial port '" + missing + "'. No such file or directory");
    EXPECT_EQ(absent.value, nullptr);
}

TEST_F(NewLcdControlTest, OpensThePortRawAt115200With8N1AndTheCalibration) {
    // The port need not be among those listed.
    listPorts({"ttyS0"});
    common.VornServerInfo.LCD.CalibrationX = 3;
    common.VornServerInfo.LCD.CalibrationY = 4;
    auto opened = newLcdControl(reader.slavePath());
    ASSERT_FALSE(opened.err) << opened.err.text();
    lcdControl& con = *opened.value;
    EXPECT_EQ(con.textColor, lcdWhite);
    EXPECT_EQ(con.backColor, lcdBlack);
    EXPECT_EQ(con.cpH, 0);
    EXPECT_EQ(con.cpV, 0);

    // Terminal settings belong to the device and not to a descriptor, so a second one sees what
    // the driver has set. O_NOCTTY keeps the terminal from becoming the controlling one of the
    // test process.
    vesk::UniqueFd line(::open(reader.slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(line);
    termios tio{};
    ASSERT_EQ(::tcgetattr(line.get(), &tio), 0);
    EXPECT_EQ(::cfgetospeed(&tio), static_cast<speed_t>(B115200));
    // CS8 alone under this mask means eight data bits, no parity bit and one stop bit.
    EXPECT_EQ(tio.c_cflag & (CSIZE | PARENB | CSTOPB), static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);

    // A line feed shows that output is raw: it must arrive as the single byte 0x0A. The position
    // is 12 + 3 (0x0F) and 24 + 4 (0x1C).
    con.moveTo(1, 1).writeString("\n");
    auto frames = drawn(con);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data, bytes({0x00, 0x0F, 0x00, 0x1C, 0x00, 0xC2, 0x02, 0xFF, 0xFF, 0x00, 0x00, 0x0A}));
}

}  // namespace
}  // namespace vorn
