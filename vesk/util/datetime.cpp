#include "vesk/util/datetime.h"

#include <charconv>
#include <optional>
#include <vector>

#include "vesk/util/strutils.h"

namespace vesk::datetime {

namespace {

// A decimal integer with an optional sign, the whole text and nothing else.
std::optional<int> parseInt(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.front() == '+') return std::nullopt;
    int v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

Result<Clock::time_point> GetTime(const std::string& text) {
    std::vector<std::string> parts = strutils::Split(text, " ");
    const std::vector<std::string> date = strutils::Split(parts[0], "/");
    if (date.size() != 3) return {{}, fail("Time text must be 'YYYY/MM/DD hh:mm:ss")};

    auto year = parseInt(date[0]);
    if (!year) return {{}, fail("Time text's year is invalid format")};
    auto month = parseInt(date[1]);
    if (!month) return {{}, fail("Time text' month is invalid format")};
    auto day = parseInt(date[2]);
    if (!day) return {{}, fail("Time text's day is invalid format")};
    int hour = 0, minute = 0, second = 0;
    if (parts.size() == 2) {
        const std::vector<std::string> time = strutils::Split(parts[1], ":");
        if (time.size() != 3) return {{}, fail("Time text must be 'YYYY/MM/DD hh:mm:ss'")};
        auto h = parseInt(time[0]);
        if (!h) return {{}, fail("Time text's hour is invalid format")};
        auto m = parseInt(time[1]);
        if (!m) return {{}, fail("Time text's minute is invalid format")};
        auto sec = parseInt(time[2]);
        if (!sec) return {{}, fail("Time text's second is invalid format")};
        hour = *h;
        minute = *m;
        second = *sec;
    }
    // A year the calendar range or the clock cannot hold is refused as a
    // year the text does not read as, never converted with a wrap.
    const std::optional<std::time_t> secs = localSeconds(*year, *month, *day, hour, minute, second);
    const std::optional<Clock::time_point> at = secs ? timePointOf(*secs) : std::nullopt;
    if (!at) return {{}, fail("Time text's year is invalid format")};
    return {*at, {}};
}

}  // namespace vesk::datetime
