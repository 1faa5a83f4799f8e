// The takeout workflow end to end: clients of the real program request a
// takeout, list and read it, and the approver decides, with the push server
// played by an HTTP recorder.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "testing/adminTables.h"
#include "testing/httpRecorder.h"
#include "testing/realServer.h"
#include "testing/tempdir.h"
#include "testing/testpool.h"
#include "testing/wireClient.h"
#include "testing/wireLogin.h"
#include "vesk/database/xsql.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

TEST(TakeoutOnTheServer, RequestListReadAndApprove) {
    vtest::HttpRecorder push;
    vtest::RealServer server;
    server.set("push", "server_address", "127.0.0.1");
    server.set("push", "port", std::to_string(push.port()));
    server.set("push", "domain", "WIRE");
    server.set("kelm_s", "represented_server_address", "192.0.2.1");
    server.start();
    vesk::xsql::DB db(vtest::openTestPool());
    vtest::AdminTables admin(db);
    vtest::AdminUser kim = vtest::serverUser("wire-kim", "pw");
    kim.orgID = "W1";
    admin.addUser(kim);
    vtest::AdminUser boss = vtest::serverUser("wire-boss", "pw");
    boss.orgID = "W1";
    boss.level = 32;
    admin.addUser(boss);
    admin.addLabelledFolder(1, "C1", "/Org/Sales", "Sales");
    ASSERT_FALSE(db.Exec("delete from takeout_files").err);
    const fs::path file = server.storageRoot() / "C/Org/Sales/q1/report.txt";
    fs::create_directories(file.parent_path());
    vtest::writeFile(file, "quarterly");

    vtest::WireClient requester(server.port());
    vtest::wireLoginAs(requester, "wire-kim", "pw");
    vtest::WireWriter request;
    request.text(R"({"files":[{"path":"S:\\q1\\report.txt","server_path":"/C/Org/Sales/q1/report.txt"}]})")
        .text("print")
        .text("audit")
        .boolean(true)
        .text("");
    vtest::WireReader requested = requester.call("RTD1", request).reader();
    ASSERT_TRUE(requested.boolean());
    EXPECT_EQ(requested.text(), "success");
    const std::string id = requested.text();
    EXPECT_EQ(requested.boolText(), "0");
    ASSERT_TRUE(push.waitForRequests(1));
    const vtest::HttpRequest told = push.requests().at(0);
    EXPECT_EQ(told.path, "/push");
    EXPECT_EQ(told.field("domain"), "WIRE");
    EXPECT_EQ(told.field("userId"), "wire-boss");
    const nlohmann::json message = nlohmann::json::parse(told.field("message"));
    EXPECT_EQ(message["command"], "request_takeout_documents");
    EXPECT_EQ(message["files"][0]["path"], "Sales/q1/report.txt");
    EXPECT_EQ(message["server_address"], "192.0.2.1");
    EXPECT_EQ(std::to_string(message["takeout_id"].get<int64_t>()), id);

    vtest::WireClient approver(server.port());
    vtest::wireLoginAs(approver, "wire-boss", "pw");
    vtest::WireReader listed = approver.call("RTDL").reader();
    ASSERT_TRUE(listed.boolean());
    listed.text();
    EXPECT_EQ(listed.text(), "{\"takeouts\":[{\"takeout_id\":" + id + "}]}\n");

    vtest::WireWriter decision;
    decision.int64(std::stoll(id)).boolean(true).text("granted");
    vtest::WireReader decided = approver.call("ATD1", decision).reader();
    EXPECT_TRUE(decided.boolean());
    EXPECT_EQ(decided.text(), "success");
    ASSERT_TRUE(push.waitForRequests(2));
    const vtest::HttpRequest answered = push.requests().at(1);
    EXPECT_EQ(answered.field("userId"), "wire-kim");
    EXPECT_EQ(nlohmann::json::parse(answered.field("message"))["command"], "takeout_documents_approved");

    vtest::WireWriter again = decision;
    vtest::WireReader refused = approver.call("ATD1", again).reader();
    EXPECT_FALSE(refused.boolean());
    EXPECT_EQ(refused.text(), "User[wire-boss]: Approves or rejects for only the request not yet approved or rejected");

    vtest::WireWriter ask;
    ask.int64(std::stoll(id));
    vtest::WireReader detail = requester.call("RTDI", ask).reader();
    ASSERT_TRUE(detail.boolean());
    EXPECT_EQ(detail.text(), "success");
    const nlohmann::json info = nlohmann::json::parse(detail.text());
    EXPECT_EQ(info["status"], 2);
    EXPECT_EQ(info["approval_comment"], "granted");
    EXPECT_EQ(info["files"][0]["logical_path"], "Sales/q1/report.txt");
    const std::string copy = info["files"][0]["path"];
    EXPECT_EQ(copy, file.string());

    // The archive copy was made by the server.
    auto [archived, err] = db.QueryCol("select archive_path from takeout_files");
    ASSERT_FALSE(err);
    EXPECT_EQ(vtest::readFile(archived.StringAt(0)), "quarterly");
}

}  // namespace
}  // namespace vorn
