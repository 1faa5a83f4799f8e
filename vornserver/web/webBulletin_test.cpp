// The notice board routes end to end: the real program, driven over HTTP on
// 127.0.0.1 like the administration front-end.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <thread>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/adminTables.h"
#include "testing/fakebin.h"
#include "testing/realServer.h"
#include "testing/server.h"
#include "testing/sqlRows.h"
#include "testing/tempdir.h"
#include "vornserver/core/common.h"
#include "vornserver/web/web_testing.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kIfconfig =
    "eth0: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500\n"
    "        ether 02:42:0a:00:00:09  txqueuelen 0  (Ethernet)\n";

const json kSuccess = {{"message", "success"}, {"result", true}};

json refusal(int code, const std::string& message) {
    return {{"error", code}, {"message", message}, {"result", false}};
}

int64_t count(const std::string& sql) { return vtest::sqlCount(common.db, sql); }
void exec(const std::string& sql) { vtest::sqlExec(common.db, sql); }

// The real server with the users "kim" (organisation O1) and "lee", the
// converter faked, and the notice tables empty.
class BulletinRoutes : public ::testing::Test {
protected:
    static vesk::xsql::DB envDB() {
        vtest::serverEnv();
        return common.db;
    }

    void SetUp() override {
        vtest::serverEnv();
        admin.addUser(vtest::webUser("kim", "kim-web-secret", "O1"));
        admin.addUser(vtest::webUser("lee", "lee-web-secret", "O2"));
        exec("delete from bulletinboard_file");
        exec("delete from bulletinboard_master");
        fake.program("ifconfig", kIfconfig);
        fake.program("xvfb-run", "");
        fake.hook("xvfb-run", vtest::convertToPDFHook);
        server.start();
        fs::create_directories(folder());
    }

    fs::path folder() const { return server.storageRoot() / "bb"; }

    // A browser logged in as `user`.
    std::unique_ptr<vtest::Browser> loggedIn(const std::string& user) {
        auto b = std::make_unique<vtest::Browser>(server.webPort());
        EXPECT_EQ(b->post("/login", {{"id", {user}}, {"pwd", {user + "-web-secret"}}}), kSuccess);
        return b;
    }

    vtest::AdminTables admin{envDB()};
    vtest::FakeBin fake;
    vtest::RealServer server;
};

const std::vector<std::string> kRoutes = {
    "/inquiryBulletinboard",          "/inquiryBulletinboardNext",           "/inquiryBulletinboardPrev",
    "/getBulletinboardFiles",         "/newRecordBulletinboard",             "/modifyRecordBulletinboard",
    "/removeRecordBulletinboard",     "/examAttachFileBulletinboard",        "/attachFileBulletinboard",
    "/removeAttachedFileBulletinboard", "/removeAllAttachedFileBulletinboard",
};

