// The login and session routes end to end: the real program, driven over
// HTTP on 127.0.0.1 like a browser and like its own command line.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "testing/adminTables.h"
#include "testing/fakebin.h"
#include "testing/realServer.h"
#include "testing/server.h"
#include "vesk/crypto/digest.h"
#include "vesk/process/process.h"
#include "vornserver/core/common.h"
#include "vornserver/web/web_testing.h"

namespace vorn {
namespace {

using nlohmann::json;

// Drives the real server over HTTP and checks which routes create a session, how refusals read,
// and what reaches the log. Each test first prepares the user table and a fake ifconfig, then
// starts the server, and sends requests through browser helpers that carry a session from one
// request to the next. The second test also runs the program as its own command line against that
// server and ends by stopping it. The text below is what the fake ifconfig prints; its ether
// address has to equal kMAC, which is expected later in the session list.
constexpr const char* kIfconfig =
    "eth0: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500\n"
    "        ether 02:42:0a:00:00:09  txqueuelen 0  (Ethernet)\n";
constexpr const char* kMAC = "02:42:0a:00:00:09";

// Compared as a whole object, so an answer with one more key, such as session_alive, does not
// equal it.
const json kSuccess = {{"message", "success"}, {"result", true}};

json refusal(const std::string& message) { return {{"message", message}, {"result", false}}; }
// The form with a code is what /auth answers: 1 for an unknown user, 2 for a wrong password.
json refusal(int code, const std::string& message) {
    return {{"error", code}, {"message", message}, {"result", false}};
}

// The program run as its own command line against the running server.
vesk::process::Output commandLine(const vtest::RealServer& server, const std::string& action) {
    // The running server's own configuration directory is passed on, so the second process
    // addresses that server and not another one.
    vesk::process::Command cmd{(std::filesystem::path(VORN_BINARY_DIR) / "vornserver").string(),
                               {"-config", server.confDir().string(), action}};
    auto run = vesk::process::run(cmd, {});
    return run.value;
}

// A browser gets its cookie, and the server keeps its session, only once a
// route stored something in it: anonymous and refused requests leave nothing.
TEST(WebLogin, OnlyAStoringRouteMakesAKeptSession) {
    vtest::serverEnv();
    vtest::AdminTables admin(common.db);
    admin.addUser(vtest::webUser("lee", "lee-web-secret", "O3"));
    vtest::FakeBin fake;
    // Installed before the server starts, because the MAC address is looked up in the server's
    // process during a login.
    fake.program("ifconfig", kIfconfig);
    vtest::RealServer server;
    server.start();
    vtest::RawBrowser web(server.webPort());
    // The /login entry carries a wrong password, so the route returns before ws.login stores
    // anything.
    const std::vector<std::pair<std::string, std::string>> anonymous = {
        {"/isSessionAlive", ""}, {"/getFiles", "path=/x"}, {"/nowhere", ""}, {"/login", "id=lee&pwd=wrong"},
        {"/logoff", ""}, {"/getSearchFiles", "start=0&records=10"}};
    for (const auto& [route, body] : anonymous) {
        const vtest::Raw r = web.send("POST", route, body);
        // A refusal is told in the JSON body; the HTTP status stays 200, even for a route that
        // does not exist.
        EXPECT_EQ(r.status, 200) << route;
        EXPECT_EQ(r.header("Set-Cookie"), "") << route;
    }
    const vtest::Raw login = web.send("POST", "/login", "id=lee&pwd=lee-web-secret");
    EXPECT_EQ(json::parse(login.body), kSuccess);
    EXPECT_TRUE(login.header("Set-Cookie").starts_with("vesksessionID=")) << login.head;
    // The cookie goes back: the same session, logged in, and no new cookie.
    const vtest::Raw alive = web.send("POST", "/isSessionAlive");
    EXPECT_EQ(json::parse(alive.body)["session_alive"], true);
    EXPECT_EQ(alive.header("Set-Cookie"), "");
}

// The steps share one server and build on each other: refusals while nobody is logged in, then
// kim's login, the log-offs, and last the command line, whose -stop ends the server.
TEST(WebLogin, BrowsersAndTheCommandLineOnTheRealServer) {
    vtest::serverEnv();
    vtest::AdminTables admin(common.db);
    admin.addUser(vtest::webUser("kim", "kim-web-secret", "O3"));
    vtest::FakeBin fake;
    fake.program("ifconfig", kIfconfig);
    vtest::RealServer server;
    server.start();
    vtest::Browser browser(server.webPort());

    EXPECT_EQ(browser.post("/isSessionAlive"), (json{{"message", "success"}, {"result", true}, {"session_alive", false}}));
    // An unknown user, a wrong password and an empty one get the same text, so the answer does not
    // tell which user IDs exist.
    for (auto [id, pwd] : {std::pair{"nobody", "kim-web-secret"}, {"kim", "wrong-web-secret"}, {"kim", ""}}) {
        EXPECT_EQ(browser.post("/login", {{"id", {id}}, {"pwd", {pwd}}}), refusal("User ID or password are wrong"));
    }
    // Also with the password in the URL's query.
    EXPECT_EQ(browser.post("/login?id=kim&pwd=query-web-secret"), refusal("User ID or password are wrong"));
    // The log names the user and the caller, never the password.
    EXPECT_TRUE(server.waitForLog("User ID or password are wrong: web login of the user 'kim' from '127.0.0.1:"))
        << server.log();
    EXPECT_TRUE(server.waitForLog("User ID or password are wrong: web login of the user 'nobody' from '127.0.0.1:"))
        << server.log();
    // Searched only after both refusals were seen in the log, so the text that could have held the
    // password is already there.
    EXPECT_EQ(server.log().find("wrong-web-secret"), std::string::npos);
    EXPECT_EQ(browser.post("/isSessionAlive")["session_alive"], false);
    EXPECT_EQ(browser.post("/getActiveSessions"), refusal("Login first!"));

    ASSERT_EQ(browser.post("/login", {{"id", {"kim"}}, {"pwd", {"kim-web-secret"}}}), kSuccess);
    EXPECT_EQ(browser.post("/isSessionAlive")["session_alive"], true);
    const json sessions = browser.post("/getActiveSessions");
    // Exactly one session: the refused logins above added none. Asserted because the next line
    // takes the first element.
    ASSERT_EQ(sessions["active_sessions"].size(), 1u) << sessions.dump();
    const json& listed = sessions["active_sessions"][0];
    // The ID differs from run to run, so it is taken from the answer and used again to check the
    // output of -status.
    const std::string id = listed["session_id"];
    EXPECT_FALSE(id.empty());
    EXPECT_EQ(listed, (json{{"mac_address", kMAC},
                            {"machine_name", ""},
                            {"read_bytes", 0},
                            {"session_id", id},
                            {"user_id", "kim"},
                            {"wrote_bytes", 0}}));
    // A web session is listed as active but does not count as a connection.
    EXPECT_EQ(sessions["connections"], 0);
    EXPECT_EQ(sessions["result"], true);
    EXPECT_EQ(browser.post("/getActiveConnections"),
              (json{{"active_connections", json::array()}, {"connections", 0}, {"message", "success"}, {"result", true}}));

    // Credentials checked for another component: the web session stays as it is.
    vtest::Browser component(server.webPort());
    EXPECT_EQ(component.post("/auth", {{"id", {"nobody"}}, {"pwd", {"x"}}}),
              refusal(1, "There is no user for the given ID"));
    // With no pwd field the password is empty, which /auth refuses with the same code as a wrong
    // one.
    EXPECT_EQ(component.post("/auth", {{"id", {"kim"}}}), refusal(2, "Wrong password"));
    EXPECT_EQ(component.post("/auth", {{"id", {"kim"}}, {"pwd", {"wrong-web-secret"}}}), refusal(2, "Wrong password"));
    EXPECT_EQ(component.post("/auth", {{"id", {"kim"}}, {"pwd", {"kim-web-secret"}}}), kSuccess);
    EXPECT_EQ(component.post("/isSessionAlive")["session_alive"], false);

    // A user's login is no super login.
    EXPECT_EQ(browser.post("/shutdown"), refusal("You don't have a right to do that"));
    EXPECT_EQ(browser.post("/logoff"), kSuccess);
    // webDoc::logOff itself never refuses, so this answer shows that a request without a login is
    // stopped before the route runs.
    EXPECT_EQ(browser.post("/logoff"), refusal("Login first!"));

    // The command line logs in by its address alone; a log-off ends that too.
    vtest::Browser local(server.webPort());
    // No challenge is sent, so the answer carries no instance proof and equals the plain success.
    EXPECT_EQ(local.post("/selfLogin"), kSuccess);
    EXPECT_EQ(local.post("/logoff"), kSuccess);
    // The wording matters: a session logged in without the right gets "You don't have a right to
    // do that", as above, while this one counts as not logged in at all.
    EXPECT_EQ(local.post("/shutdown"), refusal("Login first!"));

    const vesk::process::Output status = commandLine(server, "-status");
    EXPECT_EQ(status.status.code, 0) << status.out;
    EXPECT_NE(status.out.find("0 connection(s) has established\n"), std::string::npos) << status.out;
    // The list is expected to still show kim's session under the same ID, although that browser
    // has logged off.
    EXPECT_NE(status.out.find("1 session(s) has active ---\n\tkim : " + id + " (mac:" + kMAC +
                              ") (machine_name:) (read bytes:0) (wrote bytes:0)\n"),
              std::string::npos)
        << status.out;

    // Starting against a running server only reports it and exits with 0; the -stop below still
    // finds the first server.
    const vesk::process::Output start = commandLine(server, "-start");
    EXPECT_NE(start.out.find("The server has running already\n"), std::string::npos) << start.out;
    EXPECT_EQ(start.status.code, 0) << start.out;

    const vesk::process::Output stop = commandLine(server, "-stop");
    EXPECT_NE(stop.out.find("The server has been shutdown\n"), std::string::npos) << stop.out;
    EXPECT_EQ(stop.status.code, 0) << stop.out;
    const vesk::process::ExitStatus ended = server.ended();
    EXPECT_EQ(ended.code, 3) << ended.text();
    // Signal 0 beside an exit code means the process ended by itself and was not killed.
    EXPECT_EQ(ended.signal, 0);

    // No password, in clear or digested, reached the log.
    const std::string log = server.log();
    // The log is read after the server has ended, so the search covers the whole run. The three
    // secrets cover the accepted login, the refused ones and the password sent in the URL.
    for (const std::string secret : {"kim-web-secret", "wrong-web-secret", "query-web-secret"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
        EXPECT_EQ(log.find(vesk::SHA256String(secret)), std::string::npos) << secret;
    }
}

}  // namespace
}  // namespace vorn
