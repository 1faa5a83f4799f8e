/*
 * Tests the recording and timed removal of banned files against the server's database and a folder
 * beneath the storage root. Each case starts with the record and action-log tables emptied and a
 * rule set whose grace period is 10 seconds. Rows come from the rule set itself or are inserted
 * with a creation time in the past, so that nothing has to age while a case runs. The outcome is
 * read back from the disk, the record table and the action log. The last case runs the remover
 * task on its own thread and steps it with a test clock.
 */
#include "vornserver/protection/noentry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "testing/server.h"
#include "testing/tempdir.h"
#include "vesk/base/clock.h"
#include "vesk/base/failure.h"
#include "vornserver/core/common.h"
#include "vornserver/core/util.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

class NoEntryTest : public ::testing::Test {
protected:
    void SetUp() override {
        vtest::serverEnv();
        root = common.VornServerInfo.ServerInfo.ServicePath;
        dir = root + "/ne";
        fs::remove_all(dir);
        fs::create_directories(dir);
        ASSERT_FALSE(common.db.Exec("delete from no_entry_file").err);
        ASSERT_FALSE(common.db.Exec("delete from data_log").err);
        // Expiry is a strict comparison: a row aged 11 seconds goes at the next pass, one aged
        // exactly 10 stays.
        rules = newNoEntry(10);
        rules->addTarget("exe", true);
    }

    // A row aged `seconds`.
    static void record(const std::string& path, int seconds, const std::string& user = "kim") {
        // Inserted directly because addNoEntryFile always stamps now(). The age is measured by the
        // database's own clock, as in the remover's query, so a vesk::TestClock has no influence
        // on it.
        ASSERT_FALSE(common.db
                         .Exec("insert into no_entry_file(hash, user_id, path, created_at) "
                               "values(?, ?, ?, now() - interval ? second)",
                               static_cast<int64_t>(stringHash(path)), user, path, seconds)
                         .err);
    }
    // Gives "path user" for each row, sorted by path. The hash is checked along the way because it
    // is the key by which rows are looked up and deleted.
    static std::vector<std::string> recorded() {
        auto [rows, err] = common.db.Query("select path, user_id, hash from no_entry_file order by path");
        EXPECT_FALSE(err) << err.text();
        std::vector<std::string> out;
        while (rows.Next()) {
            EXPECT_EQ(rows.Int64At(2), static_cast<int64_t>(stringHash(rows.StringAt(0))));
            out.push_back(rows.StringAt(0) + " " + rows.StringAt(1));
        }
        return out;
    }
    // (user, path, type) of the data_log rows, paths relative to the storage root.
    static std::vector<std::string> actions() {
        auto [rows, err] = common.db.Query(
            "select ui_userid, ci_corpid, fi_folderid, dl_filepath, dl_destpath, dl_type, dl_size, dl_ip, api_type "
            "from data_log order by dl_filepath");
        EXPECT_FALSE(err) << err.text();
        std::vector<std::string> out;
        while (rows.Next()) {
            // corporation "0", folder "0", size 0, no client address, API type 0
            EXPECT_EQ((std::vector<std::string>{rows.StringAt(1), rows.StringAt(2), rows.StringAt(6), rows.StringAt(7),
                                                rows.StringAt(8)}),
                      (std::vector<std::string>{"0", "0", "0", "", "0"}));
            // The remover passes the recorded path as both source and destination of the action.
            EXPECT_EQ(rows.StringAt(3), rows.StringAt(4));
            out.push_back(rows.StringAt(0) + " " + rows.StringAt(3) + " " + rows.StringAt(5));
        }
        return out;
    }

    std::string root, dir;
    std::shared_ptr<noentry> rules;
};

TEST_F(NoEntryTest, TheFirstRecordStands) {
    // The file is not created on disk and its extension is not judged here: recording touches only
    // the table.
    const std::string file = dir + "/Setup.EXE";
    rules->addNoEntryFile("kim", file);
    // Ages the row so that a second record overwriting created_at would show as an age near 0
    // instead of at least 100.
    ASSERT_FALSE(common.db.Exec("update no_entry_file set created_at = now() - interval 100 second").err);
    rules->addNoEntryFile("lee", file);
    EXPECT_EQ(recorded(), (std::vector<std::string>{file + " kim"}));
    auto [age, err] = common.db.QueryCol("select timestampdiff(second, created_at, now()) from no_entry_file");
    ASSERT_FALSE(err);
    EXPECT_GE(age.Int64At(0), 100);

    // "Ab" and "BA" share a hash: the second path is not recorded.
    const std::string twin = dir + "/BA.exe";
    rules->addNoEntryFile("kim", dir + "/Ab.exe");
    // Guards the premise of the check below: with different hashes the twin would rightly get a
    // row of its own.
    ASSERT_EQ(stringHash(dir + "/Ab.exe"), stringHash(twin));
    rules->addNoEntryFile("lee", twin);
    EXPECT_EQ(recorded(), (std::vector<std::string>{dir + "/Ab.exe kim", file + " kim"}));
}

