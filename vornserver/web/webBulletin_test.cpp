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

// Given to the faked ifconfig in SetUp: a single Ethernet interface with a fixed hardware address,
// so a run does not depend on the interfaces of the machine it runs on.
constexpr const char* kIfconfig =
    "eth0: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500\n"
    "        ether 02:42:0a:00:00:09  txqueuelen 0  (Ethernet)\n";

// The whole answer of a route that returns nothing else. It is compared as a complete object, so
// one extra key in an answer fails the check; routes that also return an ID or records are
// compared in other ways.
const json kSuccess = {{"message", "success"}, {"result", true}};

// The whole failure answer: `code` is the error's Code and `message` the route's own text with the
// cause filled in, as failWith sends them. The routes add to param.Ret only after their error
// check, so no partial result stands beside it.
json refusal(int code, const std::string& message) {
    return {{"error", code}, {"message", message}, {"result", false}};
}

// Reads the same database as the server, past the routes, so a test can see what a request really
// left in the tables.
int64_t count(const std::string& sql) { return vtest::sqlCount(common.db, sql); }
void exec(const std::string& sql) { vtest::sqlExec(common.db, sql); }

// The real server with the users "kim" (organisation O1) and "lee", the
// converter faked, and the notice tables empty.
class BulletinRoutes : public ::testing::Test {
protected:
    // Member initialisers run before SetUp, and `admin` needs an open database when it is
    // constructed, so the environment is brought up here first. SetUp calls serverEnv again, so it
    // must bear repeated calls.
    static vesk::xsql::DB envDB() {
        vtest::serverEnv();
        return common.db;
    }

    // Accounts, empty tables, faked programs and the configuration are all in place before
    // server.start(), because the started program works from them. The bb folder is made last, and
    // the tests put their documents there.
    void SetUp() override {
        vtest::serverEnv();
        admin.addUser(vtest::webUser("kim", "kim-web-secret", "O1"));
        admin.addUser(vtest::webUser("lee", "lee-web-secret", "O2"));
        // The attachment rows go before the notices whose IDs they carry, so no row is left
        // pointing at a deleted notice in between.
        exec("delete from bulletinboard_file");
        exec("delete from bulletinboard_master");
        fake.program("ifconfig", kIfconfig);
        fake.program("xvfb-run", "");
        // The hook does the converter's work: it writes a PDF whose text names the document it was
        // given, which lets a test see which path was converted.
        fake.hook("xvfb-run", vtest::convertToPDFHook);
        server.set("serverside_encryption", "temp_path", (server.confDir().parent_path() / "temp").string());
        server.start();
        fs::create_directories(folder());
    }

    // On disk this is a folder below the storage root; clients name the same place /bb, as the
    // attachment list shows.
    fs::path folder() const { return server.storageRoot() / "bb"; }
    // Absolute disk path of a name relative to the storage root, the form in which the tests hand
    // paths to the routes and put them in the tables.
    std::string at(const std::string& relative) const { return (server.storageRoot() / relative).string(); }

    // Attaches `path` to the notice `id` for `b`; the attachment's ID.
    int64_t attach(vtest::Browser& b, int64_t id, const std::string& path) {
        // Each form field holds a list of values, hence the inner braces. The name is the same for
        // every attachment, so tests tell them apart by the returned ID or the path.
        const json a =
            b.post("/attachFileBulletinboard", {{"id", {std::to_string(id)}}, {"name", {"n"}}, {"path", {path}}});
        // EXPECT, not ASSERT: a fatal gtest assertion may only stand in a function returning void.
        // After a failure the caller goes on with ID 0 when the answer has no file_id.
        EXPECT_EQ(a["result"], true) << path << ": " << a.dump();
        return a.value("file_id", int64_t{0});
    }
    // A new notice written by `b`; its ID.
    static int64_t notice(vtest::Browser& b) {
        // Expire type 2 is taken without an expire_at, whereas type 1 demands one, so this is
        // about the shortest form that makes a notice.
        const json made =
            b.post("/newRecordBulletinboard", {{"public_type", {"1"}}, {"expire_type", {"2"}}, {"title", {"t"}}});
        EXPECT_EQ(made["result"], true) << made.dump();
        return made.value("id", int64_t{0});
    }

