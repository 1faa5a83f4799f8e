/*
 * Checks the change log against a database table: changes go through kelmApplianceLogging, and the
 * rows left in pending_backup are compared whole. The map and the table are shared by the tests,
 * so SetUp empties both before each one. Statement failures are provoked by renaming the table
 * away and back, with the output captured meanwhile.
 */
#include "vornserver/appliance/kelmApplianceLog.h"

#include <gtest/gtest.h>

#include "testing/server.h"
#include "vesk/base/failure.h"
#include "vesk/database/mysqlx.h"
#include "vornserver/core/common.h"
#include "vornserver/core/util.h"
#include "vornserver/schema/tables.h"

namespace vorn {
namespace {

struct Pending {
    int64_t hash;
    std::string path;
    int64_t kind;
    bool operator==(const Pending&) const = default;
};

class KelmApplianceLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        vtest::serverEnv();
        ASSERT_FALSE(vesk::mysqlx::CheckExistsTable(common.db, tables::pendingBackup.name,
                                                    tables::pendingBackup.definitions)
                         .err);
        // The map has to be emptied along with the table: a leftover "/a" would make a
        // modification return early and write no row.
        ASSERT_FALSE(common.db.Exec("delete from pending_backup").err);
        kelmApplianceLoggingInit();
    }

    // Sorted by path, so that the whole-vector comparisons do not depend on the order of
    // insertion.
    static std::vector<Pending> rows() {
        auto [r, err] = common.db.Query("select hash, path, kind from pending_backup order by path");
        EXPECT_FALSE(err) << err.text();
        std::vector<Pending> out;
        while (r.Next()) out.push_back({r.Int64At(0), r.StringAt(1), r.Int64At(2)});
        return out;
    }
    // Takes the hash from the same stringHash the recorder uses, so a comparison also checks the
    // stored hash column.
    static Pending row(const std::string& path, int kind) { return {stringHash(path), path, kind}; }
};

TEST_F(KelmApplianceLogTest, SequencesOfChanges) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, int>> changes;
        bool flushBeforeLast;
        int want;
    };
    // In the first case kind 1 writes the row, then both changes of kind 2 find "/a" in the map
    // and return, leaving 1. A kind other than 2 gets past that check, so a 3 after a 1 replaces
    // the row.
    const Case cases[] = {
        {"created then written keeps created", {{"/a", 1}, {"/a", 2}, {"/a", 2}}, false, 1},
        {"written several times is one modification", {{"/a", 2}, {"/a", 2}}, false, 2},
        {"created then deleted is deleted", {{"/a", 1}, {"/a", 2}, {"/a", 3}}, false, 3},
        {"deleted then created again is created", {{"/a", 3}, {"/a", 1}}, false, 1},
        {"a write after the map was emptied replaces the row", {{"/a", 1}, {"/a", 2}}, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(common.db.Exec("delete from pending_backup").err);
        kelmApplianceLoggingInit();
        for (size_t i = 0; i < c.changes.size(); ++i) {
            // Emptying the map just before the last change leaves the row of kind 1 in place; the
            // write is then no longer skipped and turns it into 2.
            if (c.flushBeforeLast && i + 1 == c.changes.size()) kelmApplianceLoggingInit();
            kelmApplianceLogging(c.changes[i].first, c.changes[i].second);
        }
        EXPECT_EQ(rows(), (std::vector<Pending>{row("/a", c.want)}));
        // The recorder locks this non-recursive mutex itself, so the test takes it only after the
        // calls and releases it at the end of the iteration.
        std::lock_guard lock(kelmApplianceLog.loggingSync);
        EXPECT_EQ(kelmApplianceLog.logging.at("/a"), c.want);
    }
}

TEST_F(KelmApplianceLogTest, RowsOfDifferentPathsStandApart) {
    kelmApplianceLogging("/old.txt", kelmApplianceLogFileDeleted);
    kelmApplianceLogging("/new.txt", kelmApplianceLogFileCreated);
    EXPECT_EQ(rows(), (std::vector<Pending>{row("/new.txt", 1), row("/old.txt", 3)}));
}

