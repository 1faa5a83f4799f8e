/*
 * Runs each conversion under several time zones, set for one table row at a time, and compares the
 * whole text. The rows cover trailing zeros of a fraction, daylight saving, negative and half-hour
 * offsets, and malformed database texts that yield an empty string.
 */
#include "vornserver/core/timeText.h"

#include <gtest/gtest.h>

#include "vesk/database/zone_testing.h"

namespace vorn {
namespace {

using vesk::xsql::TimePoint;

TEST(TimeText, DatabaseTextsUnderSeveralZones) {
    // The last rows fail at different steps: "2019-07-01" is shorter than 19 characters, while
    // "not a date and a time" has 21 and is refused by strptime.
    struct Case {
        const char* tz;
        const char* db;
        const char* text;
    } cases[] = {
        {"UTC", "2019-07-01 09:30:00", "2019-07-01 09:30:00 +0000 UTC"},
        {"UTC", "2019-07-01 09:30:00.250000", "2019-07-01 09:30:00.25 +0000 UTC"},
        {"UTC", "2019-07-01 09:30:00.000000", "2019-07-01 09:30:00 +0000 UTC"},
        {"Asia/Seoul", "2019-07-01 09:30:00", "2019-07-01 09:30:00 +0900 KST"},
        {"America/New_York", "2020-01-15 08:00:00", "2020-01-15 08:00:00 -0500 EST"},
        {"America/New_York", "2020-07-15 08:00:00", "2020-07-15 08:00:00 -0400 EDT"},
        {"Asia/Kolkata", "2020-03-05 14:07:09", "2020-03-05 14:07:09 +0530 IST"},
        {"UTC", "", ""},
        {"UTC", "2019-07-01", ""},
        {"UTC", "not a date and a time", ""},
    };
    for (const Case& c : cases) {
        vtest::ScopedZone zone(c.tz);
        EXPECT_EQ(timeText(std::string(c.db)), c.text) << c.tz << " " << c.db;
    }
}

TEST(TimeText, PointsInTimeInTheLocalZone) {
    const TimePoint at{std::chrono::seconds{1583384829}};  // 2020-03-05 05:07:09 UTC
    struct Case {
        const char* tz;
        const char* text;
    } cases[] = {
        {"UTC", "2020-03-05 05:07:09 +0000 UTC"},
        {"Asia/Seoul", "2020-03-05 14:07:09 +0900 KST"},
        {"America/New_York", "2020-03-05 00:07:09 -0500 EST"},
    };
    for (const Case& c : cases) {
        vtest::ScopedZone zone(c.tz);
        EXPECT_EQ(timeText(at), c.text) << c.tz;
    }
    // The hour that a clock turned back shows twice; each point keeps its own offset.
    vtest::ScopedZone zone("America/New_York");
    // This is 15 minutes before New York's clocks go back at 06:00 UTC; an hour later the wall
    // time reads 01:45 again, so only the offset and abbreviation tell the two apart.
    const TimePoint firstPass{std::chrono::seconds{1604209500}};  // 2020-11-01 05:45:00 UTC
    EXPECT_EQ(timeText(firstPass), "2020-11-01 01:45:00 -0400 EDT");
    EXPECT_EQ(timeText(firstPass + std::chrono::hours(1)), "2020-11-01 01:45:00 -0500 EST");
}

TEST(TimeText, AMomentInSecondsAndNanoseconds) {
    struct Case {
        const char* tz;
        long nanos;
        const char* text;
    } cases[] = {
        {"UTC", 0, "2021-03-04 01:20:30 +0000 UTC"},
        {"UTC", 500000000, "2021-03-04 01:20:30.5 +0000 UTC"},
        {"UTC", 1, "2021-03-04 01:20:30.000000001 +0000 UTC"},
        {"Asia/Seoul", 120000000, "2021-03-04 10:20:30.12 +0900 KST"},
        {"America/St_Johns", 0, "2021-03-03 21:50:30 -0330 NST"},
    };
    for (const Case& c : cases) {
        vtest::ScopedZone zone(c.tz);
        // 1614820830 is 01:20:30 UTC on 4 March 2021; 3 hours 30 minutes earlier is still the day
        // before, so the St. John's row also checks that the date moves with the hour.
        EXPECT_EQ(localTimeText(1614820830, c.nanos), c.text) << c.tz;
    }
}

}  // namespace
}  // namespace vorn
