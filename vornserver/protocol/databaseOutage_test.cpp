// The real program through a database outage: its connection to the database
// runs through a stand-in that the test cuts and restores, so the shared
// database itself never stops.

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "testing/adminTables.h"
#include "testing/cutProxy.h"
#include "testing/database.h"
#include "testing/realServer.h"
#include "testing/tempdir.h"
#include "testing/testpool.h"
#include "testing/wireClient.h"
#include "testing/wireFiles.h"
#include "testing/wireLogin.h"
#include "vesk/database/xsql.h"
#include "vornserver/protocol/logOnDB.h"
#include "vornserver/protocol/tr.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> actions(vesk::xsql::DB& db, const std::string& user) {
    auto [rows, err] = db.Query("select dl_type, dl_filepath, dl_size from data_log where ui_userid = ? order by idx",
                                user);
    EXPECT_FALSE(err) << err.text();
    std::vector<std::string> out;
    while (rows.Next()) out.push_back(rows.StringAt(0) + " " + rows.StringAt(1) + " " + rows.StringAt(2));
    return out;
}

bool holds(const std::vector<std::string>& rows, const std::string& row) {
    return std::find(rows.begin(), rows.end(), row) != rows.end();
}

// The real program reaching the database through a stand-in the test cuts,
// with the test's users and an empty folder /C/A.
class DatabaseOutage : public ::testing::Test {
protected:
    void SetUp() override {
        server.set("database", "protocol", fmt::format("tcp(127.0.0.1:{})", proxy.port()));
        server.start();
        for (const char* user : {"outage", "outage-late", "outage-kill"}) {
            admin.addUser(vtest::serverUser(user, "pw"));
            ASSERT_FALSE(db.Exec("delete from data_log where ui_userid = ?", std::string(user)).err);
        }
        fs::create_directories(server.storageRoot() / "C/A");
    }

    vtest::CutProxy proxy{vtest::testDatabase().host, static_cast<int>(vtest::testDatabase().port)};
    vtest::RealServer server;
    vesk::xsql::DB db{vtest::openTestPool()};
    vtest::AdminTables admin{db};
};

TEST_F(DatabaseOutage, AcknowledgedRowsArriveAfterItAndRequestsMeetingItAreAnswered) {
    vtest::WireClient c(server.port());
    vtest::wireLoginAs(c, "outage", "pw");
    vtest::WireFiles files(c, vtest::registerWireSession(c, "AA-BB", "outage-pc"));

    // A handle's counts are written at its close, not when the session ends.
    const vtest::WireOpen made{.existOnly = false};
    vtest::WireAnswer one = files.open("/C/A/one.txt", made);
    ASSERT_TRUE(one.ok) << one.text;
    const vtest::WireAnswer wrote = files.write(one.value, 0, "abc");
    ASSERT_TRUE(wrote.ok) << wrote.text;
    ASSERT_TRUE(files.close(one.value, 0, 3).ok);
    EXPECT_TRUE(holds(actions(db, "outage"), "CP /C/A/one.txt 3")) << ::testing::PrintToString(actions(db, "outage"));

    proxy.cut();
    // The open handle's close during the outage is acknowledged; its row waits.
    vtest::WireAnswer again = files.open("/C/A/one.txt", {.readonly = true});
    vtest::WireAnswer during = files.open("/C/A/two.txt", made);
    bool wroteDuring = false;
    if (during.ok) {
        wroteDuring = files.write(during.value, 0, "defg").ok && files.close(during.value, 0, 4).ok;
    } else {
        EXPECT_FALSE(during.text.empty());
    }
    if (again.ok) {
        EXPECT_TRUE(files.close(again.value, 3, 0).ok);
    }

    // A login that meets the outage is told so on a connection that stays.
    vtest::WireClient late(server.port());
    const vtest::WireLoginReply refused = vtest::wireLogin(late, {.id = "outage-late", .password = "pw"});
    EXPECT_TRUE(refused.answered);
    EXPECT_EQ(refused.result, "0");
    EXPECT_EQ(refused.resultText, raisedFailureText);
    EXPECT_TRUE(late.call("C901").reader().boolean()) << "the connection goes on";

    proxy.restore();
    std::vector<std::string> rows;
    EXPECT_TRUE(serverrun::eventually([&] {
        rows = actions(db, "outage");
        return (!during.ok || holds(rows, "CF /C/A/two.txt 0")) && (!wroteDuring || holds(rows, "CP /C/A/two.txt 4")) &&
               (!again.ok || holds(rows, "FR /C/A/one.txt 3"));
    })) << ::testing::PrintToString(rows);
    EXPECT_TRUE(wroteDuring || !during.ok);

    // The same connections serve on.
    vtest::wireLoginAs(late, "outage-late", "pw");
    vtest::WireAnswer three = files.open("/C/A/three.txt", made);
    EXPECT_TRUE(three.ok) << three.text;
    if (three.ok) {
        EXPECT_TRUE(files.close(three.value).ok);
    }
}