    // A browser logged in as `user`.
    std::unique_ptr<vtest::Browser> loggedIn(const std::string& user) {
        // The password is built from the user's name just as SetUp registered it, so this serves
        // "kim" and "lee" only. Each Browser is a login of its own, with its own paging state on
        // the server.
        auto b = std::make_unique<vtest::Browser>(server.webPort());
        EXPECT_EQ(b->post("/login", {{"id", {user}}, {"pwd", {user + "-web-secret"}}}), kSuccess);
        return b;
    }

    // Members are destroyed in reverse order: the server first, then the faked programs, then the
    // accounts. Keep this order, so that the server does not outlive what it runs on.
    vtest::AdminTables admin{envDB()};
    vtest::FakeBin fake;
    vtest::RealServer server;
};

// The routes tried without a login, one for each webDoc method of the notice board. A route added
// there must be added here too, or the stranger's check passes it by.
const std::vector<std::string> kRoutes = {
    "/inquiryBulletinboard",          "/inquiryBulletinboardNext",           "/inquiryBulletinboardPrev",
    "/getBulletinboardFiles",         "/newRecordBulletinboard",             "/modifyRecordBulletinboard",
    "/removeRecordBulletinboard",     "/examAttachFileBulletinboard",        "/attachFileBulletinboard",
    "/removeAttachedFileBulletinboard", "/removeAllAttachedFileBulletinboard",
};

// Three kinds of failure in turn: each route's own refusal with its exact text, a database error,
// and a browser without a login. The counts at the end cover all three.
TEST_F(BulletinRoutes, EachRouteAnswersItsFailureAndNoneServesAStranger) {
    auto kim = loggedIn("kim");
    // Page routes before any first page of this browser.
    EXPECT_EQ(kim->post("/inquiryBulletinboardNext"), refusal(1, "Can't inquiry bulletinboard: Invalid request!"));
    EXPECT_EQ(kim->post("/inquiryBulletinboardPrev"), refusal(1, "Can't inquiry bulletinboard: Invalid request!"));
    // The form has no count, so even the opening page is refused, with the same text as a step
    // taken before any opening page.
    EXPECT_EQ(kim->post("/inquiryBulletinboard", {{"active_only", {"1"}}}),
              refusal(1, "Can't inquiry bulletinboard: Invalid request!"));

    // A stored attachment whose file is gone.
    const std::string gone = (folder() / "gone.pdf").string();
    // Written straight into the tables, since the attach route would not take a file that does not
    // exist. The notice is kim's, so writerRefusal lets kim's requests through and the failures
    // come from the steps behind it.
    exec("insert into bulletinboard_master(id, title, created_by, target, registered_at) values(77, 't', 'kim', '', "
         "now())");
    // File 1 of notice 77 points at a path with nothing on disk. Asking to remove file 2 therefore
    // fails on the missing row, while removing all attachments finds this row and fails on the
    // missing file.
    exec("insert into bulletinboard_file(bulletinboard_id, file_id, name, path, size) values(77, 1, 'n', '" + gone +
         "', 1)");
    // Lies outside the storage root. The exam route refuses it with code 4 instead of answering a
    // resolved_path, so its early return for a place the user may not read is not what answers
    // here.
    const std::string outside = "/etc/x.docx";
    // Each answer is the route's prefix plus the cause. The modify case, for instance, sends
    // "2031-12-24" with dashes and gets the cause about the time text; the next test sends
    // "2031/12/24" and is served.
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
    // The database's own text names the table together with its schema, so the schema's name is
    // needed for the expected message. Scan yields an error value, which must be empty.
    ASSERT_FALSE(common.db.QueryRow("select database()").Scan(dbName));
    // With the table renamed, the next query has to fail. The name is put back straight after the
    // request and before the answer is compared, so later steps find the table again whatever came
    // back.
    exec("rename table bulletinboard_file to bulletinboard_file_away");
    const json files = kim->post("/getBulletinboardFiles", {{"id", {"77"}}});
    exec("rename table bulletinboard_file_away to bulletinboard_file");
    // 1146 is MySQL's number for a table that does not exist; the route passes it on behind its
    // own prefix with code 3.
    EXPECT_EQ(files, refusal(3, "Can't get bulletinboard files. Error 1146 (42S02): Table '" + dbName +
                                    ".bulletinboard_file' doesn't exist"));

    // Not logged in: refused before anything is read or changed.
    vtest::Browser stranger(server.webPort());
    // Holds existing IDs and a value for nearly every field the routes read, so a route that did
    // run would have something to work on, such as file 1 of notice 77. The expected answer has no
    // "error" key, unlike refusal().
    vesk::http::Form everything = {{"id", {"77"}},     {"file_id", {"1"}},  {"count", {"5"}},
                                   {"title", {"x"}},   {"public_type", {"1"}}, {"expire_type", {"2"}},
                                   {"path", {gone}},   {"name", {"n"}}};
    for (const std::string& route : kRoutes) {
        EXPECT_EQ(stranger.post(route, everything), (json{{"message", "Login first!"}, {"result", false}})) << route;
    }
    // Neither kim's failed requests nor the stranger's added or removed a row. The attachment
    // whose file was missing kept its row as well.
    EXPECT_EQ(count("select count(*) from bulletinboard_master"), 1);
    EXPECT_EQ(count("select count(*) from bulletinboard_file"), 1);
    // An unset modified_at with the old title shows that no change reached the notice, neither
    // kim's with the bad date nor the stranger's.
    EXPECT_EQ(count("select count(*) from bulletinboard_master where title = 't' and modified_at is null"), 1);
}

