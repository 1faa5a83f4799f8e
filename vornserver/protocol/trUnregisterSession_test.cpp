/*
 * Exercises unregistering against the real session registry and the audit table. Since an ignored
 * request also answers success, the reply proves little; the tests therefore look at whether the
 * ID is still valid in the registry and which audit rows exist. Each test uses its own user IDs,
 * which keeps its audit rows apart from those of the others.
 */
#include "vornserver/protocol/trUnregisterSession.h"

#include <gtest/gtest.h>

#include "testing/adminTables.h"
#include "testing/server.h"
#include "vornserver/core/common.h"
#include "vornserver/hq/sharedState.h"
#include "vornserver/protocol/session.h"
#include "vornserver/protocol/sessionIDCheck.h"

namespace vorn {
namespace {

struct reply {
    std::string result, text;
};

// Expects process to return true in every case, refusals included; the outcome is in the returned
// result and text.
reply unregister(session& s, const std::string& id) {
    trUnregisterSession t;
    t.init(s);
    t.setVars();
    t.sessionID.v = id;
    EXPECT_TRUE(t.process(s));
    return {t.result.v, t.resultText.v};
}

class UnregisterSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        vtest::serverEnv();
        admin.emplace(common.db);
    }
    // Optional so that it is built in SetUp, after the server environment; a plain member would be
    // constructed before SetUp runs and would use common.db too early.
    std::optional<vtest::AdminTables> admin;
};

TEST_F(UnregisterSessionTest, AnEmptyIDIsAnInvalidRequest) {
    session s;
    s.userID = "un-kim";
    const reply r = unregister(s, "");
    EXPECT_EQ(r.result, "0");
    EXPECT_EQ(r.text, "Invalid request");
}

TEST_F(UnregisterSessionTest, OnlyTheUsersOwnSessionIsUnregistered) {
    session kim;
    kim.userID = "un-kim";
    const std::string kimID = registerClientSession("un-kim", "127.0.0.1:1", "AA", "kim-pc");
    const std::string leeID = registerClientSession("un-lee", "127.0.0.1:2", "BB", "lee-pc");

    // Another user's ID, an unknown one: answered, nothing changes.
    for (const std::string& id : {leeID, std::string("999999")}) {
        const reply r = unregister(kim, id);
        EXPECT_EQ(r.result, "1");
        EXPECT_EQ(r.text, "success");
    }
    // Lee's session outlives Kim's request although Kim was told "success".
    EXPECT_TRUE(globalSessionValidateCheck(leeID, "un-lee").valid);
    // Checked before the real logoff, so the single row counted below can only come from that one.
    EXPECT_TRUE(admin->auditRows("un-kim").empty());

    testing::internal::CaptureStdout();
    const reply own = unregister(kim, kimID);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(own.result, "1");
    EXPECT_NE(out.find("Unregistered session " + kimID), std::string::npos) << out;
    // The same check that accepts a registered ID for its owner now fails, which shows the
    // registry entry is gone.
    EXPECT_FALSE(globalSessionValidateCheck(kimID, "un-kim").valid);
    ASSERT_EQ(admin->auditRows("un-kim").size(), 1u);
    EXPECT_EQ(admin->auditRows("un-kim")[0].action, "logoff");
    EXPECT_EQ(admin->auditRows("un-kim")[0].object, "un-kim");
    EXPECT_EQ(admin->auditRows("un-kim")[0].result, 1);
    // The connection keeps naming its ID.
    EXPECT_EQ(kim.userID, "un-kim");
}

TEST_F(UnregisterSessionTest, ACollectorLogsOffAsACollector) {
    session c;
    c.userID = "un-col";
    c.isCollector = true;
    const std::string id = registerClientSession("un-col", "127.0.0.1:3", "CC", "collector");
    EXPECT_EQ(unregister(c, id).result, "1");
    ASSERT_EQ(admin->auditRows("un-col").size(), 1u);
    // The action depends on the session's collector flag alone; the registration is made just like
    // a user's.
    EXPECT_EQ(admin->auditRows("un-col")[0].action, "logoffCollector");
}

TEST_F(UnregisterSessionTest, NoUserOwnsNoSession) {
    // A registration made before any login belongs to the empty user, which
    // never counts as the owner of a session ID.
    const std::string id = registerClientSession("", "127.0.0.1:4", "DD", "anon");
    session anonymous;
    // The registry itself would accept this ID for the empty user, as the last check on it shows;
    // the refusal comes from checkSessionID.
    EXPECT_FALSE(checkSessionID(anonymous, id).valid);
    EXPECT_EQ(checkSessionID(anonymous, id).message, "Invalid session ID");
    EXPECT_EQ(unregister(anonymous, id).result, "1");
    // Answered with success but still registered, so the request was ignored.
    EXPECT_TRUE(globalSessionValidateCheck(id, "").valid);

    session kim;
    kim.userID = "un-kim2";
    const std::string kimID = registerClientSession("un-kim2", "127.0.0.1:5", "EE", "pc");
    EXPECT_TRUE(checkSessionID(kim, kimID).valid);
    // A logged-in user gets a different message for the same ID, since here there is a user to
    // compare with the owner.
    EXPECT_EQ(checkSessionID(kim, id).message, "user ID mismatch");
}

}  // namespace
}  // namespace vorn
