/*
 * Checks what the screen class sends to the display by reading the driver's frames back and
 * comparing row, column, colours and text. The usual path is to draw through `screen`, then let
 * `texts` or `drawn` wait for a marker frame, hand over what came before it and empty the reader.
 * Time stands still unless `step` moves it, so the blink and auto-clear tasks run one turn at a
 * time.
 */
#include "vornserver/appliance/lcdDisplay.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/fakebin.h"
#include "testing/server.h"
#include "vesk/base/failure.h"
#include "vornserver/appliance/lcd_testing.h"
#include "vornserver/core/common.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using vtest::LcdText;

std::string blanks(size_t n) { return std::string(n, ' '); }

// This screen has no auto-clear task of its own, so a sleeper on the test clock can only be a task
// that the test itself started.
class LcdDisplayTest : public LcdTestBase {
protected:
    void SetUp() override {
        vtest::serverEnv();
        // The LCD settings are shared by the whole process, so a title set by one test must not
        // stay for the next.
        savedLcd_ = common.VornServerInfo.LCD;
    }
    void TearDown() override { common.VornServerInfo.LCD = savedLcd_; }

    // Moves the test clock on by `d` once the task waiting on it has had its
    // turn, and waits until it waits again (it has seen the new time).
    void step(std::chrono::nanoseconds d) {
        ASSERT_TRUE(clock->waitForSleepers(1));
        // The count is read before the clock moves. Read afterwards, it could already include the
        // task's next sleep, and the wait would ask for one more that does not come while the
        // clock stands still.
        const long calls = clock->sleepCalls();
        clock->advance(d);
        ASSERT_TRUE(clock->waitForSleepCalls(calls + 1));
    }

    std::shared_ptr<lcdControl> con = openDriver();
    std::shared_ptr<lcddisp> screen = std::make_shared<lcddisp>(con, "2026-12-15.04:00:00");
    config::lcdConfig savedLcd_;
};

TEST_F(LcdDisplayTest, BacklightLevels) {
    // The level is percent x 64 / 100 without its fraction: 99.9 gives 63.936, so 63, and 1 gives
    // 0.64, so 0. The cut to 8 bits shows in the last two: 400 gives 256, which becomes 0, and 450
    // gives 288, which becomes 32.
    const std::pair<double, int> cases[] = {{100, 64}, {50, 32}, {99.9, 63}, {0, 0}, {1, 0}, {400, 0}, {450, 32}};
    for (const auto& [percent, level] : cases) {
        SCOPED_TRACE(percent);
        screen->backlight(percent);
        auto frames = drawn(*con);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0], (vtest::LcdFrame{lcdCommandBacklight, std::string(1, static_cast<char>(level))}));
    }
    screen->backlight(100);
    // settle leaves the reader filled, where drawn would empty it before the raw bytes are looked
    // at. The third byte, 0x40, is level 64; the marker's frame follows the seven compared.
    settle(*con);
    EXPECT_EQ(reader.bytes().substr(0, 7), std::string("\xAA\x5F\x40\xCC\x33\xC3\x3C", 7));
}

TEST_F(LcdDisplayTest, InformationLinesArePaddedTo26BytesInTheirColourAndTheColourIsKept) {
    con->textColor = lcdBlue;
    const std::string line26(26, 'x'), line30(30, 'y');
    // Padding only adds blanks: 5 bytes get 21 more, 26 stay as they are, 30 are sent uncut, and
    // an empty line becomes 26 blanks that cover its row's old text.
    screen->showInfos({"short", line26, line30, ""}, lcdGreen);
    EXPECT_EQ(texts(*con), (std::vector<LcdText>{
                               {6, 0, lcdGreen, lcdBlack, "short" + blanks(21)},
                               {7, 0, lcdGreen, lcdBlack, line26},
                               {8, 0, lcdGreen, lcdBlack, line30},
                               {9, 0, lcdGreen, lcdBlack, blanks(26)},
                           }));
    EXPECT_EQ(con->textColor, lcdBlue);

    screen->showInfo("User 'kim' logged in", lcdGreen);
    EXPECT_EQ(texts(*con), (std::vector<LcdText>{{6, 0, lcdGreen, lcdBlack, "User 'kim' logged in" + blanks(6)}}));
}

