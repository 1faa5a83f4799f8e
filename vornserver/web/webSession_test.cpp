/*
 * Drives logins and releases of web sessions and checks, from the session's state and the commands
 * headquarters recorded, when a shared client session ID is registered and when it is given up.
 * Three tests build their cookie sessions by hand, so they choose the moment of each release; the
 * last one goes over real HTTP to see what a browser is answered.
 */
#include "vornserver/web/webSession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "testing/adminTables.h"
#include "testing/fakebin.h"
#include "vornserver/core/common.h"
#include "vornserver/hq/hq_testing.h"
#include "vornserver/hq/sharedState.h"
#include "vornserver/web/webDocs.h"
#include "vornserver/web/web_testing.h"

namespace vorn {
namespace {

using nlohmann::json;

// The ether line supplies the MAC address that the first test expects in the registered session,
// whatever machine the test runs on. Change the two together.
constexpr const char* kIfconfig =
    "eth0: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500\n"
    "        inet 10.0.0.2  netmask 255.255.255.0  broadcast 10.0.0.255\n"
    "        ether 02:42:0a:00:00:02  txqueuelen 0  (Ethernet)\n";

// Web sessions against a stand-in headquarters server, which answers as the
// in-process state does and records every command.
class WebSessionTest : public vtest::HqTest {
protected:
    void SetUp() override {
        HqTest::SetUp();
        admin = std::make_unique<vtest::AdminTables>(common.db);
        // kim gets organisation O7 while lee keeps webUser's default O1, so a test can see that
        // the organisation changes with the login.
        admin->addUser(vtest::webUser("kim", "kim-pw", "O7"));
        admin->addUser(vtest::webUser("lee", "lee-pw"));
        fake.program("ifconfig", kIfconfig);
    }

    // A cookie session as the web service makes it.
    static vesk::web::Session browser() {
        // No session table holds this session, so no sweeper releases it: a test that counts
        // sessions or holders has to call Release itself.
        vesk::web::Session s;
        s.SessionID = "test";
        s.CustomSession = newWebSession();
        return s;
    }
    // The cast is unchecked and relies on the session having come from newWebSession().
    static webSession& of(vesk::web::Session& s) { return static_cast<webSession&>(*s.CustomSession); }

    // Calls the dispatcher on the test's own thread with a hand-filled request and reads the
    // answer from the writer's buffer, so no port or cookie is involved.
    static json login(vesk::web::Session& s, const std::string& id, const std::string& pwd) {
        vesk::web::Param p;
        p.Request.Method = "POST";
        p.Request.RemoteAddr = "127.0.0.1:4000";
        p.Request.Form = {{"id", {id}}, {"pwd", {pwd}}};
        docHandler("/login", p, s);
        return json::parse(p.Writer.Body());
    }

    // Headquarters commands that named `command`.
    size_t commands(const std::string& command) {
        const auto all = hq->requests();
        // A recorded body without a "command" key yields "" and is passed over instead of raising
        // an exception.
        return size_t(std::count_if(all.begin(), all.end(), [&](const std::string& body) {
            return json::parse(body).value("command", "") == command;
        }));
    }

    static bool registered(const std::string& id, const std::string& user) {
        return sessionValidateCheck(id, user).result;
    }

    // The statistic is shared by the whole process, so tests compare it with a value taken at
    // their start, not with a fixed number.
    static int64_t webSessions() { return common.stat->Get(statNames::WebSessions)->count; }

    // Built in SetUp, not with the fixture, because it works on common.db after the base set-up
    // has run.
    std::unique_ptr<vtest::AdminTables> admin;
    vtest::FakeBin fake;
};

// kim's ID has two holders after both logins, one after the first release and none after the
// second; the unregister commands over the same steps are 0, 0 and 1.
TEST_F(WebSessionTest, BrowsersOfOneUserShareTheIDUntilTheLastLetsGo) {
    const int64_t before = webSessions();
    auto first = browser(), second = browser();
    EXPECT_EQ(webSessions(), before + 2);
    ASSERT_EQ(login(first, "kim", "kim-pw"), (json{{"message", "success"}, {"result", true}}));
    ASSERT_EQ(login(second, "kim", "kim-pw")["result"], true);
    const webSessionState a = of(first).state();
    EXPECT_TRUE(a.logined);
    EXPECT_FALSE(a.superLogined);
    EXPECT_EQ(a.userID, "kim");
    EXPECT_EQ(a.orgID, "O7");
    // Without this check, two empty IDs would pass the comparison below as a shared one.
    ASSERT_FALSE(a.clientSessionID.empty());
    EXPECT_EQ(of(second).state().clientSessionID, a.clientSessionID);
    EXPECT_EQ(webHoldersOf(a.clientSessionID), 2);

    // Registered with the server's own MAC address and no machine name.
    const auto listed = getActiveSessionsInfo();
    // Two logins give a single entry because both hold one registration; the assertion also
    // protects the indexing that follows.
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].sessionID, a.clientSessionID);
    EXPECT_EQ(listed[0].userID, "kim");
    EXPECT_EQ(listed[0].macAddress, "02:42:0a:00:00:02");
    EXPECT_EQ(listed[0].machineName, "");

