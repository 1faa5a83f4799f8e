#include "vornserver/files/trDeleteFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/adminTables.h"
#include "testing/realServer.h"
#include "testing/tempdir.h"
#include "testing/testpool.h"
#include "testing/wireClient.h"
#include "testing/wireLogin.h"
#include "vesk/database/xsql.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> column(const vesk::xsql::DB& db, const std::string& sql) {
    auto [rows, err] = db.Query(sql);
    EXPECT_FALSE(err) << sql << ": " << err.text();
    std::vector<std::string> out;
    while (!err && rows.Next()) out.push_back(rows.StringAt(0));
    return out;
}

// A client of the real program renames a file into another folder, asks
// whether it may delete it, deletes it into the trash, and fails to delete it
// a second time.
TEST(DeleteAndMoveOnTheServer, MoveThenDeleteIntoTheTrash) {
    vtest::RealServer server;
    server.start();
    vesk::xsql::DB db(vtest::openTestPool());
    vtest::AdminTables admin(db);
    admin.addUser(vtest::serverUser("wire-kim", "pw"));
    ASSERT_FALSE(db.Exec("delete from trash_info").err);
    ASSERT_FALSE(db.Exec("delete from data_log").err);

    const fs::path root = server.storageRoot();
    fs::create_directories(root / "docs");
    fs::create_directories(root / "other");
    vtest::writeFile(root / "docs/a.txt", "content");

    vtest::WireClient c(server.port());
    vtest::wireLoginAs(c, "wire-kim", "pw");
    vtest::WireWriter registration;
    registration.text("AA-BB").text("wire-pc");
    vtest::WireReader registered = c.call("L901", registration).reader();
    ASSERT_TRUE(registered.boolean());
    registered.text();
    const std::string sessionID = registered.text();

    vtest::WireWriter move;
    move.text("/docs/a.txt").text("/other/b.txt").text(sessionID).boolean(false).boolean(false).int64(0).text("")
        .text("").text("");
    vtest::WireReader moved = c.call("M101", move).reader();
    EXPECT_TRUE(moved.boolean());
    EXPECT_EQ(moved.text(), "success");
    EXPECT_FALSE(fs::exists(root / "docs/a.txt"));
    EXPECT_EQ(vtest::readFile(root / "other/b.txt"), "content");

    vtest::WireWriter ask;
    ask.text("/other/b.txt");
    vtest::WireReader answer = c.call("I101", ask).reader();
    EXPECT_TRUE(answer.boolean());
    EXPECT_EQ(answer.text(), "success");
    EXPECT_TRUE(answer.boolean());

    vtest::WireWriter del;
    del.text("/other/b.txt").text(sessionID).boolean(false).boolean(false).text("/.trash").text("").text("9").text("")
        .int64(0).text("");
    vtest::WireReader deleted = c.call("D101", del).reader();
    EXPECT_TRUE(deleted.boolean());
    EXPECT_EQ(deleted.text(), "success");
    EXPECT_FALSE(fs::exists(root / "other/b.txt"));
    EXPECT_EQ(vtest::readFile(root / ".trash/b.txt"), "content");
    EXPECT_EQ(column(db, "select concat(ti_path, ' ', ti_destid, ' ', fi_folderid) from trash_info"),
              (std::vector<std::string>{"b.txt 0 9"}));
    EXPECT_EQ(column(db, "select dl_type from data_log where dl_type in ('MV', 'TR') order by idx"),
              (std::vector<std::string>{"MV", "TR"}));

    vtest::WireReader again = c.call("D101", del).reader();
    EXPECT_FALSE(again.boolean());
    const std::string text = again.text();
    EXPECT_EQ(text.rfind("User[wire-kim]: Can't get an attribute information of the file '", 0), 0u) << text;
}

}  // namespace
}  // namespace vorn