// A forced delete needs the shared-folder check: while the database is away
// the check can't be made, and the folder stays.
TEST_F(DatabaseOutage, AForcedDeleteOfASharedRootDuringItIsRefused) {
    const fs::path team = server.storageRoot() / "C/A/team";
    fs::create_directories(team);
    vtest::writeFile(team / "plan.txt", "plan");
    ASSERT_FALSE(db.Exec("insert into linkdir_info(fullpath) values(?)", team.string()).err);
    vtest::WireClient c(server.port());
    vtest::wireLoginAs(c, "outage", "pw");
    const std::string sessionID = vtest::registerWireSession(c, "AA-BD", "shared-pc");
    const auto forcedDelete = [&] {
        vtest::WireWriter del;
        del.text("/C/A/team").text(sessionID).boolean(true).boolean(false).text("/.trash").text("").text("").text("")
            .int64(0).text("");
        vtest::WireReader answer = c.call("D101", del).reader();
        const bool deleted = answer.boolean();
        return std::make_pair(deleted, answer.text());
    };

    proxy.cut();
    const auto [duringDeleted, duringText] = forcedDelete();
    EXPECT_FALSE(duringDeleted);
    EXPECT_NE(duringText.find("Can't check whether"), std::string::npos) << duringText;
    EXPECT_EQ(vtest::readFile(team / "plan.txt"), "plan");

    proxy.restore();
    // Once the check can be made it finds the shared root, as before.
    const auto [afterDeleted, afterText] = forcedDelete();
    EXPECT_FALSE(afterDeleted);
    EXPECT_NE(afterText.find("delete a folder 'team' but the folder is the shared folder"), std::string::npos) << afterText;
    EXPECT_EQ(vtest::readFile(team / "plan.txt"), "plan");
    ASSERT_FALSE(db.Exec("delete from linkdir_info where fullpath = ?", team.string()).err);
}

// Rows kept during an outage are on the disk as soon as their request is
// answered: a server killed then leaves them to its next start.
TEST_F(DatabaseOutage, RowsKeptByAKilledServerAreWrittenByItsNextStart) {
    vtest::writeFile(server.storageRoot() / "C/A/k.txt", "content");

    vtest::WireClient c(server.port());
    vtest::wireLoginAs(c, "outage-kill", "pw");
    vtest::WireFiles files(c, vtest::registerWireSession(c, "AA-BC", "kill-pc"));
    vtest::WireAnswer h = files.open("/C/A/k.txt", {.readonly = true});
    ASSERT_TRUE(h.ok) << h.text;
    proxy.cut();
    ASSERT_TRUE(files.close(h.value, 7, 0).ok);
    ::kill(server.pid(), SIGKILL);
    (void)server.ended();
    const fs::path spool = server.confDir() / keptFileActionsFile;
    ASSERT_TRUE(fs::exists(spool));
    EXPECT_NE(vtest::readFile(spool).find("/C/A/k.txt"), std::string::npos);
    EXPECT_TRUE(actions(db, "outage-kill").empty());

    vtest::RealServer next;
    fs::copy_file(spool, next.confDir() / keptFileActionsFile);
    next.start();
    std::vector<std::string> rows;
    EXPECT_TRUE(serverrun::eventually([&] {
        rows = actions(db, "outage-kill");
        return holds(rows, "FR /C/A/k.txt 7");
    })) << ::testing::PrintToString(rows);
    EXPECT_TRUE(serverrun::eventually([&] { return vtest::readFile(next.confDir() / keptFileActionsFile).empty(); }));
}

}  // namespace
}  // namespace vorn
