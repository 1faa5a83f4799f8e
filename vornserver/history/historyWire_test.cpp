// The file and organisation histories asked of the real program over the wire,
// after a move the program itself logged.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "testing/adminTables.h"
#include "testing/realServer.h"
#include "testing/tempdir.h"
#include "testing/testpool.h"
#include "testing/wireClient.h"
#include "testing/wireFiles.h"
#include "testing/wireLogin.h"
#include "vesk/database/xsql.h"
#include "vesk/database/zone_testing.h"
#include "vornserver/core/timeText.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

TEST(HistoriesOnTheServer, FileHistoryAndOrganisationHistory) {
    vtest::ScopedZone zone("Asia/Seoul");  // the program's zone too
    vtest::RealServer server;
    server.start();
    vesk::xsql::DB db(vtest::openTestPool());
    vtest::AdminTables admin(db);
    vtest::AdminUser user = vtest::serverUser("wire-hist", "pw");
    user.name = "Hana";
    user.orgID = "300";
    admin.addUser(user);
    admin.addFolder(1, "Cx", "/A", 1, 2, "7");
    admin.addFolderPerm(1, "300");
    ASSERT_FALSE(db.Exec("delete from data_log").err);

    const fs::path root = server.storageRoot();
    fs::create_directories(root / "C/A");
    vtest::writeFile(root / "C/A/a.txt", "content");

    vtest::WireClient c(server.port());
    vtest::wireLoginAs(c, "wire-hist", "pw");
    const std::string sessionID = vtest::registerWireSession(c, "AA-BB", "wire-pc");

    vtest::WireWriter move;
    move.text("/C/A/a.txt")
        .text("/C/A/b.txt")
        .text(sessionID)
        .boolean(false)
        .boolean(false)
        .int64(0)
        .text("")
        .text("")
        .text("");
    ASSERT_TRUE(c.call("M101", move).reader().boolean());
    std::string movedAt;
    ASSERT_FALSE(
        db.QueryRow("select cast(dl_regdate as char) from data_log where dl_destpath = '/C/A/b.txt'").Scan(movedAt));
    // The file's earlier life, from before this program logged anything.
    ASSERT_FALSE(db.Exec("insert into data_log(ci_corpid, ui_userid, dl_filepath, dl_destpath, dl_type, dl_regdate) "
                         "values('C1', 'wire-hist', '/C/A/a.txt', '/C/A/a.txt', 'CF', '2020-03-05 10:00:00'), "
                         "('C1', 'wire-hist', '/C/A/b.txt', '/C/A/b.txt', 'FR', '2020-03-06 11:00:00')")
                     .err);

    vtest::WireWriter ask;
    ask.text("/C/A/b.txt");
    vtest::WireReader first = c.call("FH01", ask).reader();
    EXPECT_EQ(first.boolText(), "1");
    EXPECT_EQ(first.text(), "success");
    EXPECT_EQ(first.boolText(), "1");
    EXPECT_EQ(first.text(), "RENAME / MOVE");
    EXPECT_EQ(first.text(), "wire-hist");
    EXPECT_EQ(first.text(), "Hana");
    EXPECT_EQ(first.text(), "/C/A/a.txt");
    EXPECT_EQ(first.text(), timeText(movedAt));
    EXPECT_TRUE(first.atEnd());

    vtest::WireReader second = c.call("FH02").reader();
    EXPECT_EQ(second.boolText(), "1");
    EXPECT_EQ(second.text(), "success");
    EXPECT_EQ(second.boolText(), "1");
    EXPECT_EQ(second.text(), "CREATE");
    EXPECT_EQ(second.text(), "wire-hist");
    EXPECT_EQ(second.text(), "Hana");
    EXPECT_EQ(second.text(), "");
    EXPECT_EQ(second.text(), "2020-03-05 10:00:00 +0900 KST");

    vtest::WireReader end = c.call("FH02").reader();
    EXPECT_EQ(end.boolText(), "0");
    EXPECT_EQ(end.text(), "There has no more data");
    EXPECT_EQ(end.boolText(), "0");
    for (int i = 0; i < 5; ++i) EXPECT_EQ(end.text(), "");
    EXPECT_TRUE(end.atEnd());

    vtest::WireReader reader = c.call("FVH1").reader();
    EXPECT_EQ(reader.boolText(), "1");
    EXPECT_EQ(reader.text(), "success");
    EXPECT_EQ(reader.boolText(), "1");
    EXPECT_EQ(reader.text(), "wire-hist");
    EXPECT_EQ(reader.text(), "Hana");
    EXPECT_EQ(reader.text(), "2020-03-06 11:00:00 +0900 KST");
    EXPECT_EQ(reader.int32(), 1);
    EXPECT_TRUE(reader.atEnd());

    // The organisation's history: the moved file below its folder.
    vtest::WireReader org = c.call("OAHS").reader();
    EXPECT_EQ(org.boolText(), "1");
    EXPECT_EQ(org.text(), "success");
    ASSERT_EQ(org.count(), 1u);
    EXPECT_EQ(org.text(), "/b.txt");
    EXPECT_EQ(org.text(), "wire-hist");
    EXPECT_EQ(org.text(), "Hana");
    EXPECT_EQ(org.text(), timeText(movedAt));
    EXPECT_EQ(org.text(), "7");
    EXPECT_TRUE(org.atEnd());

    vtest::WireReader personal = c.call("PAHS").reader();
    EXPECT_EQ(personal.boolText(), "1");
    EXPECT_EQ(personal.text(), "success");
    ASSERT_EQ(personal.count(), 1u);
    EXPECT_EQ(personal.text(), "/C/A/b.txt");
    EXPECT_EQ(personal.text(), "wire-hist");
    EXPECT_EQ(personal.text(), "Hana");
    EXPECT_EQ(personal.text(), timeText(movedAt));
    EXPECT_TRUE(personal.atEnd());
}