TEST_F(BulletinRoutes, ANoticeFromWritingToRemoval) {
    auto kim = loggedIn("kim");
    // Aimed at organisation O1, which is kim's. Lee belongs to O2, and the page he asks for below
    // depends on that difference.
    const json made = kim->post("/newRecordBulletinboard", {{"public_type", {"2"}},
                                                            {"expire_type", {"2"}},
                                                            {"title", {"Fair <2019>"}},
                                                            {"context", {"Come & see"}},
                                                            {"target", {"O1"}}});
    // Fatal, because every later step needs the ID.
    ASSERT_EQ(made["result"], true) << made.dump();
    const int64_t id = made["id"];
    EXPECT_EQ(made, (json{{"id", id}, {"message", "success"}, {"result", true}}));

    // The answer as written: keys sorted, the special characters escaped.
    const std::string raw = kim->rawPost("/inquiryBulletinboard", {{"count", {"10"}}, {"active_only", {"true"}}});
    // Checked on the raw text, since parsing would undo both the key order and the escapes. One
    // notice against a count of 10 leaves has_more false.
    EXPECT_TRUE(raw.starts_with("{\"has_more\":false,\"message\":\"success\",\"records\":[{\"active\":\"1\",")) << raw;
    EXPECT_NE(raw.find("\"title\":\"Fair \\u003c2019\\u003e\""), std::string::npos) << raw;
    EXPECT_TRUE(raw.ends_with("\"result\":true}\n")) << raw;
    const json page = json::parse(raw);
    ASSERT_EQ(page["records"].size(), 1u);
    EXPECT_EQ(page["records"][0]["created_by"], "kim");
    EXPECT_EQ(page["records"][0]["context"], "Come & see");
    // Lee, of another organisation, does not see it among the active ones.
    auto lee = loggedIn("lee");
    // An empty page is an empty array, not null: sendPage starts from json::array() and adds
    // nothing.
    EXPECT_EQ(lee->post("/inquiryBulletinboard", {{"count", {"10"}}, {"active_only", {"1"}}})["records"],
              json::array());
    // Stepping back from the first page answers that page again rather than a refusal. The answer
    // has no has_more, because this route calls sendPage with withMore false.
    const json prev = kim->post("/inquiryBulletinboardPrev");
    EXPECT_EQ(prev.contains("has_more"), false) << prev.dump();
    EXPECT_EQ(prev["records"].size(), 1u);
    // Stepping past the last page is a success with no records; only a browser that has not opened
    // a first page is refused.
    EXPECT_EQ(kim->post("/inquiryBulletinboardNext"),
              (json{{"has_more", false}, {"message", "success"}, {"records", json::array()}, {"result", true}}));

    // Its writer changes it.
    EXPECT_EQ(kim->post("/modifyRecordBulletinboard", {{"id", {std::to_string(id)}},
                                                        {"public_type", {"1"}},
                                                        {"expire_type", {"1"}},
                                                        {"expire_at", {"2031/12/24"}},
                                                        {"title", {"Fair 2019"}},
                                                        {"target", {""}}}),
              kSuccess);
    // Opens a new first page, so the record is read afresh and not from the paging done above.
    const json changed = kim->post("/inquiryBulletinboard", {{"count", {"10"}}})["records"][0];
    EXPECT_EQ(changed["created_by"], "kim");
    EXPECT_EQ(changed["expire_at"], "2031/12/24");
    // The change sent no context, and the old "Come & see" is gone: a change replaces the whole
    // notice, so a client must send every field it wants kept.
    EXPECT_EQ(changed["context"], "");

    // A free name beside a taken PDF, filled by the front-end, then attached.
    vtest::writeFile(folder() / "plan.pdf", "older");
    // No plan.docx exists; what is taken is plan.pdf, the name its conversion would write. So the
    // answer moves on to plan(1).docx, whose PDF would be plan(1).pdf.
    const std::string planAsked = (folder() / "plan.docx").string();
    const json exam = kim->post("/examAttachFileBulletinboard", {{"path", {planAsked}}});
    const std::string plan = (folder() / "plan(1).docx").string();
    EXPECT_EQ(exam, (json{{"message", "success"}, {"resolved_path", plan}, {"result", true}}));
    vtest::writeFile(plan, "the plan");
    const std::string memo = (folder() / "memo.doc").string();
    vtest::writeFile(memo, "the memo");
    std::vector<int64_t> fileIDs;
    // Attached in this order, so fileIDs[0] is Plan and fileIDs[1] is Memo.
    for (const auto& [name, path] : {std::pair{"Plan", plan}, {"Memo", memo}}) {
        const json attached =
            kim->post("/attachFileBulletinboard", {{"id", {std::to_string(id)}}, {"name", {name}}, {"path", {path}}});
        ASSERT_EQ(attached["result"], true) << attached.dump();
        fileIDs.push_back(attached["file_id"]);
    }
    const std::string planPDF = (folder() / "plan(1).pdf").string();
    const std::string memoPDF = (folder() / "memo.pdf").string();
    // Attaching consumes the source: only the PDF beside it remains.
    EXPECT_FALSE(fs::exists(plan));
    // The converter worked on a private copy of the document.
    const std::string converted = vtest::readFile(planPDF);
    // The text starts with an absolute path and ends with the document's own name, yet holds no
    // storage root, so the converter was given a file of that name somewhere else.
    EXPECT_TRUE(converted.starts_with("PDF of /") && converted.ends_with("/plan(1).docx\n")) << converted;
    EXPECT_EQ(converted.find(server.storageRoot().string()), std::string::npos) << converted;
    // The list names the files as clients do, never by the server's storage path.
    const std::string listed = kim->rawPost("/getBulletinboardFiles", {{"id", {std::to_string(id)}}});
    EXPECT_EQ(listed.find(server.storageRoot().string()), std::string::npos) << listed;
    const json files = json::parse(listed);
    ASSERT_EQ(files["files"].size(), 2u) << files.dump();
    // Collected into a set, so the check does not rest on the order in which the files are listed.
    std::set<std::string> paths;
    for (const json& f : files["files"]) paths.insert(f["path"].get<std::string>());
    EXPECT_EQ(paths, (std::set<std::string>{"/bb/plan(1).pdf", "/bb/memo.pdf"}));
    EXPECT_EQ(kim->post("/inquiryBulletinboard", {{"count", {"10"}}})["records"][0]["attach_files"], 2);

    // Takes away Plan alone, row and PDF; the route for all attachments is then left with Memo.
    EXPECT_EQ(kim->post("/removeAttachedFileBulletinboard",
                        {{"id", {std::to_string(id)}}, {"file_id", {std::to_string(fileIDs[0])}}}),
              kSuccess);
    EXPECT_FALSE(fs::exists(planPDF));
    EXPECT_EQ(kim->post("/removeAllAttachedFileBulletinboard", {{"id", {std::to_string(id)}}}), kSuccess);
    EXPECT_FALSE(fs::exists(memoPDF));
    // This PDF lay beside the attachments from the start but was not attached, so neither removal
    // may touch it.
    EXPECT_EQ(vtest::readFile(folder() / "plan.pdf"), "older");

    // Withdrawn first, then removed with its rows.
    EXPECT_EQ(kim->post("/removeRecordBulletinboard", {{"id", {std::to_string(id)}}, {"auto_remove", {"1"}}}),
              kSuccess);
    // With auto_remove set the row stays and only turns inactive; the second request, without it,
    // deletes the row.
    EXPECT_EQ(count("select count(*) from bulletinboard_master where active = '0'"), 1);
    EXPECT_EQ(kim->post("/removeRecordBulletinboard", {{"id", {std::to_string(id)}}}), kSuccess);
    EXPECT_EQ(count("select count(*) from bulletinboard_master"), 0);
    EXPECT_EQ(count("select count(*) from bulletinboard_file"), 0);

    const std::string n = std::to_string(id);
    // Compared with the log texts of webBulletin.cpp letter for letter, so a change of wording
    // there must be made here too. The title appears with its plain angle brackets, unlike in the
    // JSON answer.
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
        // Waits for the line, since the answer to a request can arrive before its log line can be
        // read.
        EXPECT_TRUE(server.waitForLog(line)) << line;
    }
}

