#pragma once
// Reading a date-and-time text of the notice board.

#include <string>

#include "vesk/base/clock.h"
#include "vesk/base/error.h"

namespace vesk::datetime {

// "YYYY/MM/DD" or "YYYY/MM/DD hh:mm:ss" as a point in local time; out-of-range
// fields carry over into the next larger unit.
Result<Clock::time_point> GetTime(const std::string& text);

}  // namespace vesk::datetime
