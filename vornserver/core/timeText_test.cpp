// The time text of a moment given in seconds and nanoseconds.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "vornserver/core/timeText.h"

namespace vorn {
namespace {

TEST(TimeText, AMomentUnderTwoZones) {
    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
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
        ::setenv("TZ", c.tz, 1);
        ::tzset();
        EXPECT_EQ(localTimeText(1614820830, c.nanos), c.text) << c.tz;
    }
    if (old) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

}  // namespace
}  // namespace vorn
