#pragma once
// The edition mode's WORM auto-removal: once a day, at the hour and minute the
// WORM settings transaction stored, everything under the storage root older
// than the preserve days is removed.

#include <cstdint>
#include <stop_token>
#include <string>

#include "vesk/base/error.h"

namespace vorn {

// Seconds the loop waits between two looks while the removal is unset, and
// between two looks at the clock once it is set.
inline constexpr int wormUnsetSeconds = 60;
inline constexpr int wormCheckSeconds = 20;

// The three stored values; unset while the days are below 1 or the hour or
// the minute is negative. An hour or minute the clock never shows never comes.
struct wormSchedule {
    int64_t preserveDays = 0;
    int64_t hour = -1;
    int64_t minute = -1;

    bool set() const { return preserveDays >= 1 && hour >= 0 && minute >= 0; }
};

// The values as global_props holds them now, each read as the settings
// store's IntEx reads (its default when absent or not a number). Read from
// the table itself rather than through the shared store: reloading the store
// would drop settings another task has set and not flushed yet.
vesk::Result<wormSchedule> readWormSchedule();

// The loop: reads the schedule every cycle (a failed read counts as unset
// and is logged); while unset waits 60 seconds, else checks the local clock
// every 20 seconds and runs the removal over `service_path` at most once a
// calendar day, at the first check inside the set minute (the day of the
// loop's start counts as not run yet). Waits through vesk::Clock; returns
// when `stop` is requested.
void wendalWormAutoRemoveBatch(std::stop_token stop = {});

// Removes every entry under `basePath` older than `keepDays` days: a folder
// after its contents, and only when the walk has emptied it; a symbolic link
// is an entry judged by its target's age and removed as a link, never entered.
// `basePath` itself stays. An empty, relative or "/" root is refused with an
// error line. Pauses 10 microseconds after every entry.
void wendalWormAutoRemove(int64_t keepDays, const std::string& basePath);

}  // namespace vorn