// Rows as the history transactions answer them, one text per field.
struct answered {
    std::string operation, userID, relativePath;
    bool operator==(const answered&) const = default;
};

// Pages through FH01 and FH02 for `path`.
std::vector<answered> fileHistoryOf(vtest::WireClient& c, const std::string& path) {
    std::vector<answered> out;
    vtest::WireWriter ask;
    ask.text(path);
    vtest::WireReader r = c.call("FH01", ask).reader();
    for (;;) {
        const std::string result = r.boolText();
        r.text();
        r.boolText();
        answered a;
        a.operation = r.text();
        a.userID = r.text();
        r.text();
        a.relativePath = r.text();
        r.text();
        if (result != "1") return out;
        out.push_back(a);
        r = c.call("FH02").reader();
    }
}

// Who read the file of the last FH01, with how many reads.
std::vector<std::pair<std::string, int32_t>> readersOf(vtest::WireClient& c) {
    std::vector<std::pair<std::string, int32_t>> out;
    vtest::WireReader r = c.call("FVH1").reader();
    for (;;) {
        const std::string result = r.boolText();
        r.text();
        r.boolText();
        const std::string userID = r.text();
        r.text();
        r.text();
        const int32_t hits = r.int32();
        if (result != "1") return out;
        out.emplace_back(userID, hits);
        r = c.call("FVH2").reader();
    }
}

// The paths of an OAHS or PAHS answer.
std::vector<std::string> activityPaths(vtest::WireClient& c, const char* code, bool withOrg) {
    vtest::WireReader r = c.call(code).reader();
    EXPECT_EQ(r.boolText(), "1");
    EXPECT_EQ(r.text(), "success");
    std::vector<std::string> out;
    const size_t n = r.count();
    for (size_t i = 0; i < n; ++i) {
        out.push_back(r.text());
        for (int f = 0; f < (withOrg ? 4 : 3); ++f) r.text();
    }
    return out;
}