// Only a notice's writer changes it or its attachments: another user is
// refused by every such route with nothing changed on disk or in the tables;
// the writer, and a super login, are served.
TEST_F(BulletinRoutes, OnlyTheWriterChangesANoticeOrItsAttachments) {
    auto kim = loggedIn("kim");
    auto lee = loggedIn("lee");
    const int64_t id = notice(*kim);
    const std::string n = std::to_string(id);
    vtest::writeFile(folder() / "memo.doc", "memo");
    vtest::writeFile(folder() / "plan.doc", "plan");
    // Becomes memo.pdf. Its ID serves twice: lee's refused removal and then kim's successful one
    // name the same attachment.
    const int64_t memo = attach(*kim, id, (folder() / "memo.doc").string());
    attach(*kim, id, (folder() / "plan.doc").string());
    // A real document, so lee's attach request is turned down for the notice's writer and not for
    // a missing source.
    vtest::writeFile(folder() / "lees.doc", "lee's");

    const std::string notWriter = "Only the writer of the notice may change it";
    // Apart from who sends them, the forms are complete requests on existing rows. Removal is
    // tried in both modes, since withdrawing a notice also changes it.
    struct Case {
        std::string route;
        vesk::http::Form form;
        std::string message;
    } refused[] = {
        {"/removeAttachedFileBulletinboard",
         {{"id", {n}}, {"file_id", {std::to_string(memo)}}},
         "Can't remove an attached file of bulletinboard. "},
        {"/removeAllAttachedFileBulletinboard",
         {{"id", {n}}},
         "Can't remove all attached files of bulletinboard " + n + ". "},
        {"/modifyRecordBulletinboard",
         {{"id", {n}}, {"public_type", {"1"}}, {"expire_type", {"2"}}, {"title", {"lee's now"}}},
         "Can't modify the record of bulletinboard. "},
        {"/removeRecordBulletinboard", {{"id", {n}}}, "Can't remove the record of bulletinboard. "},
        {"/removeRecordBulletinboard",
         {{"id", {n}}, {"auto_remove", {"1"}}},
         "Can't remove the record of bulletinboard. "},
        {"/attachFileBulletinboard",
         {{"id", {n}}, {"name", {"x"}}, {"path", {(folder() / "lees.doc").string()}}},
         "Can't attach a file for bulletinboard. "},
    };
    // writerRefusal runs before the change in each of these routes, so code 7 and its text come
    // back behind the route's own prefix.
    for (const Case& c : refused) EXPECT_EQ(lee->post(c.route, c.form), refusal(7, c.message + notWriter)) << c.route;
    EXPECT_TRUE(fs::exists(folder() / "memo.pdf"));
    EXPECT_TRUE(fs::exists(folder() / "plan.pdf"));
    EXPECT_TRUE(fs::exists(folder() / "lees.doc"));
    // The refusal came before any conversion: the source is still there and no PDF was written
    // beside it.
    EXPECT_FALSE(fs::exists(folder() / "lees.pdf"));
    EXPECT_EQ(count("select count(*) from bulletinboard_file where bulletinboard_id = " + n), 2);
    // One condition covers a change, a withdrawal and a deletion: each of them would make the
    // count 0.
    EXPECT_EQ(count("select count(*) from bulletinboard_master where created_by = 'kim' and title = 't' and active = "
                    "'1' and modified_at is null"),
              1);

    EXPECT_EQ(kim->post("/removeAttachedFileBulletinboard", {{"id", {n}}, {"file_id", {std::to_string(memo)}}}),
              kSuccess);
    EXPECT_FALSE(fs::exists(folder() / "memo.pdf"));
    vtest::Browser super(server.webPort());
    // Gives a super session without a user's name or password. writerRefusal lets such a session
    // pass before it looks at who wrote the notice.
    ASSERT_EQ(super.post("/selfLogin"), kSuccess);
    EXPECT_EQ(super.post("/removeAllAttachedFileBulletinboard", {{"id", {n}}}), kSuccess);
    EXPECT_FALSE(fs::exists(folder() / "plan.pdf"));
}

