/*
 * Checks the file-action log against a real database: the tests record actions through logOnDBEx
 * or logOnDBRows, then read back data_log or, in appliance mode, pending_backup. The fixture
 * empties both tables and sets the service path to /data before a test, and puts the changed
 * global configuration back after it. The kept rows live in one process-wide object that the
 * fixture does not reset. A test that makes the database fail must therefore drain them before it
 * ends, or the rows of later tests queue behind them instead of being written at once.
 */
#include "vornserver/protocol/logOnDB.h"

#include <gtest/gtest.h>

#include "testing/server.h"
#include "vesk/database/mysqlx.h"
#include "vornserver/appliance/kelmApplianceLog.h"
#include "vornserver/core/common.h"
#include "vornserver/schema/tables.h"

namespace vorn {
namespace {

// The fields stand in the column order of the select in rows(), which fills them by position.
// `recent` replaces the insert time, which no test can predict, so whole rows can be compared with
// the defaulted equality.
struct Row {
    std::string corp, user, folder, path, destID, dest, type, desc;
    uint64_t size;
    std::string ip;
    int64_t api;
    bool recent;
    bool operator==(const Row&) const = default;
};

class LogOnDBTest : public ::testing::Test {
protected:
    void SetUp() override {
        vtest::serverEnv();
        // Saved before the first change, because TeardDown also runs when an assertion below ends
        // SetUp early.
        saved_ = common.VornServerInfo.ServerInfo;
        common.VornServerInfo.ServerInfo.ServicePath = "/data";
        ASSERT_FALSE(common.db.Exec("delete from data_log").err);
        ASSERT_FALSE(vesk::mysqlx::CheckExistsTable(common.db, tables::pendingBackup.name,
                                                    tables::pendingBackup.definitions)
                         .err);
        ASSERT_FALSE(common.db.Exec("delete from pending_backup").err);
        kelmApplianceLoggingInit();
    }
    void TearDown() override { common.VornServerInfo.ServerInfo = saved_; }

    // Reads the log ordered by idx, so the tests can check the order of writing as well as the
    // content. The age of a row is worked out by the database, whose now() also set dl_regdate, so
    // the clock of the test process plays no part.
    static std::vector<Row> rows() {
        auto [r, err] = common.db.Query(
            "select ci_corpid, ui_userid, fi_folderid, dl_filepath, fi_destid, dl_destpath, dl_type, dl_desc, "
            "dl_size, dl_ip, api_type, abs(timestampdiff(second, dl_regdate, now())) < 60 from data_log order by idx");
        EXPECT_FALSE(err) << err.text();
        std::vector<Row> out;
        while (r.Next()) {
            out.push_back({r.StringAt(0), r.StringAt(1), r.StringAt(2), r.StringAt(3), r.StringAt(4), r.StringAt(5),
                           r.StringAt(6), r.StringAt(7), static_cast<uint64_t>(r.Int64At(8)), r.StringAt(9),
                           r.Int64At(10), r.Int64At(11) == 1});
        }
        return out;
    }
    // One move records two changes that may share a modified_at; the path as second key keeps
    // their order fixed. The kinds the tests expect are 1 for created, 2 for modified and 3 for
    // deleted.
    static std::vector<std::pair<std::string, int64_t>> pending() {
        auto [r, err] = common.db.Query("select path, kind from pending_backup order by modified_at, path");
        EXPECT_FALSE(err) << err.text();
        std::vector<std::pair<std::string, int64_t>> out;
        while (r.Next()) out.emplace_back(r.StringAt(0), r.Int64At(1));
        return out;
    }
    static void log(const std::string& folder, const std::string& dest, const std::string& type) {
        logOnDBEx("kim", "C1", "F7", "10.0.0.5:4000", folder, dest, type, 0, 0);
    }

