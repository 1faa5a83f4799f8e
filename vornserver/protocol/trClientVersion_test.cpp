/*
 * Changes the accepted version in the global configuration and expects C902 to report each value.
 */
#include "vornserver/protocol/trClientVersion.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/server.h"
#include "vornserver/core/common.h"
#include "vornserver/protocol/drive_testing.h"

namespace vorn {
namespace {

TEST(ClientVersion, AnswersTheAcceptedVersion) {
    (void)vtest::serverEnv();
    // Kept because the version is global and other tests read the same object.
    const std::string saved = common.clientVersion;
    // Two different values show that the version is read for each request and not remembered from
    // the first.
    for (const std::string& version : {std::string("1.3"), std::string("2.0.7")}) {
        common.clientVersion = version;
        session s;
        auto r = vtest::driveRequest(s, "C902");
        ASSERT_TRUE(r.answered);
        vtest::WireReader in = r.reader();
        EXPECT_EQ(in.boolText(), "1");
        EXPECT_EQ(in.text(), "success");
        EXPECT_EQ(in.text(), version);
    }
    common.clientVersion = saved;
}

}  // namespace
}  // namespace vorn
