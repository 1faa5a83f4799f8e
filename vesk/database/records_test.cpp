/*
 * Checks the typed rows and the value conversions beneath them, on result sets built in memory,
 * without a database. Most row tests go through oneRow, which wraps a single row and moves onto
 * it. Tests whose outcome depends on the local zone or the current time fix these for their own
 * scope first.
 */
#include "vesk/database/records.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>

#include "vesk/database/zone_testing.h"

namespace {

using namespace vesk::xsql;
using std::chrono::seconds;

TimePoint at(int64_t s) { return TimePoint{seconds{s}}; }

// Columns without a given name are called "c0", "c1" and so on. Next has already been called on
// the returned Records, so its values can be read at once and a further Next gives false.
Records oneRow(std::vector<int> kinds, std::vector<Value> row, std::vector<std::string> names = {}) {
    auto rs = std::make_shared<ResultSet>();
    for (size_t i = 0; i < kinds.size(); ++i) rs->names.push_back(i < names.size() ? names[i] : "c" + std::to_string(i));
    rs->kinds = std::move(kinds);
    rs->rows.push_back(std::move(row));
    Records r = NewRecords(rs);
    EXPECT_TRUE(r.Next());
    return r;
}

TEST(Records, ReadsEachKindInEveryForm) {
    // POSIX zone texts count westwards, so -9 here means nine hours ahead of UTC, printed as
    // +09:00.
    vtest::ScopedZone zone("<+09>-9");
    const TimePoint t = at(1614801967);  // 2021-03-04 05:06:07 +09:00
    Records r = oneRow({colTypeNumeric, colTypeString, colTypeFloat, colTypeTime},
                       {Value(int64_t{-42}), Value("17"), Value(2.75), Value(t)});
    EXPECT_EQ(r.StringAt(0), "-42");
    EXPECT_EQ(r.IntAt(0), -42);
    EXPECT_EQ(r.FloatAt(0), -42.0);
    // A negative number is a time before 1970, here 42 seconds before it.
    EXPECT_EQ(r.TimeAt(0), at(-42));
    EXPECT_EQ(r.GetValueAt(0), Value(int64_t{-42}));

    EXPECT_EQ(r.StringAt(1), "17");
    EXPECT_EQ(r.Int64At(1), 17);
    EXPECT_EQ(r.FloatAt(1), 17.0);
    EXPECT_EQ(r.GetValueAt(1), Value("17"));

    EXPECT_EQ(r.StringAt(2), "2.75");
    EXPECT_EQ(r.IntAt(2), 2);
    EXPECT_EQ(r.TimeAt(2), at(2));
    EXPECT_EQ(r.GetValueAt(2), Value(2.75));

    EXPECT_EQ(r.StringAt(3), "2021-03-04 05:06:07 +09:00");
    EXPECT_EQ(r.IntAt(3), 1614801967);
    EXPECT_EQ(r.FloatAt(3), 1614801967.0);
    EXPECT_EQ(r.TimeAt(3), t);
    for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(r.IsValidAt(i)) << i;
}

TEST(Records, NullReadsAsZeroValuesInEveryKind) {
    Records r = oneRow({colTypeNumeric, colTypeString, colTypeFloat, colTypeTime}, {Value(), Value(), Value(), Value()});
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(r.StringAt(i), "") << i;
        EXPECT_EQ(r.IntAt(i), 0) << i;
        EXPECT_EQ(r.FloatAt(i), 0.0) << i;
        // NULL gives the fixed zero time; the current time is kept for unreadable text and missing
        // columns.
        EXPECT_EQ(r.TimeAt(i), ZeroTime) << i;
        EXPECT_FALSE(r.IsValidAt(i)) << i;
        EXPECT_TRUE(r.GetValueAt(i).IsNull()) << i;
    }
}

TEST(Records, TextThatDoesNotReadGivesZeroOrTheCurrentTime) {
    // With the clock fixed, the fallback to the current time can be compared exactly.
    auto clock = std::make_shared<vesk::TestClock>(vesk::localDateTime(2022, 5, 6, 7, 8, 9));
    vesk::ScopedClock scoped(clock);
    Records r = oneRow({colTypeString, colTypeString}, {Value("12abc"), Value("2021-03-04 05:06:07 +09:00")});
    EXPECT_EQ(r.IntAt(0), 0);
    EXPECT_EQ(r.FloatAt(0), 0.0);
    // Now() drops the fraction of a second, so the expected value is floored as well.
    EXPECT_EQ(r.TimeAt(0), std::chrono::floor<seconds>(clock->now()));
    EXPECT_EQ(r.TimeAt(1), at(1614801967));
}

TEST(Records, UnknownNamesAndPositionsReadAsNothing) {
    auto clock = std::make_shared<vesk::TestClock>(vesk::localDateTime(2022, 5, 6, 7, 8, 9));
    vesk::ScopedClock scoped(clock);
    Records r = oneRow({colTypeNumeric}, {Value(int64_t{1})}, {"id"});
    EXPECT_EQ(r.Int("id"), 1);
    EXPECT_EQ(r.String("missing"), "");
    EXPECT_EQ(r.Int("missing"), 0);
    EXPECT_FALSE(r.IsValid("missing"));
    EXPECT_EQ(r.Time("missing"), std::chrono::floor<seconds>(clock->now()));
    EXPECT_EQ(r.StringAt(5), "");
    EXPECT_FALSE(r.Next());
}