    config::server saved_;
};

TEST_F(LogOnDBTest, OneRowColumnByColumn) {
    // The user comes before the corporation in the call but after it in the row. F7 is expected
    // twice because the insert writes the folder ID to fi_destid too.
    logOnDBEx("kim", "C1", "F7", "10.0.0.5:4000", "/data/corp/a.txt", "/data/corp/b.txt", "MV", 1234, 2);
    EXPECT_EQ(rows(), (std::vector<Row>{{"C1", "kim", "F7", "/corp/a.txt", "F7", "/corp/b.txt", "MV", "", 1234,
                                         "10.0.0.5:4000", 2, true}}));
}

TEST_F(LogOnDBTest, WhatIsSkipped) {
    struct Case {
        const char* name;
        void (*mode)(config::server&);
        std::string folder, dest;
        bool written;
    };
    auto none = [](config::server&) {};
    const Case cases[] = {
        {"edition mode", [](config::server& s) { s.KelmWendalMode = true; }, "/data/a", "/data/a", false},
        {"vault mode", [](config::server& s) { s.VaultMode = true; }, "/data/a", "/data/a", false},
        {"vault cloud mode", [](config::server& s) { s.VaultCloudMode = true; }, "/data/a", "/data/a", false},
        {"web-protection appliance", [](config::server& s) { s.WardlynApplianceMode = true; }, "/data/a", "/data/a",
         false},
        {"both paths empty", none, "", "", false},
        {"only the destination empty", none, "/data/a", "", true},
        {"ten underscores", none, "/data/x/__________", "/data/x/__________", false},
        {"nine underscores", none, "/data/x/_________", "", true},
        {"eleven underscores", none, "/data/x/___________", "", true},
        {"ten underscores and an extension", none, "/data/x/__________.tmp", "", true},
        {"ten underscores without a folder", none, "__________", "", true},
        {"ten underscores only in the destination", none, "/data/a", "/data/__________", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(common.db.Exec("delete from data_log").err);
        config::server& s = common.VornServerInfo.ServerInfo;
        // Each case runs twice, first for a row and then in appliance mode for a backup change,
        // since the skip rules are applied before the two ways part. The configuration is copied
        // here and put back before the next case, so that one mode does not leak into another.
        const config::server before = s;
        c.mode(s);
        log(c.folder, c.dest, "CF");
        EXPECT_EQ(rows().size(), c.written ? 1u : 0u);
        s.KelmApplianceMode = true;
        log(c.folder, c.dest, "CF");
        s = before;
        EXPECT_EQ(pending().empty(), !c.written);
        ASSERT_FALSE(common.db.Exec("delete from pending_backup").err);
        kelmApplianceLoggingInit();
    }
}

// With the five-character root /data, "/database/x" loses its first five characters and becomes
// "base/x", while "/dat" is shorter than the root and stays whole. "/data" itself is cut to
// nothing yet still gives a row, because the test for two empty paths looks at the paths before
// they are cut.
TEST_F(LogOnDBTest, PathsAreCutByAPlainPrefix) {
    const std::pair<std::string, std::string> cases[] = {
        {"/data/corp/a.txt", "/corp/a.txt"},
        {"/database/x", "base/x"},
        {"/other/x", "/other/x"},
        {"/data", ""},
        {"/dat", "/dat"},
    };
    for (const auto& [in, want] : cases) {
        SCOPED_TRACE(in);
        ASSERT_FALSE(common.db.Exec("delete from data_log").err);
        log(in, in, "FR");
        auto r = rows();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].path, want);
        EXPECT_EQ(r[0].dest, want);
    }
}

TEST_F(LogOnDBTest, ValuesAreFittedToTheirColumns) {
    // The root is cut before the width is applied: 606 characters become "/" and 600 letters, of
    // which 500 characters are kept, the slash and 499 letters. The four-byte character in the
    // destination is expected back as U+FFFD.
    const std::string deep = "/data/" + std::string(600, 'd');
    logOnDBEx(std::string(80, 'u'), "C1", "F7", "10.0.0.5:4000", deep, "/data/\xf0\x9f\x98\x80.txt", "CP", 1, 0);
    auto r = rows();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].user, std::string(50, 'u'));
    EXPECT_EQ(r[0].path, "/" + std::string(499, 'd'));
    EXPECT_EQ(r[0].dest, "/\xef\xbf\xbd.txt");
}

TEST_F(LogOnDBTest, RunTimeTextIsStoredAsItIs) {
    log("/data/%s%n.txt", "/data/%d", "RN");
    auto r = rows();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].path, "/%s%n.txt");
    EXPECT_EQ(r[0].dest, "/%d");
}

// The action has happened: its row waits for the database, in order with
// the rows after it, instead of ending the connection.
TEST_F(LogOnDBTest, RowsTheDatabaseRefusesAreKeptAndWrittenLaterInOrder) {
    // With the table gone the insert fails for a reason other than a bad value, so rows are kept
    // rather than dropped.
    ASSERT_FALSE(common.db.Exec("rename table data_log to data_log_away").err);
    testing::internal::CaptureStdout();
    EXPECT_NO_THROW(log("/data/a", "/data/a", "CF"));
    EXPECT_NO_THROW(logOnDBRows({{"kim", "C1", "F7", "10.0.0.5:4000", "/data/a", "/data/a", "CP", 5, 0},
                                 {"kim", "C1", "F7", "10.0.0.5:4000", "/data/b", "/data/b", "MD", 0, 0}}));
    // The first call tries its statement, fails and keeps one row. The second finds a row waiting
    // and queues its two without a statement, which is why the message below speaks of 1 row.
    EXPECT_EQ(keptFileActions(), 3u);
    EXPECT_FALSE(writeKeptFileActions());
    const std::string out = testing::internal::GetCapturedStdout();
    // The table must come back before the test ends, or the delete in the next SetUp fails.
    ASSERT_FALSE(common.db.Exec("rename table data_log_away to data_log").err);
    EXPECT_NE(out.find("Failed to write 1 rows of the file-action log; they are kept and written again."),
              std::string::npos)
        << out;
    // Rows that come while others wait queue behind them.
    log("/data/c", "/data/c", "RM");
    // The background task may write the rows first; the call then finds none left and still
    // returns true, so the result does not depend on timing.
    EXPECT_TRUE(writeKeptFileActions());
    EXPECT_EQ(keptFileActions(), 0u);
    std::vector<std::string> got;
    for (const Row& r : rows()) got.push_back(r.type + " " + r.path);
    EXPECT_EQ(got, (std::vector<std::string>{"CF /a", "CP /a", "MD /b", "RM /c"}));
}

