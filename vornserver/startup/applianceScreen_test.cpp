// The small appliance's screen end to end: the real program in
// kelm_appliance_mode draws on the stand-in serial LCD (a pseudo-terminal),
// and a client's login and leaving show on it.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <regex>

#include "testing/adminTables.h"
#include "testing/testpool.h"
#include "testing/lcdReader.h"
#include "testing/realServer.h"
#include "testing/wireLogin.h"
#include "vesk/serial/serial.h"

namespace {

using vtest::LcdText;

constexpr uint16_t white = 0xFFFF, black = 0x0000, green = 0x07E0, yellow = 0xFFE0, cyan = 0x07FF;

// Waits until a text frame equal to `want` has come.
bool waitForText(const vtest::LcdReader& reader, const LcdText& want) {
    return serverrun::eventually([&] {
        auto t = reader.texts();
        return std::find(t.begin(), t.end(), want) != t.end();
    });
}

TEST(ApplianceScreen, StartUpDrawsTheMainScreenAndLoginsShowOnIt) {
    // The driver opens a port only on a system that lists a serial device.
    if (vesk::serial::ListPorts().empty()) GTEST_SKIP() << "this system lists no serial device";
    vtest::LcdReader reader;
    vtest::RealServer server;
    server.set("server", "kelm_appliance_mode", "true");
    server.addElement("<lcd port=\"" + reader.slavePath() + "\" title=\"Teskora Torv\" backlight=\"50\"/>");
    server.start();

    ASSERT_TRUE(reader.waitForFrames(9)) << server.log();
    const auto frames = reader.frames();
    ASSERT_GE(frames.size(), 9u);
    EXPECT_EQ(frames[0], (vtest::LcdFrame{0x5F, std::string(1, '\x20')}));
    EXPECT_EQ(frames[1], (vtest::LcdFrame{0x40, std::string(4, '\0')}));
    EXPECT_EQ(frames[2], (vtest::LcdFrame{0x52, ""}));
    auto texts = reader.texts();
    ASSERT_GE(texts.size(), 7u);
    EXPECT_EQ(texts[0], (LcdText{0, 0, white, black, "Teskora Torv"}));
    EXPECT_EQ(texts[1], (LcdText{2, 0, white, black, "IP:  "}));
    EXPECT_EQ(texts[3], (LcdText{3, 0, white, black, "MAC: "}));
    EXPECT_EQ(texts[5], (LcdText{4, 0, white, black, "BT: "}));
    EXPECT_EQ(texts[6].row, 4);
    EXPECT_EQ(texts[6].fg, cyan);
    EXPECT_TRUE(std::regex_match(texts[6].text, std::regex("\\d{4}-\\d{2}-\\d{2}\\.\\d{2}:\\d{2}:\\d{2}")))
        << texts[6].text;
    reader.clear();

    vtest::AdminTables admin(vesk::xsql::DB(vtest::openTestPool()));
    admin.addUser(vtest::applianceUser("boss", "bosspw", 0));
    {
        vtest::WireClient c(server.port());
        const vtest::WireLoginReply r = vtest::wireLogin(c, {.id = "boss", .password = "bosspw", .appliance = true});
        ASSERT_TRUE(r.answered);
        ASSERT_EQ(r.result, "1") << r.resultText;
        EXPECT_TRUE(waitForText(reader, {6, 0, green, black, "User 'boss' logged in     "})) << server.log();
        EXPECT_TRUE(waitForText(reader, {9, 17, black, yellow, "1 users"}));
    }
    EXPECT_TRUE(waitForText(reader, {6, 0, green, black, "User 'boss' gone" + std::string(10, ' ')})) << server.log();
    EXPECT_TRUE(waitForText(reader, {9, 17, black, yellow, "0 users"}));
}

}  // namespace
