#pragma once
// The server's time text, shared by every answer that shows a moment to a
// person: local date and time, the fraction of a second only when it is not
// zero, then the local zone's offset and abbreviation at that moment, as in
// "2021-03-04 10:20:30.5 +0900 KST".

#include <ctime>
#include <string>

namespace vorn {

// A moment given as seconds since the epoch and nanoseconds (a file's
// modification time, for one).
std::string localTimeText(time_t seconds, long nanoseconds);

// A database date and time ("YYYY-MM-DD hh:mm:ss[.ffffff]", the server's
// local time) in the same form; "" for a text that is no such time.
std::string surveillanceTimeText(const std::string& dbText);

}  // namespace vorn