TEST_F(NoEntryTest, APassRemovesWhatHasExpired) {
    const std::string outside = vtest::serverEnv().revisionPath + "/outside.exe";
    vtest::writeFile(outside, "x");
    for (const char* name : {"old.exe", "new.exe", "target.txt", "renamed.txt"}) vtest::writeFile(dir + "/" + name, "x");
    fs::create_directories(dir + "/empty.exe");
    fs::create_directories(dir + "/full.exe/in");
    fs::create_symlink(dir + "/target.txt", dir + "/link.exe");
    fs::create_symlink(outside, dir + "/away.exe");

    // One second past the grace period, against five seconds inside it for the next row, which
    // leaves room for the time the case itself takes.
    record(dir + "/old.exe", 11);
    record(dir + "/new.exe", 5);           // within the grace period
    record(dir + "/renamed.exe", 100);      // renamed to .txt since
    record(dir + "/link.exe", 100, "lee");  // a link: removed as a link
    record(dir + "/away.exe", 100);         // leads out of the storage root: left
    record(outside, 100);                   // outside the storage root: left
    record(dir + "/empty.exe", 100);
    record(dir + "/full.exe", 100);  // a folder with something in it stays

    rules->removeExpiredFiles();

    EXPECT_FALSE(fs::exists(dir + "/old.exe"));
    EXPECT_TRUE(fs::exists(dir + "/new.exe"));
    EXPECT_TRUE(fs::exists(dir + "/renamed.txt"));
    // symlink_status looks at the link itself; following it would also report "gone" for a link
    // left behind with its target deleted.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/link.exe")));
    EXPECT_TRUE(fs::exists(dir + "/target.txt"));
    EXPECT_TRUE(fs::is_symlink(dir + "/away.exe"));
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_FALSE(fs::exists(dir + "/empty.exe"));
    // unlinkat with AT_REMOVEDIR fails on a folder that is not empty, so the content survives.
    EXPECT_TRUE(fs::exists(dir + "/full.exe/in"));

    // Seven of the eight rows are dropped, the two refused paths included; only the one within its
    // grace period waits for a later pass.
    EXPECT_EQ(recorded(), (std::vector<std::string>{dir + "/new.exe kim"}));
    // "RM" is logged for full.exe, which is still there, and for renamed.exe, which was already
    // gone, since removeEntry reports no error for either. The two paths refused for leading out
    // of the root get a warning and no action.
    EXPECT_EQ(actions(), (std::vector<std::string>{"kim /ne/empty.exe RM", "kim /ne/full.exe RM",
                                                   "lee /ne/link.exe RM", "kim /ne/old.exe RM",
                                                   "kim /ne/renamed.exe RM"}));
}

TEST_F(NoEntryTest, AFailingDatabaseEndsOnlyThePass) {
    auto clock = std::make_shared<vesk::TestClock>(vesk::localDateTime(2026, 3, 1, 9));
    vesk::ScopedClock useClock(clock);
    vtest::writeFile(dir + "/old.exe", "x");
    record(dir + "/old.exe", 100);
    const vesk::xsql::DB saved = common.db;
    // With a default-made handle the query fails, and checkErr raises that as vesk::Failure.
    common.db = vesk::xsql::DB();
    EXPECT_THROW(rules->removeExpiredFiles(), vesk::Failure);

    std::jthread remover([this](std::stop_token stop) { rules->doExecute(stop); });
    // Also makes it safe to put the handle back: the remover is asleep and not reading common.db
    // while it is assigned.
    ASSERT_TRUE(clock->waitForSleepCalls(1));  // the first pass failed; the loop waits
    EXPECT_TRUE(fs::exists(dir + "/old.exe"));
    common.db = saved;
    // One second short of noEntryPassSeconds, so the second pass must not have begun.
    clock->advance(std::chrono::seconds(59));
    EXPECT_TRUE(fs::exists(dir + "/old.exe"));
    clock->advance(std::chrono::seconds(1));
    // The second sleep starts only after the second pass has ended, so the disk and the table can
    // be checked without a race.
    ASSERT_TRUE(clock->waitForSleepCalls(2));
    EXPECT_FALSE(fs::exists(dir + "/old.exe"));
    EXPECT_TRUE(recorded().empty());
    // The stop request wakes the sleep, whose false result ends the loop; without it the join
    // would wait on a clock nobody advances.
    remover.request_stop();
    remover.join();
    EXPECT_EQ(clock->sleepers(), 0);
}

}  // namespace
}  // namespace vorn