TEST_F(BulletinRoutes, EachRouteAnswersItsFailureAndNoneServesAStranger) {
    auto kim = loggedIn("kim");
    // Page routes before any first page of this browser.
    EXPECT_EQ(kim->post("/inquiryBulletinboardNext"), refusal(1, "Can't inquiry bulletinboard: Invalid request!"));
    EXPECT_EQ(kim->post("/inquiryBulletinboardPrev"), refusal(1, "Can't inquiry bulletinboard: Invalid request!"));
    EXPECT_EQ(kim->post("/inquiryBulletinboard", {{"active_only", {"1"}}}),
              refusal(1, "Can't inquiry bulletinboard: Invalid request!"));

    // A stored attachment whose file is gone.
    const std::string gone = (folder() / "gone.pdf").string();
    exec("insert into bulletinboard_master(id, title, created_by, target, registered_at) values(77, 't', 'kim', '', "
         "now())");
    exec("insert into bulletinboard_file(bulletinboard_id, file_id, name, path, size) values(77, 1, 'n', '" + gone +
         "', 1)");
    const std::string outside = "/etc/x.docx";
    struct Case {
        std::string route;
        vesk::http::Form form;
        json answer;
    } cases[] = {
        {"/newRecordBulletinboard",
         {{"public_type", {"1"}}, {"expire_type", {"1"}}, {"title", {"t"}}},
         refusal(1, "Can't add a new record. The expire at required if the expire type equal 1")},
        {"/modifyRecordBulletinboard",
         {{"id", {"77"}}, {"expire_type", {"1"}}, {"expire_at", {"2031-12-24"}}},
         refusal(1, "Can't modify the record of bulletinboard. Time text must be 'YYYY/MM/DD hh:mm:ss")},
        {"/removeRecordBulletinboard",
         {{"id", {"78"}}, {"auto_remove", {"1"}}},
         refusal(4, "Can't remove the record of bulletinboard. Can't find the record")},
        {"/examAttachFileBulletinboard",
         {{"path", {outside}}},
         refusal(4, "Can't examinate the attach file name for the source path '" + outside +
                        "'  which won't be comflict with the PDF file. The file does not exists")},
        {"/attachFileBulletinboard",
         {{"id", {"77"}}, {"name", {"n"}}, {"path", {(folder() / "missing.docx").string()}}},
         refusal(4, "Can't attach a file for bulletinboard. The file does not exists")},
        {"/removeAttachedFileBulletinboard",
         {{"id", {"77"}}, {"file_id", {"2"}}},
         refusal(4, "Can't remove an attached file of bulletinboard. Can't find the record")},
        {"/removeAllAttachedFileBulletinboard",
         {{"id", {"77"}}},
         refusal(6, "Can't remove all attached files of bulletinboard 77. remove " + gone +
                        ": No such file or directory")},
    };
    for (const Case& c : cases) EXPECT_EQ(kim->post(c.route, c.form), c.answer) << c.route;

    // A database failure passes the database's text on.
    std::string dbName;
    ASSERT_FALSE(common.db.QueryRow("select database()").Scan(dbName));
    exec("rename table bulletinboard_file to bulletinboard_file_away");
    const json files = kim->post("/getBulletinboardFiles", {{"id", {"77"}}});
    exec("rename table bulletinboard_file_away to bulletinboard_file");
    EXPECT_EQ(files, refusal(3, "Can't get bulletinboard files. Error 1146 (42S02): Table '" + dbName +
                                    ".bulletinboard_file' doesn't exist"));

    // Not logged in: refused before anything is read or changed.
    vtest::Browser stranger(server.webPort());
    vesk::http::Form everything = {{"id", {"77"}},     {"file_id", {"1"}},  {"count", {"5"}},
                                   {"title", {"x"}},   {"public_type", {"1"}}, {"expire_type", {"2"}},
                                   {"path", {gone}},   {"name", {"n"}}};
    for (const std::string& route : kRoutes) {
        EXPECT_EQ(stranger.post(route, everything), (json{{"message", "Login first!"}, {"result", false}})) << route;
    }
    EXPECT_EQ(count("select count(*) from bulletinboard_master"), 1);
    EXPECT_EQ(count("select count(*) from bulletinboard_file"), 1);
    EXPECT_EQ(count("select count(*) from bulletinboard_master where title = 't' and modified_at is null"), 1);
}

