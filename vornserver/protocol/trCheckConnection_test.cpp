/*
 * Drives C901 over a new session and checks the reply byte for byte, then checks how the edition
 * mode affects trcreate.
 */
#include "vornserver/protocol/trCheckConnection.h"

#include <gtest/gtest.h>

#include "testing/server.h"
#include "vornserver/core/common.h"
#include "vornserver/protocol/drive_testing.h"

namespace vorn {
namespace {

TEST(CheckConnection, AnswersSuccessWithoutALogin) {
    (void)vtest::serverEnv();
    session s;
    auto r = vtest::driveRequest(s, "C901");
    ASSERT_TRUE(r.answered);
    EXPECT_EQ(r.code, "C901");
    // The 1 and the 7 are the lengths of "1" and "success"; the sum is 20.
    EXPECT_EQ(r.length, 8u + 2 + 1 + 2 + 7);
    vtest::WireReader in = r.reader();
    EXPECT_EQ(in.boolText(), "1");
    EXPECT_EQ(in.text(), "success");
    EXPECT_EQ(in.remaining(), 0u);
}

TEST(CheckConnection, TheFourSmallCodesAreRefusedInTheEditionMode) {
    (void)vtest::serverEnv();
    auto& server = common.VornServerInfo.ServerInfo;
    for (const char* code : {"C901", "CHCK", "C902", "SC01"}) {
        server.KelmWendalMode = true;
        auto refused = trcreate(vtest::wireFrame(code, ""));
        // The flag is global and must be off again before the second trcreate, which has to accept
        // the same code.
        server.KelmWendalMode = false;
        EXPECT_EQ(refused.err.text(),
                  std::string("The TR '") + code + "' not allowed to processing in the Kelm Wendal mode");
        EXPECT_FALSE(trcreate(vtest::wireFrame(code, "")).err) << code;
    }
}

}  // namespace
}  // namespace vorn