    first.CustomSession->Release();
    EXPECT_TRUE(registered(a.clientSessionID, "kim"));
    EXPECT_EQ(commands("unregisterClientSession"), 0u);
    second.CustomSession->Release();
    EXPECT_FALSE(registered(a.clientSessionID, "kim"));
    EXPECT_EQ(commands("unregisterClientSession"), 1u);
    EXPECT_EQ(webHoldersOf(a.clientSessionID), 0);
    EXPECT_EQ(webSessions(), before);
}

TEST_F(WebSessionTest, ALoginAsAnotherUserLetsGoOfTheFirstID) {
    const int64_t before = webSessions();
    auto s = browser();
    ASSERT_EQ(login(s, "kim", "kim-pw")["result"], true);
    const std::string kim = of(s).state().clientSessionID;
    // The same user again holds the same ID once.
    ASSERT_EQ(login(s, "kim", "kim-pw")["result"], true);
    EXPECT_EQ(of(s).state().clientSessionID, kim);
    // The repeated login takes its new hold before dropping the old one, so the count ends at 1
    // without touching 0, which would have unregistered an ID still in use.
    EXPECT_EQ(webHoldersOf(kim), 1);

    ASSERT_EQ(login(s, "lee", "lee-pw")["result"], true);
    const webSessionState lee = of(s).state();
    EXPECT_NE(lee.clientSessionID, kim);
    EXPECT_EQ(lee.userID, "lee");
    EXPECT_EQ(lee.orgID, "O1");
    // This session was the only holder of kim's ID, so switching to lee brought its count to 0.
    EXPECT_FALSE(registered(kim, "kim"));
    EXPECT_TRUE(registered(lee.clientSessionID, "lee"));

    // Wrong credentials change nothing.
    for (auto [id, pwd] : {std::pair{"kim", "lee-pw"}, {"kim", ""}, {"nobody", "kim-pw"}, {"", ""}}) {
        EXPECT_EQ(login(s, id, pwd), (json{{"message", "User ID or password are wrong"}, {"result", false}})) << id;
    }
    // A failed attempt does not log the browser out: lee's login and registration both survive it.
    EXPECT_EQ(of(s).state().userID, "lee");
    EXPECT_EQ(of(s).state().clientSessionID, lee.clientSessionID);

    s.CustomSession->Release();
    EXPECT_FALSE(registered(lee.clientSessionID, "lee"));
    // One command for kim's ID at the switch to lee and one for lee's at the release; the repeated
    // and the refused logins add none.
    EXPECT_EQ(commands("unregisterClientSession"), 2u);
    EXPECT_EQ(webSessions(), before);
}

// Neither session ever holds a client session ID, since selfLogin registers none, so releasing
// them only lowers the session count.
TEST_F(WebSessionTest, AnAnonymousOrSelfLoggedSessionUnregistersNothing) {
    const int64_t before = webSessions();
    auto anonymous = browser(), self = browser();
    of(self).selfLogin();
    anonymous.CustomSession->Release();
    self.CustomSession->Release();
    EXPECT_EQ(commands("unregisterClientSession"), 0u);
    EXPECT_EQ(webSessions(), before);
}

TEST_F(WebSessionTest, AFailedRegistrationAnswersTheErrorAndLeavesTheSessionLoggedOut) {
    common.VornServerInfo.VornHQInfo.ExchangeTimeoutMs = 50;
    vtest::WebService web;
    vtest::Browser b(web.port());
    // The single scripted reply is used up by the first login; the later one meets the usual
    // answers and succeeds.
    hq->script({vtest::HqReply{{}, false, true}});
    EXPECT_EQ(b.post("/login", {{"id", {"kim"}}, {"pwd", {"kim-pw"}}}),
              (json{{"message", raisedWebFailureText}, {"result", false}}));
    // "result" tells that the question was answered, "session_alive" whether the browser is logged
    // in.
    EXPECT_EQ(b.post("/isSessionAlive"), (json{{"message", "success"}, {"result", true}, {"session_alive", false}}));
    EXPECT_EQ(b.post("/logoff")["message"], "Login first!");
    // The next login registers.
    EXPECT_EQ(b.post("/login", {{"id", {"kim"}}, {"pwd", {"kim-pw"}}})["result"], true);
    EXPECT_EQ(b.post("/isSessionAlive")["session_alive"], true);
}

}  // namespace
}  // namespace vorn
