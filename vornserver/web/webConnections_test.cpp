// The routes over the live client connections, over real HTTP against
// connection records made here.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/server.h"
#include "vornserver/core/common.h"
#include "vornserver/protocol/session.h"
#include "vornserver/web/web_testing.h"

namespace vorn {
namespace {

using nlohmann::json;

// A live client connection in the table, as its task keeps it.
struct Connection {
    session s;
    Connection(const std::string& user, const std::string& address, const std::string& mac, bool collector = false) {
        // Init runs before this constructor takes sessionsSync; the fields the routes report are
        // then filled in under that lock, since a web request may be walking the table.
        s.Init("127.0.0.1:10080", address);
        std::lock_guard lock(sessionsSync);
        s.userID = user;
        s.macAddress = mac;
        s.isCollector = collector;
    }
    ~Connection() {
        std::lock_guard lock(sessionsSync);
        // The table is keyed by the address of s, so the entry has to go before s is destroyed, or
        // a later request would follow a dangling pointer.
        sessions.erase(&s);
    }
};

// Gives each test a web service of its own and a logged-in browser, while the sessions table and
// the settings in common are shared by the whole process. Tests therefore have to leave both as
// they found them.
class WebConnections : public ::testing::Test {
protected:
    void SetUp() override {
        vtest::serverEnv();
        // Kept because a test may rewrite AllowIPs, which would otherwise carry over into the next
        // one.
        saved_ = common.VornServerInfo.WebServerInfo;
        web = std::make_unique<vtest::WebService>();
        admin = std::make_unique<vtest::Browser>(web->port());
        ASSERT_EQ(admin->post("/selfLogin")["result"], true);
    }
    void TearDown() override {
        // The service goes first, so that no route is reading the settings while they are put
        // back.
        web.reset();
        common.VornServerInfo.WebServerInfo = saved_;
    }

    json connections() { return admin->post("/getActiveConnections"); }

    // The entry of `user` in an answer of /getActiveConnections.
    static json entryOf(const json& answer, const std::string& user) {
        for (const json& e : answer["active_connections"]) {
            if (e["user_id"] == user) return e;
        }
        // Becomes a JSON null, so a missing user fails the comparison with the expected object
        // instead of throwing.
        return nullptr;
    }