TEST_F(BulletinRoutes, ANoticeFromWritingToRemoval) {
    auto kim = loggedIn("kim");
    const json made = kim->post("/newRecordBulletinboard", {{"public_type", {"2"}},
                                                            {"expire_type", {"2"}},
                                                            {"title", {"Fair <2019>"}},
                                                            {"context", {"Come & see"}},
                                                            {"target", {"O1"}}});
    ASSERT_EQ(made["result"], true) << made.dump();
    const int64_t id = made["id"];
    EXPECT_EQ(made, (json{{"id", id}, {"message", "success"}, {"result", true}}));

    // The answer as written: keys sorted, the special characters escaped.
    const std::string raw = kim->rawPost("/inquiryBulletinboard", {{"count", {"10"}}, {"active_only", {"true"}}});
    EXPECT_TRUE(raw.starts_with("{\"has_more\":false,\"message\":\"success\",\"records\":[{\"active\":\"1\",")) << raw;
    EXPECT_NE(raw.find("\"title\":\"Fair \\u003c2019\\u003e\""), std::string::npos) << raw;
    EXPECT_TRUE(raw.ends_with("\"result\":true}\n")) << raw;
    const json page = json::parse(raw);
    ASSERT_EQ(page["records"].size(), 1u);
    EXPECT_EQ(page["records"][0]["created_by"], "kim");
    EXPECT_EQ(page["records"][0]["context"], "Come & see");
    // Lee, of another organisation, does not see it among the active ones.
    auto lee = loggedIn("lee");
    EXPECT_EQ(lee->post("/inquiryBulletinboard", {{"count", {"10"}}, {"active_only", {"1"}}})["records"],
              json::array());
    const json prev = kim->post("/inquiryBulletinboardPrev");
    EXPECT_EQ(prev.contains("has_more"), false) << prev.dump();
    EXPECT_EQ(prev["records"].size(), 1u);
    EXPECT_EQ(kim->post("/inquiryBulletinboardNext"),
              (json{{"has_more", false}, {"message", "success"}, {"records", json::array()}, {"result", true}}));

    // Lee changes it: he becomes its writer.
    EXPECT_EQ(lee->post("/modifyRecordBulletinboard", {{"id", {std::to_string(id)}},
                                                        {"public_type", {"1"}},
                                                        {"expire_type", {"1"}},
                                                        {"expire_at", {"2031/12/24"}},
                                                        {"title", {"Fair 2019"}},
                                                        {"target", {""}}}),
              kSuccess);
    const json changed = kim->post("/inquiryBulletinboard", {{"count", {"10"}}})["records"][0];
    EXPECT_EQ(changed["created_by"], "lee");
    EXPECT_EQ(changed["expire_at"], "2031/12/24");
    EXPECT_EQ(changed["context"], "");

    // A free name beside a taken PDF, filled by the front-end, then attached.
    vtest::writeFile(folder() / "plan.pdf", "older");
    const std::string planAsked = (folder() / "plan.docx").string();
    const json exam = kim->post("/examAttachFileBulletinboard", {{"path", {planAsked}}});
    const std::string plan = (folder() / "plan(1).docx").string();
    EXPECT_EQ(exam, (json{{"message", "success"}, {"resolved_path", plan}, {"result", true}}));
    vtest::writeFile(plan, "the plan");
    const std::string memo = (folder() / "memo.doc").string();
    vtest::writeFile(memo, "the memo");
    std::vector<int64_t> fileIDs;
    for (const auto& [name, path] : {std::pair{"Plan", plan}, {"Memo", memo}}) {
        const json attached =
            kim->post("/attachFileBulletinboard", {{"id", {std::to_string(id)}}, {"name", {name}}, {"path", {path}}});
        ASSERT_EQ(attached["result"], true) << attached.dump();
        fileIDs.push_back(attached["file_id"]);
    }
    const std::string planPDF = (folder() / "plan(1).pdf").string();
    const std::string memoPDF = (folder() / "memo.pdf").string();
    EXPECT_FALSE(fs::exists(plan));
    EXPECT_EQ(vtest::readFile(planPDF), "PDF of " + plan + "\n");
    const json files = kim->post("/getBulletinboardFiles", {{"id", {std::to_string(id)}}});
    ASSERT_EQ(files["files"].size(), 2u) << files.dump();
    std::set<std::string> paths;
    for (const json& f : files["files"]) paths.insert(f["path"].get<std::string>());
    EXPECT_EQ(paths, (std::set<std::string>{planPDF, memoPDF}));
    EXPECT_EQ(kim->post("/inquiryBulletinboard", {{"count", {"10"}}})["records"][0]["attach_files"], 2);

    EXPECT_EQ(kim->post("/removeAttachedFileBulletinboard",
                        {{"id", {std::to_string(id)}}, {"file_id", {std::to_string(fileIDs[0])}}}),
              kSuccess);
    EXPECT_FALSE(fs::exists(planPDF));
    EXPECT_EQ(kim->post("/removeAllAttachedFileBulletinboard", {{"id", {std::to_string(id)}}}), kSuccess);
    EXPECT_FALSE(fs::exists(memoPDF));
    EXPECT_EQ(vtest::readFile(folder() / "plan.pdf"), "older");

    // Withdrawn first, then removed with its rows.
    EXPECT_EQ(kim->post("/removeRecordBulletinboard", {{"id", {std::to_string(id)}}, {"auto_remove", {"1"}}}),
              kSuccess);
    EXPECT_EQ(count("select count(*) from bulletinboard_master where active = '0'"), 1);
    EXPECT_EQ(kim->post("/removeRecordBulletinboard", {{"id", {std::to_string(id)}}}), kSuccess);
    EXPECT_EQ(count("select count(*) from bulletinboard_master"), 0);
    EXPECT_EQ(count("select count(*) from bulletinboard_file"), 0);

    const std::string n = std::to_string(id);
    for (const std::string& line : {
             "The new bulltinboard record(" + n + ") has neen registered. The title is 'Fair <2019>'",
             "The bulletinboard record(" + n + ") has been updated. The title is 'Fair 2019'",
             "The new file '" + planPDF + "' has been attached to the bulletinboard record " + n + ".",
             "The new file '" + memoPDF + "' has been attached to the bulletinboard record " + n + ".",
             "Attached file '" + planPDF + "' of the bulletinboard record " + n + " has been removed",
             "All attached file of the bulletinboard record " + n + " has been removed",
             "The bulletinboard record(" + n + ") has been auto-removed.",
             "The bulletinboard record(" + n + ") has been removed with all its attaced files",
         }) {
        EXPECT_TRUE(server.waitForLog(line)) << line;
    }
}

