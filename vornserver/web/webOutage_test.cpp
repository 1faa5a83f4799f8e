// The web routes of the real program through a database outage: its
// connection to the database runs through a stand-in the test cuts, so the
// shared database itself never stops.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "testing/adminTables.h"
#include "testing/cutProxy.h"
#include "testing/database.h"
#include "testing/realServer.h"
#include "testing/tempdir.h"
#include "testing/testpool.h"
#include "vesk/database/xsql.h"
#include "vornserver/web/webDocs.h"
#include "vornserver/web/web_testing.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const json kSuccess = {{"message", "success"}, {"result", true}};

// Every request that meets the outage is answered with JSON on a connection
// that was not dropped: a route's own refusal, the failure every raising
// route answers, or (for work that needs no database) the work itself.
TEST(DatabaseOutageOnTheWeb, RequestsMeetingItAreAnsweredAndTheSameBrowserGoesOnAfter) {
    vtest::CutProxy proxy{vtest::testDatabase().host, static_cast<int>(vtest::testDatabase().port)};
    vtest::RealServer server;
    server.set("database", "protocol", fmt::format("tcp(127.0.0.1:{})", proxy.port()));
    server.start();
    vesk::xsql::DB db{vtest::openTestPool()};
    vtest::AdminTables admin{db};
    admin.addUser(vtest::webUser("web-outage", "pw"));
    admin.addUser(vtest::webUser("web-outage-late", "pw"));
    vtest::secretFolderTables(db);
    fs::create_directories(server.storageRoot() / "list");
    vtest::writeFile(server.storageRoot() / "list/a.txt", "a");
    const std::string listed = (server.storageRoot() / "list").string();

    vtest::Browser browser(server.webPort());
    ASSERT_EQ(browser.post("/login", {{"id", {"web-outage"}}, {"pwd", {"pw"}}}), kSuccess);
    vtest::Browser late(server.webPort());

    proxy.cut();
    const struct {
        vtest::Browser* who;
        const char* route;
        vesk::http::Form form;
    } requests[] = {
        {&browser, "/getFiles", {{"path", {listed}}}},
        {&browser, "/getFileInfo", {{"path", {listed + "/a.txt"}}}},
        {&browser, "/createFolder", {{"path", {"/list/made"}}}},
        {&late, "/login", {{"id", {"web-outage-late"}}, {"pwd", {"pw"}}}},
    };
    for (const auto& r : requests) {
        auto answer = r.who->exchange(r.route, r.form);
        ASSERT_FALSE(answer.err) << r.route << ": " << answer.err.text();
        ASSERT_TRUE(answer.value.is_object()) << r.route << ": " << answer.value.dump();
        ASSERT_TRUE(answer.value.contains("result")) << r.route << ": " << answer.value.dump();
        if (answer.value["result"] == false) {
            EXPECT_FALSE(answer.value.value("message", "").empty()) << r.route << ": " << answer.value.dump();
        }
    }
    // A login needs the user's row: it can't succeed while the database is away.
    auto refused = late.exchange("/login", {{"id", {"web-outage-late"}}, {"pwd", {"pw"}}});
    ASSERT_FALSE(refused.err);
    EXPECT_EQ(refused.value.value("result", true), false) << refused.value.dump();

    proxy.restore();
    const json files = browser.post("/getFiles", {{"path", {listed}}});
    ASSERT_EQ(files.value("result", false), true) << files.dump();
    EXPECT_EQ(files["files"].size(), fs::exists(server.storageRoot() / "list/made") ? 2u : 1u) << files.dump();
    EXPECT_EQ(late.post("/login", {{"id", {"web-outage-late"}}, {"pwd", {"pw"}}}), kSuccess);
}

}  // namespace
}  // namespace vorn