TEST_F(KelmApplianceLogTest, AFailedStatementIsAnErrorLineAndLeavesThePathUnrecorded) {
    ASSERT_FALSE(common.db.Exec("rename table pending_backup to pending_backup_away").err);
    testing::internal::CaptureStdout();
    // The checks up to the rename back are EXPECT and not ASSERT, so that a failed one does not
    // leave the table under its other name.
    EXPECT_NO_THROW(kelmApplianceLogging("/a", kelmApplianceLogFileCreated));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("ERROR"), std::string::npos) << out;
    EXPECT_NE(out.find("Can't record the change 1 of the path '/a' for the incremental backup."), std::string::npos)
        << out;
    ASSERT_FALSE(common.db.Exec("rename table pending_backup_away to pending_backup").err);
    {
        std::lock_guard lock(kelmApplianceLog.loggingSync);
        EXPECT_EQ(kelmApplianceLog.logging.count("/a"), 0u);
    }
    // The next change of the path is written, even a mere modification.
    kelmApplianceLogging("/a", kelmApplianceLogFileModified);
    EXPECT_EQ(rows(), (std::vector<Pending>{row("/a", 2)}));
}

TEST_F(KelmApplianceLogTest, FlushKeepsTheRowsAndResetEmptiesBoth) {
    kelmApplianceLogging("/a", kelmApplianceLogFileCreated);
    kelmApplianceLogging("/b", kelmApplianceLogFileDeleted);
    kelmApplianceLoggingFlush();
    {
        std::lock_guard lock(kelmApplianceLog.loggingSync);
        EXPECT_TRUE(kelmApplianceLog.logging.empty());
    }
    EXPECT_EQ(rows(), (std::vector<Pending>{row("/a", 1), row("/b", 3)}));

    // A created file written after the flush is recorded as modified.
    kelmApplianceLogging("/a", kelmApplianceLogFileModified);
    kelmApplianceLogging("/a", kelmApplianceLogFileModified);
    EXPECT_EQ(rows(), (std::vector<Pending>{row("/a", 2), row("/b", 3)}));

    kelmApplianceResetLogging();
    EXPECT_TRUE(rows().empty());
    {
        std::lock_guard lock(kelmApplianceLog.loggingSync);
        EXPECT_TRUE(kelmApplianceLog.logging.empty());
    }
    // This writes a row only because the reset emptied the map too: with "/a" still recorded, the
    // modification would be skipped and the table stay empty.
    kelmApplianceLogging("/a", kelmApplianceLogFileModified);
    EXPECT_EQ(rows(), (std::vector<Pending>{row("/a", 2)}));
}

TEST_F(KelmApplianceLogTest, ARecordedRowIsReplacedWholeInOneStatement) {
    kelmApplianceLogging("/a", kelmApplianceLogFileCreated);
    // Spoils the path, the time and the ignore mark, so that the next change has to restore them.
    // The row is still matched by its hash, although its path is now 'x'.
    ASSERT_FALSE(common.db
                     .Exec("update pending_backup set `ignore` = 1, modified_at = '2000-01-01 00:00:00', path = 'x' "
                           "where hash = ?",
                           stringHash("/a"))
                     .err);
    // A deletion is used because a modification of the recorded "/a" would return before reaching
    // the database.
    kelmApplianceLogging("/a", kelmApplianceLogFileDeleted);
    EXPECT_EQ(rows(), (std::vector<Pending>{row("/a", 3)}));
    auto [r, err] = common.db.Query(
        "select `ignore`, modified_at > '2000-01-01 00:00:00' from pending_backup where hash = ?", stringHash("/a"));
    ASSERT_FALSE(err) << err.text();
    ASSERT_TRUE(r.Next());
    EXPECT_EQ(r.Int64At(0), 0);
    EXPECT_EQ(r.Int64At(1), 1);
}

TEST_F(KelmApplianceLogTest, FailuresNeverLeaveTheLockHeld) {
    kelmApplianceLogging("/a", kelmApplianceLogFileCreated);
    ASSERT_FALSE(common.db.Exec("rename table pending_backup to pending_backup_away").err);
    testing::internal::CaptureStdout();
    // The reset throws while it holds the lock; if unwinding did not release it, the next call
    // would hang on the mutex instead of failing.
    EXPECT_THROW(kelmApplianceResetLogging(), vesk::Failure);
    EXPECT_NO_THROW(kelmApplianceLogging("/b", kelmApplianceLogFileCreated));
    EXPECT_THROW(kelmApplianceResetLogging(), vesk::Failure);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("pending_backup"), std::string::npos) << out;
    ASSERT_FALSE(common.db.Exec("rename table pending_backup_away to pending_backup").err);

    kelmApplianceLoggingFlush();
    kelmApplianceLogging("/b", kelmApplianceLogFileCreated);
    // The row of "/a" is still there because both resets failed at their statement; "/b" comes
    // from the second attempt alone.
    EXPECT_EQ(rows(), (std::vector<Pending>{row("/a", 1), row("/b", 1)}));
    kelmApplianceResetLogging();
    EXPECT_TRUE(rows().empty());
}

}  // namespace
}  // namespace vorn
