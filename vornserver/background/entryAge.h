#pragma once
// The age of a file-system entry, from its modification time to a moment of
// the clock in use, for the clean-up walks that remove what has outstayed its
// period.

#include <sys/stat.h>

#include <chrono>
#include <ratio>

#include "vesk/base/clock.h"

namespace vorn {

// Hours, with fractions, from the modification time in `st` to `now`.
inline double entryAgeHours(const struct stat& st, vesk::Clock::time_point now) {
    const vesk::Clock::time_point modified{std::chrono::duration_cast<vesk::Clock::time_point::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
    return std::chrono::duration<double, std::ratio<3600>>(now - modified).count();
}

}  // namespace vorn
