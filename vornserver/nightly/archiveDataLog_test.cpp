#include "vornserver/nightly/archiveDataLog.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/outputTap.h"
#include "vesk/base/clock.h"
#include "vesk/base/failure.h"
#include "vesk/database/xsql.h"
#include "vornserver/core/common.h"
#include "vornserver/state/lookups_testing.h"
#include "vornserver/state/state_testing.h"

namespace vorn {
namespace {

using vesk::localDateTime;
using vtest::sqlExec;

vesk::xsql::TimePoint at(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    return std::chrono::floor<std::chrono::seconds>(localDateTime(year, month, day, hour, minute, second));
}

TEST(MonthsBefore, CountsCalendarMonthsAndCarriesOverAsMktime) {
    struct monthCase {
        vesk::xsql::TimePoint now;
        int months;
        vesk::xsql::TimePoint expected;
    };
    const std::vector<monthCase> cases = {
        {at(2026, 8, 15, 10, 30), 6, at(2026, 2, 15, 10, 30)},
        {at(2026, 8, 31, 12), 6, at(2026, 3, 3, 12)},  // 31 February
        {at(2024, 8, 31, 12), 6, at(2024, 3, 2, 12)},  // 31 February of a leap year
        {at(2026, 8, 31, 12), 7, at(2026, 1, 31, 12)},
        {at(2026, 3, 10), 7, at(2025, 8, 10)},  // into the year before
    };
    for (const monthCase& c : cases) {
        EXPECT_EQ(monthsBefore(c.now, c.months), c.expected) << vesk::xsql::FormatTime(c.now) << " " << c.months;
    }
}

class ArchiveTest : public vtest::StateTest {
protected:
    void SetUp() override {
        StateTest::SetUp();
        sqlExec("delete from data_log");
        sqlExec("delete from data_log_archive");
    }

    // Runs the job at `now` on the clock.
    void runAt(vesk::xsql::TimePoint now) {
        vesk::ScopedClock scoped(std::make_shared<vesk::TestClock>(now));
        archiveDataLog();
    }

    // A data_log row with every column set from `idx`.
    static void logRow(int64_t idx, vesk::xsql::TimePoint when) {
        const std::string n = std::to_string(idx);
        sqlExec("insert into data_log(idx, ci_corpid, ui_userid, fi_folderid, dl_filepath, fi_destid, dl_destpath, "
                "dl_type, dl_desc, dl_regdate, dl_size, dl_ip, api_type) values(?, ?, ?, ?, ?, ?, ?, 'MV', ?, ?, ?, "
                "?, 2)",
                {idx, "C" + n, "u" + n, "F" + n, "/from/" + n, "D" + n, "/to/" + n, "desc " + n, when, idx * 10,
                 "10.0.0." + n});
    }

    // Every column of every row of a log table, one text per row, by idx.
    std::vector<std::string> table(const std::string& name) {
        return rows("select concat_ws('|', idx, ci_corpid, ui_userid, fi_folderid, dl_filepath, fi_destid, "
                    "dl_destpath, dl_type, dl_desc, dl_regdate, dl_size, dl_ip, api_type) from " +
                    name + " order by idx");
    }
    std::vector<std::string> idxs(const std::string& name) {
        return rows("select idx from " + name + " order by idx");
    }
};

TEST_F(ArchiveTest, EmptyLogDoesNothing) {
    vtest::OutputTap tap;
    runAt(at(2026, 8, 15));
    EXPECT_EQ(tap.text().find("Detected records"), std::string::npos);
    EXPECT_TRUE(idxs("data_log_archive").empty());
}

TEST_F(ArchiveTest, OldestRowYoungerThanSevenMonthsMovesNothing) {
    logRow(1, at(2026, 2, 1));  // six and a half months before the clock
    logRow(2, at(2026, 8, 1));
    vtest::OutputTap tap;
    runAt(at(2026, 8, 15));
    EXPECT_EQ(idxs("data_log"), (std::vector<std::string>{"1", "2"}));
    EXPECT_TRUE(idxs("data_log_archive").empty());
    EXPECT_EQ(tap.text().find("Detected records"), std::string::npos);
}

TEST_F(ArchiveTest, PastSevenMonthsEverythingOlderThanSixMonthsMoves) {
    const auto now = at(2026, 8, 15, 10);
    logRow(1, at(2025, 12, 1));           // past seven months: starts the archive
    logRow(2, at(2026, 2, 15, 9, 59, 59)); // just before the six-month cut-off
    logRow(3, at(2026, 2, 15, 10));        // exactly at it: stays
    logRow(4, at(2026, 7, 1));
    const std::vector<std::string> before = table("data_log");

    vtest::OutputTap tap;
    runAt(now);
    EXPECT_EQ(table("data_log_archive"), (std::vector<std::string>{before[0], before[1]}));
    EXPECT_EQ(table("data_log"), (std::vector<std::string>{before[2], before[3]}));
    const std::string out = tap.text();
    EXPECT_NE(out.find("Detected records in data_log that older than 7 months, thus we will try to archive records "
                       "older then 6 months"),
              std::string::npos);
    EXPECT_NE(out.find("Old records archived"), std::string::npos);

    // The next night the rest is younger than seven months.
    runAt(now + std::chrono::days(1));
    EXPECT_EQ(idxs("data_log"), (std::vector<std::string>{"3", "4"}));
}

TEST_F(ArchiveTest, EndOfAugustCutsOffInEarlyMarch) {
    logRow(1, at(2026, 1, 30));           // before 31 January: past seven months
    logRow(2, at(2026, 3, 3, 11, 59, 59));
    logRow(3, at(2026, 3, 3, 12));
    runAt(at(2026, 8, 31, 12));
    EXPECT_EQ(idxs("data_log_archive"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(idxs("data_log"), (std::vector<std::string>{"3"}));
}

// A row of the archive with the same idx makes the copy fail inside the
// transaction: nothing is copied, nothing deleted, and the failure is raised.
TEST_F(ArchiveTest, KeyClashInTheArchiveRollsBackAndRaises) {
    logRow(1, at(2025, 10, 1));
    logRow(2, at(2025, 11, 1));
    sqlExec("insert into data_log_archive(idx, dl_type) values(2, 'RM')");
    EXPECT_THROW(runAt(at(2026, 8, 15)), vesk::Failure);
    EXPECT_EQ(idxs("data_log"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(idxs("data_log_archive"), (std::vector<std::string>{"2"}));
}

TEST_F(ArchiveTest, FailingDeleteKeepsTheCopiesOut) {
    logRow(1, at(2025, 10, 1));
    {
        vtest::FailingStatement failing("data_log", "delete");
        EXPECT_THROW(runAt(at(2026, 8, 15)), vesk::Failure);
    }
    EXPECT_EQ(idxs("data_log"), (std::vector<std::string>{"1"}));
    EXPECT_TRUE(idxs("data_log_archive").empty());
}

}  // namespace
}  // namespace vorn
