/*
 * Converts the configured size to bytes after dealing with both ends of the range.
 */
#include "vornserver/core/imagingJournal.h"

#include <limits>

#include "vornserver/core/common.h"

namespace vorn {

int64_t maxJournalingSize() {
    constexpr int shift = 30;
    const int64_t gib = common.VornServerInfo.ImagingJournaling.MaxSize;
    if (gib <= 0) return 0;
    // Must come before the shift: 2^33 shifted by 30 would be 2^63, one past the maximum.
    if (gib > (std::numeric_limits<int64_t>::max() >> shift)) return std::numeric_limits<int64_t>::max();
    return gib << shift;
}

}  // namespace vorn
