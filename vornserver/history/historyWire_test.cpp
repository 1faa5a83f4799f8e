// The file and organisation histories asked of the real program over the wire,
// after a move the program itself logged.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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

}  // namespace
}  // namespace vorn