// The page routes of one browser take turns: each continues from the page
// the one before it appended, so no notice is shown twice or skipped.
TEST(BulletinPages, OneBrowsersPageRequestsTakeTurns) {
    vtest::serverEnv();
    exec("delete from bulletinboard_file");
    exec("delete from bulletinboard_master");
    for (int id = 1; id <= 41; ++id) {
        exec("insert into bulletinboard_master(id, title, created_by, target, registered_at) values(" +
             std::to_string(id) + ", 't', 'kim', '', now())");
    }
    webSession ws;
    auto call = [&ws](void (webDoc::*route)(vesk::web::Param&, webSession&), vesk::web::Values form) {
        vesk::web::Param param;
        param.Request.Method = "POST";
        param.Request.RemoteAddr = "127.0.0.1:40000";
        param.Request.Form = std::move(form);
        (webDoc{}.*route)(param, ws);
        return json::parse(param.Writer.Body());
    };
    ASSERT_EQ(call(&webDoc::inquiryBulletinboard, {{"count", {"1"}}})["records"][0]["id"], 41);

    std::mutex sync;
    std::vector<int64_t> shown;
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t) {
        readers.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                const json page = call(&webDoc::inquiryBulletinboardNext, {});
                std::lock_guard lock(sync);
                for (const json& r : page["records"]) shown.push_back(r["id"]);
            }
        });
    }
    for (auto& r : readers) r.join();
    std::sort(shown.begin(), shown.end());
    std::vector<int64_t> expected;
    for (int64_t id = 1; id <= 40; ++id) expected.push_back(id);
    EXPECT_EQ(shown, expected);
    std::lock_guard lock(ws.bulletinSync);
    EXPECT_EQ(ws.bulletinSession.pages.size(), 41u);
}

}  // namespace
}  // namespace vorn