    std::unique_ptr<vtest::WebService> web;
    std::unique_ptr<vtest::Browser> admin;

private:
    config::webServer saved_;
};

TEST_F(WebConnections, GroupsTheConnectionsByUser) {
    // Needs an empty table: a record left by an earlier test would fail here. No connections must
    // give an empty array, not null.
    EXPECT_EQ(connections(),
              (json{{"active_connections", json::array()}, {"connections", 0}, {"message", "success"}, {"result", true}}));

    Connection client("kim", "10.0.0.7:5001", "AA-01"), collector("kim", "10.0.0.8:5002", "AA-02", true);
    // The anonymous record has neither user nor MAC address, as a connection without a user ID
    // would appear.
    Connection other("lee", "10.0.0.9:5003", "BB-01"), anonymous("", "10.0.0.10:5004", "");
    const json answer = connections();
    EXPECT_EQ(answer["connections"], 4);
    // Four connections but three entries, because kim's client and collector share one.
    EXPECT_EQ(answer["active_connections"].size(), 3u);
    EXPECT_EQ(entryOf(answer, "kim"), (json{{"clients", {{{"ip", "10.0.0.7:5001"}, {"mac", "AA-01"}}}},
                                             {"collectors", {{{"ip", "10.0.0.8:5002"}, {"mac", "AA-02"}}}},
                                             {"user_id", "kim"}}));
    EXPECT_EQ(entryOf(answer, "lee"), (json{{"clients", {{{"ip", "10.0.0.9:5003"}, {"mac", "BB-01"}}}},
                                             {"collectors", json::array()},
                                             {"user_id", "lee"}}));
    // The empty user ID is a key like any other: the connection is listed under "" and not
    // dropped.
    EXPECT_EQ(entryOf(answer, ""), (json{{"clients", {{{"ip", "10.0.0.10:5004"}, {"mac", ""}}}},
                                          {"collectors", json::array()},
                                          {"user_id", ""}}));
    // /getActiveSessions counts the same connections.
    EXPECT_EQ(admin->post("/getActiveSessions")["connections"], 4);
}

TEST_F(WebConnections, ModeChangeSwitchesOnlyThatUsersConnections) {
    // x1 and x2 share a user and differ in kind, so the switch is shown to reach collectors as
    // well as clients; y belongs to someone else and must stay untouched.
    Connection x1("wx", "10.0.0.7:1", "M1"), x2("wx", "10.0.0.7:2", "M1", true), y("wy", "10.0.0.8:1", "M2");
    // Starts at 2 so that a refused read_only request that wrote its 1 anyway would show.
    x1.s.mountDiskType = 2;
    y.s.mountDiskType = 2;
    vtest::Browser appliance(web->port());  // no login: the allow list alone guards it

    struct Refusal {
        vesk::http::Form form;
        std::string message;
    } refusals[] = {
        {{{"mode", {"read_only"}}}, "Parameter 'user_id' required"},
        {{{"user_id", {"wx"}}, {"mode", {"Read_Only"}}}, "Parameter 'mode' must be 'read_only' or 'read_write'"},
        {{{"user_id", {"wx"}}, {"mode", {""}}}, "Parameter 'mode' must be 'read_only' or 'read_write'"},
        {{{"user_id", {"wx"}}, {"mode", {"read_only "}}}, "Parameter 'mode' must be 'read_only' or 'read_write'"},
    };
    // The cases are a missing user, then a mode in the wrong case, an empty one and one with a
    // trailing space. Whole answers are compared, so an extra field fails too.
    for (const Refusal& r : refusals) {
        EXPECT_EQ(appliance.post("/wdl_mode_change", r.form), (json{{"message", r.message}, {"result", false}}));
        EXPECT_EQ(x1.s.mountDiskType, 2);
    }

    EXPECT_EQ(appliance.post("/wdl_mode_change", {{"user_id", {"wx"}}, {"mode", {"read_only"}}}),
              (json{{"message", "success"}, {"result", true}}));
    EXPECT_EQ(x1.s.mountDiskType, 1);
    EXPECT_EQ(x2.s.mountDiskType, 1);
    EXPECT_EQ(y.s.mountDiskType, 2);
    EXPECT_EQ(appliance.post("/wdl_mode_change", {{"user_id", {"wx"}}, {"mode", {"read_write"}}})["result"], true);
    // Both records were at 1, so finding 2 proves that read_write writes its value and does not
    // merely leave the old one.
    EXPECT_EQ(x1.s.mountDiskType, 2);
    EXPECT_EQ(x2.s.mountDiskType, 2);
    EXPECT_EQ(y.s.mountDiskType, 2);
    // A user without a connection: success, nothing changed.
    EXPECT_EQ(appliance.post("/wdl_mode_change", {{"user_id", {"nobody"}}, {"mode", {"read_only"}}})["result"], true);
    EXPECT_EQ(y.s.mountDiskType, 2);

    // Outside the allow list.
    common.VornServerInfo.WebServerInfo.AllowIPs = "10.*";
    // The browser connects over loopback, which "10.*" does not cover. The running service obeys
    // the new list at once because modeChange reads it on each request.
    EXPECT_EQ(appliance.post("/wdl_mode_change", {{"user_id", {"wx"}}, {"mode", {"read_only"}}}),
              (json{{"message", "The client address not allowed accesses this web!"}, {"result", false}}));
    EXPECT_EQ(x1.s.mountDiskType, 2);
    common.VornServerInfo.WebServerInfo.AllowIPs = "127.0.0.*";
    EXPECT_EQ(appliance.post("/wdl_mode_change", {{"user_id", {"wx"}}, {"mode", {"read_only"}}})["result"], true);
    // The move from 2 to 1 shows that the loopback pattern let the request through to the table.
    EXPECT_EQ(x1.s.mountDiskType, 1);
}

}  // namespace
}  // namespace vorn
