#pragma once
// The time text that answers to clients and the command line show: a date and
// time in the server's local zone with the zone's numeric offset and
// abbreviation, "2019-07-01 09:30:00 +0900 KST"; a fraction of a second
// follows the seconds only when it is not zero.

#include <ctime>
#include <string>

#include "vesk/database/value.h"

namespace vorn {

// A database date and time text ("YYYY-MM-DD hh:mm:ss[.ffffff]", local time)
// as the time text: the fraction with its trailing zeros dropped, then the
// offset and abbreviation the local zone has at that time; "" for a text
// shorter than a date and time or not in that layout.
std::string timeText(const std::string& dbText);

// A point in time as the time text, in the local zone.
std::string timeText(vesk::xsql::TimePoint t);

// A moment given as seconds since the epoch and nanoseconds (a file's
// modification time, for one), as the time text.
std::string localTimeText(time_t seconds, long nanoseconds);

}  // namespace vorn