// A file that began in a secret folder: a user not let into the folder learns
// neither its old path nor who read it there, and no activity history lists
// the files inside it, not even in place of a file he may see; the user let in
// sees all of it.
TEST(HistoriesOnTheServer, SecretFoldersStayOutOfEveryHistory) {
    vtest::RealServer server;
    server.set("statistic", "max_record", "1");
    server.start();
    vesk::xsql::DB db(vtest::openTestPool());
    vtest::AdminTables admin(db);
    for (const char* id : {"hist-boss", "hist-alice"}) {
        vtest::AdminUser user = vtest::serverUser(id, "pw");
        user.orgID = "300";
        admin.addUser(user);
    }
    admin.addFolder(1, "Cx", "/Org", 1, 2, "7");
    admin.addFolderPerm(1, "300");
    vtest::secretFolderTables(db);
    const fs::path root = server.storageRoot();
    ASSERT_FALSE(db.Exec("insert into secret_folder_master(id, orgid, path) values(1, '300', ?)",
                         (root / "C/Org/SECRET_board").string())
                     .err);
    ASSERT_FALSE(db.Exec("insert into secret_folder_users(id, userid) values(1, 'hist-boss')").err);
    fs::create_directories(root / "C/Org/SECRET_board");
    fs::create_directories(root / "C/Org/pub");
    vtest::writeFile(root / "C/Org/pub/draft.doc", "draft");
    vtest::writeFile(root / "C/Org/SECRET_board/salary.xlsx", "pay");
    vtest::writeFile(root / "C/Org/SECRET_board/note.txt", "note");

    ASSERT_FALSE(db.Exec("delete from data_log").err);
    // The draft began in the secret folder, was read there and moved out; the
    // salary sheet stays in it; alice wrote a note there last, though she has
    // no place in the folder (any more).
    ASSERT_FALSE(db.Exec("insert into data_log(ci_corpid, ui_userid, dl_filepath, dl_destpath, dl_type, dl_regdate) values"
                         "('C1', 'hist-alice', '/C/Org/SECRET_board/note.txt', '/C/Org/SECRET_board/note.txt', 'CF', "
                         "now() - interval 30 minute), "
                         "('C1', 'hist-boss', '/C/Org/SECRET_board/draft.doc', '/C/Org/SECRET_board/draft.doc', 'CF', "
                         "now() - interval 4 hour), "
                         "('C1', 'hist-boss', '/C/Org/SECRET_board/draft.doc', '/C/Org/SECRET_board/draft.doc', 'FR', "
                         "now() - interval 3 hour), "
                         "('C1', 'hist-boss', '/C/Org/SECRET_board/draft.doc', '/C/Org/pub/draft.doc', 'MV', "
                         "now() - interval 2 hour), "
                         "('C1', 'hist-alice', '/C/Org/pub/draft.doc', '/C/Org/pub/draft.doc', 'CF', "
                         "now() - interval 90 minute), "
                         "('C1', 'hist-boss', '/C/Org/SECRET_board/salary.xlsx', '/C/Org/SECRET_board/salary.xlsx', "
                         "'CF', now() - interval 1 hour)")
                     .err);

    vtest::WireClient alice(server.port());
    vtest::wireLoginAs(alice, "hist-alice", "pw");
    // The move out of the folder is where the file begins for her.
    EXPECT_EQ(fileHistoryOf(alice, "/C/Org/pub/draft.doc"),
              (std::vector<answered>{{"UPDATE", "hist-alice", ""}, {"CREATE", "hist-boss", ""}}));
    EXPECT_TRUE(readersOf(alice).empty());
    EXPECT_TRUE(fileHistoryOf(alice, "/C/Org/SECRET_board/draft.doc").empty());
    // The newest changes lie in the secret folder; the one slot goes to the draft.
    EXPECT_EQ(activityPaths(alice, "OAHS", true), std::vector<std::string>{"/pub/draft.doc"});
    EXPECT_EQ(activityPaths(alice, "PAHS", false), std::vector<std::string>{"/C/Org/pub/draft.doc"});

    vtest::WireClient boss(server.port());
    vtest::wireLoginAs(boss, "hist-boss", "pw");
    EXPECT_EQ(fileHistoryOf(boss, "/C/Org/pub/draft.doc"),
              (std::vector<answered>{{"UPDATE", "hist-alice", ""},
                                     {"RENAME / MOVE", "hist-boss", "/C/Org/SECRET_board/draft.doc"},
                                     {"CREATE", "hist-boss", ""}}));
    EXPECT_EQ(readersOf(boss), (std::vector<std::pair<std::string, int32_t>>{{"hist-boss", 1}}));
    EXPECT_EQ(activityPaths(boss, "OAHS", true), std::vector<std::string>{"/SECRET_board/note.txt"});
}

}  // namespace
}  // namespace vorn