// A row the database refuses for a value it carries would be refused at
// every try: it alone is dropped, with what it held, and the rows beside it
// are written at once instead of waiting behind it.
TEST_F(LogOnDBTest, ARowRefusedForItsValueIsDroppedAloneAndHoldsNothingBack) {
    testing::internal::CaptureStdout();
    // The API type 1 << 20 in the middle row makes the database refuse the whole statement. The
    // rows are then sent one at a time: /a is written, /b is dropped and /c is written, so nothing
    // is kept and /d goes straight to the table.
    logOnDBRows({{"kim", "C1", "F7", "10.0.0.5:4000", "/data/a", "/data/a", "CP", 5, 0},
                 {"kim", "C1", "F7", "10.0.0.5:4000", "/data/b", "/data/b", "CP", 5, 1 << 20},
                 {"kim", "C1", "F7", "10.0.0.5:4000", "/data/c", "/data/c", "FR", 7, 0}});
    log("/data/d", "/data/d", "RM");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(keptFileActions(), 0u);
    std::vector<std::string> got;
    for (const Row& r : rows()) got.push_back(r.type + " " + r.path);
    EXPECT_EQ(got, (std::vector<std::string>{"CP /a", "FR /c", "RM /d"}));
    EXPECT_NE(out.find("The file-action row is dropped (the database refused it. Error 1264"), std::string::npos)
        << out;
    EXPECT_NE(out.find("path '/b'"), std::string::npos) << out;

    // The largest count a client can report fits its column.
    logOnDBEx("kim", "C1", "F7", "10.0.0.5:4000", "/data/e", "/data/e", "CP", UINT64_MAX, 0);
    // The size is capped at the largest signed 64-bit value before the insert, so UINT64_MAX is
    // stored as INT64_MAX.
    EXPECT_EQ(rows().back().size, uint64_t{INT64_MAX});
}

TEST_F(LogOnDBTest, TheSmallApplianceRecordsChangesInsteadOfRows) {
    common.VornServerInfo.ServerInfo.KelmApplianceMode = true;
    struct Case {
        std::string type, folder, dest;
        std::vector<std::pair<std::string, int64_t>> want;
    };
    // A move or rename counts as a deletion of the source and a creation of the destination, a
    // copy only as a change of the destination. The last four types match no branch in
    // recordApplianceChange and leave no entry.
    const Case cases[] = {
        {"MV", "/data/a", "/data/b", {{"/a", 3}, {"/b", 1}}},
        {"RN", "/data/a", "/data/b", {{"/a", 3}, {"/b", 1}}},
        {"CF", "/data/f", "/data/f", {{"/f", 1}}},
        {"MD", "/data/d", "/data/d", {{"/d", 1}}},
        {"RM", "/data/r", "/data/r", {{"/r", 3}}},
        {"CP", "/data/src", "/data/copy", {{"/copy", 2}}},
        {"CP", "/data/w", "/data/w", {{"/w", 2}}},
        {"TR", "/data/t", "/data/t", {}},
        {"FR", "/data/t", "/data/t", {}},
        {"LF", "/data/t", "/data/l", {}},
        {"CX", "/data/t", "/data/t.zip", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type + " " + c.folder);
        ASSERT_FALSE(common.db.Exec("delete from pending_backup").err);
        // Run after the table is emptied, since the size check below counts on the in-memory log
        // holding this case's changes alone.
        kelmApplianceLoggingInit();
        log(c.folder, c.dest, c.type);
        EXPECT_EQ(pending(), c.want);
        // Held to the end of the iteration, so it is released before the next case calls
        // kelmApplianceLoggingInit.
        std::lock_guard lock(kelmApplianceLog.loggingSync);
        EXPECT_EQ(kelmApplianceLog.logging.size(), c.want.size());
    }
    EXPECT_TRUE(rows().empty());
}

}  // namespace
}  // namespace vorn
