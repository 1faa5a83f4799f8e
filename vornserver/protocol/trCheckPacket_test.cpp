/*
 * Sends texts of different sizes through CHCK and expects the same bytes back with nothing after
 * them.
 */
#include "vornserver/protocol/trCheckPacket.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/server.h"
#include "vornserver/protocol/drive_testing.h"

namespace vorn {
namespace {

TEST(CheckPacket, EchoesTheTextUnchanged) {
    (void)vtest::serverEnv();
    std::string all;
    // 65535 is the largest number that 16 bits hold; the repeating alphabet makes a shifted or cut
    // text show up.
    for (int i = 0; i < 65535; ++i) all.push_back(static_cast<char>('a' + i % 26));
    all[100] = '\0';  // inner zero bytes are kept
    for (const std::string& text : {std::string(), std::string("%s \xed\x95\x9c"), all}) {
        session s;
        auto r = vtest::driveRequest(s, "CHCK", vtest::WireWriter().text(text));
        ASSERT_TRUE(r.answered);
        vtest::WireReader in = r.reader();
        EXPECT_EQ(in.text(), text) << text.size();
        EXPECT_EQ(in.remaining(), 0u);  // no result fields
    }
}

}  // namespace
}  // namespace vorn
