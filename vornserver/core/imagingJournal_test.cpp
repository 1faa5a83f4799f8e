/*
 * Runs maxJournalingSize over a table of settings, writing each one into the global configuration
 * first.
 */
#include "vornserver/core/imagingJournal.h"

#include <gtest/gtest.h>

#include <limits>

#include "vornserver/core/common.h"

namespace vorn {
namespace {

TEST(MaxJournalingSize, GibibytesOfTheSettingAtEachCall) {
    const int64_t kept = common.VornServerInfo.ImagingJournaling.MaxSize;
    struct Case {
        int64_t setting;
        int64_t want;
    };
    const Case cases[] = {
        {1, int64_t{1} << 30},
        {3, int64_t{3} << 30},
        {0, 0},
        {-2, 0},
        {(std::numeric_limits<int64_t>::max() >> 30) + 1, std::numeric_limits<int64_t>::max()},
    };
    for (const Case& c : cases) {
        common.VornServerInfo.ImagingJournaling.MaxSize = c.setting;
        EXPECT_EQ(maxJournalingSize(), c.want) << c.setting;
    }
    // The configuration is shared by the whole test process, so the old value goes back for later
    // tests. The loop uses EXPECT, which does not return early and skip this line.
    common.VornServerInfo.ImagingJournaling.MaxSize = kept;
}

}  // namespace
}  // namespace vorn