// A folder of an attachment's stored path turned into a link leads its
// removal nowhere: refused, whether the link points into a secret folder
// the user may not enter or to a folder of his own, and the file of the same
// name there stays; the folder put back, the attachment is removed.
TEST_F(BulletinRoutes, ALinkOnAnAttachmentsPathIsNeverFollowed) {
    vtest::secretFolderTables(common.db);
    exec("delete from secret_folder_master");
    exec("delete from secret_folder_users");
    // Both folders hold a file with the attachment's own name, so a removal that went through the
    // link would find something to delete, and the loss would show.
    for (const char* file : {"dept/SECRET_hr/report.pdf", "dept/open/report.pdf"}) {
        fs::create_directories(fs::path(at(file)).parent_path());
        vtest::writeFile(at(file), "keep me");
    }
    // The folder belongs to kim's organisation, but only lee is listed as its user, so it is
    // closed to kim.
    exec("insert into secret_folder_master(id, orgid, path) values(1, 'O1', '" + at("dept/SECRET_hr") + "')");
    exec("insert into secret_folder_users(id, userid) values(1, 'lee')");
    auto kim = loggedIn("kim");
    const int64_t id = notice(*kim);
    const std::string n = std::to_string(id);
    fs::create_directories(at("bb/docs"));
    vtest::writeFile(at("bb/docs/report.docx"), "report");
    const int64_t file = attach(*kim, id, at("bb/docs/report.docx"));
    ASSERT_TRUE(fs::exists(at("bb/docs/report.pdf")));
    // Moves the real folder aside, keeping the PDF, and frees the name for the links made below.
    fs::rename(at("bb/docs"), at("bb/docs.away"));

    // The open folder matters as much as the secret one: kim may enter it, so a refusal there can
    // only come from the link itself.
    for (const char* target : {"dept/SECRET_hr", "dept/open"}) {
        SCOPED_TRACE(target);
        // The link takes the place of a folder in the middle of the path, not of the file. The
        // path stored in the table still reads the same and now leads elsewhere.
        fs::create_directory_symlink(at(target), at("bb/docs"));
        const std::string stored = at("bb/docs/report.pdf");
        EXPECT_EQ(kim->post("/removeAttachedFileBulletinboard", {{"id", {n}}, {"file_id", {std::to_string(file)}}}),
                  refusal(6, "Can't remove an attached file of bulletinboard. Can't remove the attached file. remove " +
                                 stored + ": a folder on the path is a symbolic link"));
        // Removing all attachments must check the path just as removing one does; only the text
        // between prefix and cause differs.
        EXPECT_EQ(kim->post("/removeAllAttachedFileBulletinboard", {{"id", {n}}}),
                  refusal(6, "Can't remove all attached files of bulletinboard " + n + ". remove " + stored +
                                 ": a folder on the path is a symbolic link"));
        EXPECT_EQ(vtest::readFile(fs::path(at(target)) / "report.pdf"), "keep me");
        // Removes the link itself and not the folder it points to, so the next round can make its
        // own.
        fs::remove(at("bb/docs"));
    }
    // Four refused removals, two routes for each of two links, left the row in place, so the
    // attachment can still be removed later.
    EXPECT_EQ(count("select count(*) from bulletinboard_file where bulletinboard_id = " + n), 1);

    fs::rename(at("bb/docs.away"), at("bb/docs"));
    // The same file ID works again once the path is made of real folders, so the refusals left
    // nothing behind that blocks a later try.
    EXPECT_EQ(kim->post("/removeAttachedFileBulletinboard", {{"id", {n}}, {"file_id", {std::to_string(file)}}}),
              kSuccess);
    EXPECT_FALSE(fs::exists(at("bb/docs/report.pdf")));
}