TEST_F(LcdDisplayTest, MoreThanFourLinesAreRaised) {
    testing::internal::CaptureStdout();
    try {
        screen->showInfos({"1", "2", "3", "4", "5"}, lcdGreen);
        ADD_FAILURE() << "not raised";
    } catch (const vesk::Failure& f) {
        EXPECT_EQ(f.error().text(), "lcddisp.showInfo support up to 4 strings");
    }
    testing::internal::GetCapturedStdout();
    // The count is checked before the first line is drawn, so not even four of the five lines go
    // out.
    EXPECT_TRUE(drawn(*con).empty());
}

TEST_F(LcdDisplayTest, TheTailIsRightAlignedWithinTheFirst24CellsAndTheColoursAreKept) {
    con->textColor = lcdCyan;
    con->backColor = lcdBlue;
    struct Case {
        std::string tail;
        std::vector<LcdText> want;
    };
    const std::string long30 = "abcdefghijklmnopqrstuvwxyz0123";
    // Each tail makes three texts: 24 blanks, blanks up to the tail's start, then the tail. "3
    // users" has 7 bytes and starts at column 24 - 7 = 17; the 30 bytes are cut to 24, which
    // leaves column 0 and an empty text before it.
    const Case cases[] = {
        {"3 users",
         {{9, 0, lcdCyan, lcdBlue, blanks(24)},
          {9, 0, lcdCyan, lcdBlue, blanks(17)},
          {9, 17, lcdBlack, lcdYellow, "3 users"}}},
        {long30,
         {{9, 0, lcdCyan, lcdBlue, blanks(24)},
          {9, 0, lcdCyan, lcdBlue, ""},
          {9, 0, lcdBlack, lcdYellow, long30.substr(0, 24)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tail);
        screen->showTail(c.tail, lcdBlack, lcdYellow);
        EXPECT_EQ(texts(*con), c.want);
        EXPECT_EQ(con->textColor, lcdCyan);
        EXPECT_EQ(con->backColor, lcdBlue);
    }
}

TEST_F(LcdDisplayTest, MainScreenRows) {
    vtest::FakeBin bin;
    bin.program("ifconfig",
                "eth0: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500\n"
                "        inet 10.1.2.3  netmask 255.255.255.0  broadcast 10.1.2.255\n"
                "        ether 02:42:ac:11:00:02  txqueuelen 0  (Ethernet)\n");
    common.VornServerInfo.LCD.Title = "Teskora Torv";
    struct Case {
        const char* name;
        vesk::Result<std::string> address;
        std::string shown;
    };
    const Case cases[] = {
        {"with an address", {"10.1.2.3", {}}, "10.1.2.3"},
        {"without an address", {"", vesk::fail("are you connected to the network?")}, "Unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        screen->useAddressSource([&] { return c.address; });
        // The driver starts each case in red on blue, so the white, cyan and black expected below
        // can only come from showMain setting them.
        con->textColor = lcdRed;
        con->backColor = lcdBlue;
        screen->showMain();
        settle(*con);
        auto frames = reader.frames();
        auto shown = reader.texts();
        reader.clear();
        // The ten frames are the start and end of the clearing, seven texts, and the marker, which
        // settle leaves in.
        ASSERT_EQ(frames.size(), 10u);
        EXPECT_EQ(frames[0], (vtest::LcdFrame{lcdCommandClearStart, std::string(4, '\0')}));
        EXPECT_EQ(frames[1], (vtest::LcdFrame{lcdCommandClearEnd, ""}));
        EXPECT_EQ(shown, (std::vector<LcdText>{
                                   {0, 0, lcdWhite, lcdBlack, "Teskora Torv"},
                                   {2, 0, lcdWhite, lcdBlack, "IP:  "},
                                   {2, 5, lcdCyan, lcdBlack, c.shown},
                                   {3, 0, lcdWhite, lcdBlack, "MAC: "},
                                   {3, 5, lcdCyan, lcdBlack, "02:42:ac:11:00:02"},
                                   {4, 0, lcdWhite, lcdBlack, "BT: "},
                                   {4, 4, lcdCyan, lcdBlack, "2026-12-15.04:00:00"},
                               }));
        EXPECT_EQ(con->cpH, 0);
        EXPECT_EQ(con->cpV, 5);
        EXPECT_EQ(con->textColor, lcdCyan);
    }
}

TEST_F(LcdDisplayTest, WithoutADisplayNothingIsDrawnNorTimed) {
    lcddisp none(nullptr, "2026-12-15.04:00:00");
    none.doClearStatus();
    const auto before = none.clearStatusTime();
    none.showInfo("x", lcdGreen);
    none.showInfoWhile("y", lcdGreen, 1);
    // Five lines raise nothing here, since the missing display is noticed before the lines are
    // counted.
    none.showInfos({"1", "2", "3", "4", "5"}, lcdGreen);
    none.showStatus("s", lcdRed);
    none.showStatusBlink("b", lcdRed);
    none.stopStatusBlink();
    none.showTail("t", lcdBlack, lcdYellow);
    none.backlight(100);
    none.showMain();
    // doClearStatus starts its task even without a display, and step relies on that task's sleep.
    // Two seconds go beyond the one-second duration given above.
    step(2s);
    EXPECT_EQ(none.clearStatusTime(), before);
    EXPECT_TRUE(drawn(*con).empty());
}

TEST_F(LcdDisplayTest, TheStatusRowIsClearedOnlyAfterATimedLine) {
    struct Case {
        const char* name;
        bool keptAfter;  // a kept line follows the timed one
        int clearedAfter;  // seconds after which the row was cleared, 0: never within 12
    };
    // A 10 second line is due at start + 10 s, but the task clears only once the clock is past
    // that: its turn at 10 s leaves the line and the one at 11 s clears it.
    const Case cases[] = {{"a timed line", false, 11}, {"a kept line after a timed one", true, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = std::make_shared<lcddisp>(con, "");
        s->doClearStatus();
        const auto start = clock->now();
        EXPECT_GT(s->clearStatusTime(), start + std::chrono::hours(24 * 365 * 9));
        s->showInfoWhile("12 scans", lcdGreen, 10);
        EXPECT_EQ(s->clearStatusTime(), start + 10s);
        if (c.keptAfter) s->showInfo("User 'kim' logged in", lcdGreen);
        texts(*con);
        int cleared = 0;
        for (int second = 1; second <= 12 && cleared == 0; ++second) {
            step(1s);
            for (const LcdText& t : texts(*con)) {
                if (t == LcdText{6, 0, lcdWhite, lcdBlack, ""}) cleared = second;
            }
        }
        EXPECT_EQ(cleared, c.clearedAfter);
        if (cleared != 0) {
            // After a clearing the time is moved far ahead again; otherwise the row would be
            // cleared anew every second, over later lines.
            EXPECT_GT(s->clearStatusTime(), clock->now() + std::chrono::hours(24 * 365 * 9));
        }
        s.reset();
    }
}

TEST_F(LcdDisplayTest, ABlinkAlternatesAndAReplacedOneIsBlankedFirst) {
    screen->showStatusBlink("first", lcdRed);
    // The blink draws on its own task, so its first frame may come after showStatusBlink has
    // returned. Without this wait the marker could be written before it.
    ASSERT_TRUE(reader.waitForFrames(1));
    EXPECT_EQ(texts(*con), (std::vector<LcdText>{{6, 0, lcdRed, lcdBlack, "first"}}));
    // The text stays for 1 s, then blanks of the same length for 300 ms.
    step(1s);
    EXPECT_EQ(texts(*con), (std::vector<LcdText>{{6, 0, lcdRed, lcdBlack, blanks(5)}}));
    step(300ms);
    EXPECT_EQ(texts(*con), (std::vector<LcdText>{{6, 0, lcdRed, lcdBlack, "first"}}));

    screen->showStatusBlink("second", lcdGreen);
    ASSERT_TRUE(reader.waitForFrames(2));
    EXPECT_EQ(texts(*con), (std::vector<LcdText>{{6, 0, lcdRed, lcdBlack, blanks(5)},
                                                 {6, 0, lcdGreen, lcdBlack, "second"}}));

    // A status of any length is blanked whole.
    const std::string long70(70, 'z');
    screen->showStatusBlink(long70, lcdYellow);
    // Both the blanks over "second" and the long text must be out before the stop, which could
    // otherwise come before the new task's first drawing.
    ASSERT_TRUE(reader.waitForFrames(2));
    screen->stopStatusBlink();
    EXPECT_EQ(texts(*con), (std::vector<LcdText>{{6, 0, lcdGreen, lcdBlack, blanks(6)},
                                                 {6, 0, lcdYellow, lcdBlack, long70},
                                                 {6, 0, lcdYellow, lcdBlack, blanks(70)}}));
    screen->stopStatusBlink();
    EXPECT_TRUE(drawn(*con).empty());

    screen->showStatus(long70, lcdMagenta);
    EXPECT_EQ(texts(*con), (std::vector<LcdText>{{6, 0, lcdMagenta, lcdBlack, long70}}));
    EXPECT_EQ(con->textColor, lcdMagenta);
}

TEST_F(LcdDisplayTest, InformationStopsABlinkBeforeItIsDrawn) {
    screen->showStatusBlink("backup", lcdRed);
    ASSERT_TRUE(reader.waitForFrames(1));
    texts(*con);
    // showInfo blanks the blink and draws its line before it returns, so no wait for frames is
    // needed. "done" gets 22 blanks to reach 26 bytes.
    screen->showInfo("done", lcdGreen);
    EXPECT_EQ(texts(*con), (std::vector<LcdText>{{6, 0, lcdRed, lcdBlack, blanks(6)},
                                                 {6, 0, lcdGreen, lcdBlack, "done" + blanks(22)}}));
}

TEST_F(LcdDisplayTest, OperationsOfTwoTasksKeepTheirRowsAndColours) {
    constexpr int rounds = 200;
    std::thread infos([&] {
        for (int i = 0; i < rounds; ++i) screen->showInfo("info", lcdGreen);
    });
    std::thread tails([&] {
        for (int i = 0; i < rounds; ++i) screen->showTail("9 users", lcdBlack, lcdYellow);
    });
    std::thread statuses([&] {
        for (int i = 0; i < rounds; ++i) screen->showStatus("status", lcdRed);
    });
    infos.join();
    tails.join();
    statuses.join();
    int seen = 0;
    for (const LcdText& t : texts(*con)) {
        SCOPED_TRACE(::testing::PrintToString(t));
        if (t.text.starts_with("info")) {
            EXPECT_EQ(t, (LcdText{6, 0, lcdGreen, lcdBlack, "info" + blanks(22)}));
        } else if (t.text == "9 users") {
            EXPECT_EQ(t, (LcdText{9, 17, lcdBlack, lcdYellow, "9 users"}));
        } else if (t.text == "status") {
            EXPECT_EQ(t, (LcdText{6, 0, lcdRed, lcdBlack, "status"}));
        } else {
            // What remains are the tail's two blank texts, 24 and 17 cells from column 0. Their
            // text colour is not compared: showTail uses the screen's own, which showStatus may
            // have left red.
            EXPECT_EQ(t.row, 9);
            EXPECT_EQ(t.column, 0);
            EXPECT_EQ(t.bg, lcdBlack);
            EXPECT_TRUE(t.text.find_first_not_of(' ') == std::string::npos);
        }
        ++seen;
    }
    // Each round gives one text from showInfo, one from showStatus and three from showTail, so 200
    // rounds give 1000.
    EXPECT_EQ(seen, rounds * 5);
}

}  // namespace
}  // namespace vorn