TEST(Records, LaterDuplicateNameWinsAndEmptyRecordsHaveNoRows) {
    Records r = oneRow({colTypeNumeric, colTypeNumeric}, {Value(int64_t{1}), Value(int64_t{2})}, {"n", "n"});
    // Both columns write the same map entry and the second write stays, so "n" leads to position
    // 1.
    EXPECT_EQ(r.Int("n"), 2);
    Records empty;
    EXPECT_FALSE(empty.Next());
    EXPECT_EQ(empty.Columns(), 0u);
    EXPECT_FALSE(NewRecords(nullptr).Next());
}

TEST(Records, AddColumnIgnoresUnknownKinds) {
    Records r;
    // 0 and 5 lie just outside the accepted range of 1 to 4.
    r.addColumn(0);
    r.addColumn(5);
    r.addColumn(colTypeFloat);
    EXPECT_EQ(r.Columns(), 1u);
}

TEST(Records, FloatTextIsShortestWithoutExponent) {
    Records r = oneRow({colTypeFloat, colTypeFloat, colTypeFloat}, {Value(0.1), Value(1e21), Value(-3.0)});
    EXPECT_EQ(r.StringAt(0), "0.1");
    // The fixed format writes out the 21 zeros, and a whole number gets no ".0", as -3 shows.
    EXPECT_EQ(r.StringAt(1), "1000000000000000000000");
    EXPECT_EQ(r.StringAt(2), "-3");
}

TEST(Values, ParseInt64FollowsTheStrictRules) {
    struct Case {
        const char* text;
        std::optional<int64_t> want;
    } cases[] = {
        {"+5", 5},
        {"-1", -1},
        {"0", 0},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"5.0", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"+-5", std::nullopt},
        {"0x10", std::nullopt},
    };
    // The two ends of the range are the delicate cases: 9223372036854775808 fits only with a minus
    // sign. Spaces, a second sign, a fraction or a hex prefix refuse the whole text.
    for (const Case& c : cases) EXPECT_EQ(ParseInt64(c.text), c.want) << c.text;
}

TEST(Values, TimesBefore1970AndTheZeroTimeDoNotOverflow) {
    vtest::ScopedZone zone("<+09>-9");
    const TimePoint old = FromCivil(Civil{1901, 2, 3, 4, 5, 6}, false);
    EXPECT_EQ(FormatTime(old), "1901-02-03 04:05:06 +09:00");
    EXPECT_LT(old.time_since_epoch().count(), 0);
    const Civil back = ToCivil(old, false);
    EXPECT_EQ(back.year, 1901);
    EXPECT_EQ(back.second, 6u);

    // The all-zero date and ZeroTime stand for each other in both directions, so reading ZeroTime
    // back gives year 0 and not year 1.
    EXPECT_EQ(FromCivil(Civil{}, false), ZeroTime);
    EXPECT_EQ(ToCivil(ZeroTime, false).year, 0);
    EXPECT_EQ(ZeroTime.time_since_epoch().count(), -62135596800);
    // ZeroTime is midnight UTC on 1 January of year 1, which is also 09:00 that day at +09:00.
    EXPECT_EQ(FromCivil(Civil{1, 1, 1, 0, 0, 0}, true), ZeroTime);
    EXPECT_EQ(ParseTime("0001-01-01 09:00:00 +09:00"), ZeroTime);
}

TEST(Values, ParseTimeReadsOnlyTheLayout) {
    // These three texts name one instant: 05:06:07 less nine hours and 15:06:07 plus five hours
    // are both 20:06:07 UTC.
    EXPECT_EQ(ParseTime("2021-03-04 05:06:07 +09:00"), at(1614801967));
    EXPECT_EQ(ParseTime("2021-03-03 20:06:07 +00:00"), at(1614801967));
    EXPECT_EQ(ParseTime("2021-03-03 15:06:07 -05:00"), at(1614801967));
    // In turn: no offset, a day February lacks, a "T" for the space, hour 24, and no text.
    for (const char* bad : {"2021-03-04 05:06:07", "2021-02-30 05:06:07 +09:00", "2021-03-04T05:06:07 +09:00",
                            "2021-03-04 24:06:07 +09:00", ""}) {
        EXPECT_FALSE(ParseTime(bad)) << bad;
    }
}

TEST(Values, NullTimeScansOnlyTimes) {
    NullTime t;
    t.Scan(Value(at(5)));
    EXPECT_TRUE(t.Valid);
    EXPECT_EQ(t.Time, at(5));
    EXPECT_EQ(t.Value(), Value(at(5)));
    // Even text that looks like a date is not parsed, and it must also wipe the time from the scan
    // before.
    t.Scan(Value("2021-03-04"));
    EXPECT_FALSE(t.Valid);
    EXPECT_EQ(t.Time, ZeroTime);
    EXPECT_TRUE(t.Value().IsNull());
}

}  // namespace