// The page routes of one browser take turns: each continues from the page
// the one before it appended, so no notice is shown twice or skipped.
TEST(BulletinPages, OneBrowsersPageRequestsTakeTurns) {
    // No fixture and no HTTP here: the routes are called directly in this process, so the
    // environment and the empty tables are set up by hand.
    vtest::serverEnv();
    exec("delete from bulletinboard_file");
    exec("delete from bulletinboard_master");
    // One notice for the opening page and 40 for the readers, 8 threads with 5 steps each, so the
    // pages of one notice run out exactly at the last request.
    for (int id = 1; id <= 41; ++id) {
        exec("insert into bulletinboard_master(id, title, created_by, target, registered_at) values(" +
             std::to_string(id) + ", 't', 'kim', '', now())");
    }
    // One session shared by all the threads, as when one browser sends several requests at once.
    webSession ws;
    // Each call builds its own Param, so the session is the only thing the threads share inside
    // the routes.
    auto call = [&ws](void (webDoc::*route)(vesk::web::Param&, webSession&), vesk::web::Values form) {
        vesk::web::Param param;
        param.Request.Method = "POST";
        param.Request.RemoteAddr = "127.0.0.1:40000";
        param.Request.Form = std::move(form);
        (webDoc{}.*route)(param, ws);
        return json::parse(param.Writer.Body());
    };
    // The page size of 1 is given here only and holds for every later step. The highest ID comes
    // first, which leaves 40 down to 1 for the readers.
    ASSERT_EQ(call(&webDoc::inquiryBulletinboard, {{"count", {"1"}}})["records"][0]["id"], 41);

    std::mutex sync;
    std::vector<int64_t> shown;
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t) {
        readers.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                const json page = call(&webDoc::inquiryBulletinboardNext, {});
                // Guards `shown` only, and is taken after the route has returned, so the requests
                // themselves still overlap.
                std::lock_guard lock(sync);
                for (const json& r : page["records"]) shown.push_back(r["id"]);
            }
        });
    }
    for (auto& r : readers) r.join();
    // Threads may add their records in another order than the pages were served in, so only the
    // set of IDs and their number can be compared.
    std::sort(shown.begin(), shown.end());
    std::vector<int64_t> expected;
    for (int64_t id = 1; id <= 40; ++id) expected.push_back(id);
    // A notice shown twice or skipped makes the lists differ: two requests continuing from the
    // same page would yield one ID twice and leave another out.
    EXPECT_EQ(shown, expected);
    // Taken as the routes take it before touching bulletinSession. The opening page and 40 steps
    // make 41 pages kept.
    std::lock_guard lock(ws.bulletinSync);
    EXPECT_EQ(ws.bulletinSession.pages.size(), 41u);
}

}  // namespace
}  // namespace vorn
