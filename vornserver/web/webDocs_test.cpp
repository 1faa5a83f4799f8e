/*
 * Drives the web dispatcher in process, with no socket: a request is filled in by hand, passed to
 * docHandler together with a session, and the JSON left in the writer is compared with the
 * expected answer. The session is passed by reference, so a login made by one request is seen by
 * the next one on the same session, and the order of the requests within a test matters. The
 * address guards are also called directly, with tables of settings and client addresses. Tests
 * that go through the dispatcher call vtest::serverEnv() first and work on the process-wide
 * `common`, so a setting changed there has to be put back for the tests that follow.
 */
#include "vornserver/web/webDocs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/adminTables.h"
#include "testing/server.h"
#include "vornserver/core/common.h"
#include "vornserver/web/web_testing.h"

namespace vorn {
namespace {

using nlohmann::json;

// One request as the web service hands it to the dispatcher.
struct Call {
    // Kept after the call so that a test can also look at the writer, for instance at its HTTP
    // status.
    vesk::web::Param param;
    json answer;
};

// The default remote is a loopback address, which the guards take as local; a test of the allow
// list has to pass another one. The body is parsed as JSON and json::parse throws on anything
// else, so this suits only routes and refusals that answer in JSON.
Call dispatch(const std::string& path, vesk::web::Session& session, const std::string& remote = "127.0.0.1:40000",
              vesk::web::Values form = {}) {
    Call c;
    c.param.Request.Method = "POST";
    c.param.Request.Path = path;
    c.param.Request.RemoteAddr = remote;
    c.param.Request.Form = std::move(form);
    docHandler(path, c.param, session);
    c.answer = json::parse(c.param.Writer.Body());
    return c;
}

// The state behind CustomSession is held by a shared pointer: a copy of the returned session
// shares its login with the original.
vesk::web::Session browser() {
    vesk::web::Session s;
    s.SessionID = "test-session";
    s.CustomSession = std::make_shared<webSession>();
    return s;
}

// The cast is unchecked and the pointer is dereferenced, so the session must carry a webSession,
// as those from browser() do; a default-made Session must not be passed.
webSession& of(vesk::web::Session& s) { return static_cast<webSession&>(*s.CustomSession); }

config::webServer settings(const std::string& allowIPs, const std::string& localAddress = "localhost") {
    config::webServer w;
    w.AllowIPs = allowIPs;
    w.LocalAddress = localAddress;
    return w;
}

TEST(DocHandler, OnlyTheWholePathOfABuiltRouteDispatches) {
    vtest::serverEnv();
    vtest::AdminTables admin(common.db);
    auto session = browser();
    // /login reaches its handler: an unknown user is refused by it.
    Call login = dispatch("/login", session, "127.0.0.1:40000", {{"id", {"nobody"}}, {"pwd", {"x"}}});
    EXPECT_EQ(login.answer, (json{{"message", "User ID or password are wrong"}, {"result", false}}));

    // Near misses and a route whose handler is not built yet (while there is
    // one) name no route.
    std::vector<std::string> paths = {"/login/", "/LOGIN", "login", "/Login", "/login?id=x", "", "/"};
    // Adds at most one unbuilt route. While the next test finds 60 routes built out of 60, the
    // loop adds nothing.
    for (const webRoute& r : webRoutes()) {
        if (!r.handler) {
            paths.push_back(r.path);
            break;
        }
    }
    for (const std::string& path : paths) {
        Call c = dispatch(path, session);
        EXPECT_EQ(c.answer, (json{{"message", "Unrecognized document '" + path + "' requested!"}, {"result", false}}))
            << path;
        // The refusal is told by the JSON alone; the HTTP status stays 200.
        EXPECT_EQ(c.param.Writer.Status(), 200) << path;
    }
}

TEST(DocHandler, TheTableHoldsEveryRouteOnceAndUnbuiltOnesAnswerAsUnknown) {
    vtest::serverEnv();
    std::set<std::string> keys;
    size_t built = 0;
    for (const webRoute& r : webRoutes()) {
        // insert reports false in `second` for a path already in the set, so a duplicated route
        // fails here by name.
        EXPECT_TRUE(keys.insert(r.path).second) << r.path;
        EXPECT_EQ(r.path[0], '/') << r.path;
        if (r.handler) {
            ++built;
            continue;
        }
        auto session = browser();
        of(session).selfLogin();  // past every guard
        Call c = dispatch(r.path, session);
        EXPECT_EQ(c.answer["message"], std::string("Unrecognized document '") + r.path + "' requested!");
    }
    // The set counts distinct paths and `built` counts rows with a handler, so the two fail
    // differently: a new route without a handler gives 61 and 60, a built row entered twice gives
    // 60 and 61.
    EXPECT_EQ(keys.size(), 60u);
    EXPECT_EQ(built, 60u);  // login and session 9, imaging 5, file 14, search and folder size 3, encryption and trash 8,
                            // notice board 11, mobile login 3, takeouts and icons 7
    for (const char* path : {"/moveFile", "/moveFolder", "/encryptionCheck", "/isEncrypted", "/imagingJounralingLogin",
                             "/logoff", "/wdl_mode_change"}) {
        // The counts would not notice a renamed route; these exact spellings would.
        EXPECT_TRUE(keys.contains(path)) << path;
    }
}

// An empty list admits everyone, while "," is a list holding only empty items and admits nobody.
// The verdict carries the client's host without its port when it refuses as well as when it
// admits.
TEST(Guards, TheAllowListComparesTheClientsHost) {
    struct Case {
        std::string allowIPs, remote;
        bool admitted;
        std::string address;
    } cases[] = {
        {"10.0.0.*", "10.0.0.7:5000", true, "10.0.0.7"},
        {"10.0.0.*", "10.0.1.7:5000", false, "10.0.1.7"},
        {"10.0.0.7,10.0.0.8", "10.0.0.7:1", true, "10.0.0.7"},
        {"10.0.0.7,10.0.0.8", "10.0.0.8:1", true, "10.0.0.8"},
        {"10.0.0.7,10.0.0.8", "10.0.0.9:1", false, "10.0.0.9"},
        {"10.0.0.1", "10.0.0.10:1", false, "10.0.0.10"},  // whole items, not prefixes
        {"*", "192.168.3.4:1", true, "192.168.3.4"},
        {",", "10.0.0.7:1", false, "10.0.0.7"},
        {",,10.0.0.7,", "10.0.0.7:1", true, "10.0.0.7"},  // empty items skipped
        {" 10.0.0.7", "10.0.0.7:1", false, "10.0.0.7"},   // items are not trimmed
        {"", "10.9.9.9:1", true, "10.9.9.9"},
        {"10.0.0.7", "10.0.0.7", true, "10.0.0.7"},  // no port
        // An IPv6 client is compared by its address, without brackets and port.
        {"fe80::1", "[fe80::1]:5", true, "fe80::1"},
        {"fe80::*", "[fe80::1]:5", true, "fe80::1"},
        {"[", "[fe80::1]:5", false, "fe80::1"},
        {"[*", "[fe80::1]:5", false, "fe80::1"},
        {"*", "[fe80::1]:5", true, "fe80::1"},
        {"fe80::2", "[fe80::1]:5", false, "fe80::1"},
    };
    for (const Case& c : cases) {
        const allowVerdict v = isAllowIP(c.remote, settings(c.allowIPs));
        EXPECT_EQ(v.admitted, c.admitted) << "'" << c.allowIPs << "' " << c.remote;
        EXPECT_EQ(v.address, c.address) << "'" << c.allowIPs << "' " << c.remote;
    }
}

TEST(Guards, TheLocalAddressTestTakesLoopbackAndTheConfiguredAddress) {
    struct Case {
        std::string localAddress, remote;
        bool local;
    } cases[] = {
        {"localhost", "127.0.0.1:40000", true},
        {"localhost", "[::1]:40000", true},
        {"localhost", "127.0.0.10:40000", false},
        {"localhost", "10.0.0.5:1", false},
        {"10.0.0.5", "10.0.0.5:80", true},
        {"10.0.0.5", "10.0.0.50:80", false},
        {"10.0.0.5", "127.0.0.1:80", true},
        {"", "127.0.0.1:1", true},
        {"", "[::1]:1", true},
        {"", "10.0.0.5:1", false},
        {"", ":1", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isLocalAddress(c.remote, settings("", c.localAddress)), c.local)
            << "'" << c.localAddress << "' " << c.remote;
    }
}

TEST(Guards, LoginCheckAsksForTheLoginFirstThenTheAddress) {
    webSession out, in;
    in.selfLogin();
    struct Case {
        const webSession* ws;
        std::string remote, allowIPs, refusal;
    } cases[] = {
        {&out, "127.0.0.1:1", "", "Login first!"},
        {&out, "10.0.0.7:1", "10.9.*", "Login first!"},
        {&in, "127.0.0.1:1", "10.9.*", ""},
        {&in, "[::1]:1", "10.9.*", ""},
        {&in, "10.9.0.1:1", "10.9.*", ""},
        {&in, "10.0.0.7:1", "10.9.*", "The client address not allowed accesses this web!"},
        {&in, "10.0.0.7:1", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(loginRefusal(c.remote, settings(c.allowIPs), *c.ws), c.refusal) << c.remote << " " << c.allowIPs;
    }
}

TEST(Guards, RoutesAnswerTheirGuardsRefusal) {
    vtest::serverEnv();
    // The settings are shared by the whole process. The checks below are EXPECTs, which carry on
    // after a failure, so the restore at the end is still reached; an ASSERT would return before
    // it.
    const config::webServer saved = common.VornServerInfo.WebServerInfo;
    common.VornServerInfo.WebServerInfo.AllowIPs = "10.9.*";
    common.VornServerInfo.WebServerInfo.LocalAddress = "127.0.0.1";
    auto session = browser();

    // Sent from the local default address, so only the missing login can be the cause.
    EXPECT_EQ(dispatch("/logoff", session).answer["message"], "Login first!");
    EXPECT_EQ(dispatch("/shutdown", session).answer["message"], "Login first!");
    // The allow list alone guards /auth and /wdl_mode_change.
    EXPECT_EQ(dispatch("/auth", session, "10.0.0.7:1").answer["message"],
              "The client address not allowed accesses this API!. The client address detected as '10.0.0.7'");
    EXPECT_EQ(dispatch("/wdl_mode_change", session, "10.0.0.7:1").answer["message"],
              "The client address not allowed accesses this web!");
    // /selfLogin only from a local address, refused with an empty message.
    Call far = dispatch("/selfLogin", session, "10.9.0.1:1");
    EXPECT_EQ(far.answer, (json{{"message", ""}, {"result", false}}));
    EXPECT_FALSE(of(session).logined());

    // The login stays in `session`, and the requests below depend on it until /logoff.
    EXPECT_EQ(dispatch("/selfLogin", session).answer, (json{{"message", "success"}, {"result", true}}));
    EXPECT_EQ(dispatch("/isSessionAlive", session).answer["session_alive"], true);
    // Logged in, but from an address neither local nor allowed.
    EXPECT_EQ(dispatch("/getActiveConnections", session, "10.0.0.7:1").answer["message"],
              "The client address not allowed accesses this web!");
    EXPECT_EQ(dispatch("/getActiveConnections", session, "10.9.0.1:1").answer["result"], true);

    // A log-off ends the super rights too.
    EXPECT_EQ(dispatch("/logoff", session).answer["result"], true);
    EXPECT_EQ(dispatch("/isSessionAlive", session).answer,
              (json{{"message", "success"}, {"result", true}, {"session_alive", false}}));
    EXPECT_FALSE(of(session).superLogined());
    EXPECT_EQ(dispatch("/shutdown", session).answer["message"], "Login first!");
    common.VornServerInfo.WebServerInfo = saved;
}

TEST(DocHandler, ACookieSessionWithoutWebSessionIsServedAnonymously) {
    vtest::serverEnv();
    // CustomSession is left null, so there is nowhere to keep a login: /selfLogin answers success,
    // yet the next request is anonymous again.
    vesk::web::Session bare;
    EXPECT_EQ(dispatch("/isSessionAlive", bare).answer["session_alive"], false);
    EXPECT_EQ(dispatch("/selfLogin", bare).answer["result"], true);
    // Nothing is kept for the next request.
    EXPECT_EQ(dispatch("/isSessionAlive", bare).answer["session_alive"], false);
    EXPECT_EQ(dispatch("/logoff", bare).answer["message"], "Login first!");
}

// Atomic because the exit hook may run on another thread than the one polling it. The start value
// -1 differs from the awaited code, so the wait cannot succeed before the hook has run.
std::atomic<int> exitCode{-1};

TEST(Shutdown, EndsTheProcessWithCode3OnceAnswered) {
    vtest::serverEnv();
    // The hook has to be in place before /shutdown is sent, since it stands in for ending the
    // process that runs the tests. The former one is returned and put back at the end.
    const processExit saved = setProcessExit([](int code) { exitCode = code; });
    auto session = browser();
    // /shutdown refuses a session without a login, and then no exit would follow to wait for.
    ASSERT_EQ(dispatch("/selfLogin", session).answer["result"], true);
    EXPECT_EQ(dispatch("/shutdown", session).answer, (json{{"message", "success"}, {"result", true}}));
    // The answer may come back before the exit is carried out, so the code is polled for and not
    // read once.
    EXPECT_TRUE(vtest::waitUntil([] { return exitCode.load() == shutdownExitCode; }));
    setProcessExit(saved);
}

}  // namespace
}  // namespace vorn
