/*
 * Runs the registration directly on session objects, without a wire request, against the real
 * session registry. IDs are checked by asking the registry who owns them, so the tests cover the
 * shared state as well as the reply.
 */
#include "vornserver/protocol/trRegisterSession.h"

#include <gtest/gtest.h>

#include "testing/server.h"
#include "vornserver/hq/sharedState.h"
#include "vornserver/protocol/session.h"

namespace vorn {
namespace {

// Follows the order init, setVars, field values, process, and expects success each time. The
// optional pointer also hands out the raw result field.
std::string registerAs(session& s, const std::string& mac, const std::string& machine, std::string* result = nullptr) {
    trRegisterSession t;
    t.init(s);
    t.setVars();
    t.macAddress.v = mac;
    t.machineName.v = machine;
    EXPECT_TRUE(t.process(s));
    EXPECT_EQ(t.resultText.v, "success");
    if (result) *result = t.result.v;
    return t.sessionID.v;
}

TEST(RegisterSession, HandsOutTheRegistrysIDForTheUser) {
    vtest::serverEnv();
    session s;
    s.userID = "reg-kim";
    s.clientAddress = "127.0.0.1:40000";
    std::string result;
    testing::internal::CaptureStdout();
    const std::string id = registerAs(s, "AA-BB-CC", "desk", &result);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, "1");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
    EXPECT_EQ(s.sessionID, id);
    EXPECT_EQ(s.macAddress, "AA-BB-CC");
    EXPECT_EQ(s.machineName, "desk");
    EXPECT_NE(out.find("Registered session " + id), std::string::npos) << out;
    // The ID is valid only together with the user who registered it.
    EXPECT_TRUE(globalSessionValidateCheck(id, "reg-kim").valid);
    EXPECT_FALSE(globalSessionValidateCheck(id, "someone-else").valid);

    // The same installation registering again on another connection gets the same ID.
    session again;
    again.userID = "reg-kim";
    // This session has no client address, yet the ID matches: the same user, MAC address and
    // machine name are enough.
    EXPECT_EQ(registerAs(again, "AA-BB-CC", "desk"), id);
    // Another machine of the user gets another one.
    session laptop;
    laptop.userID = "reg-kim";
    EXPECT_NE(registerAs(laptop, "11-22-33", "laptop"), id);
}

TEST(RegisterSession, BeforeALoginTheUserIsEmpty) {
    vtest::serverEnv();
    session s;
    std::string result;
    const std::string id = registerAs(s, "AA", "m", &result);
    EXPECT_EQ(result, "1");
    // Registration needs no login; the ID is then held under the empty user.
    EXPECT_TRUE(globalSessionValidateCheck(id, "").valid);
}

}  // namespace
}  // namespace vorn
