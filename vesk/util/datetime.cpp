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

    std::tm tm{};
    auto year = parseInt(date[0]);
    if (!year) return {{}, fail("Time text's year is invalid format")};
    auto month = parseInt(date[1]);
    if (!month) return {{}, fail("Time text' month is invalid format")};
    auto day = parseInt(date[2]);
    if (!day) return {{}, fail("Time text's day is invalid format")};
    tm.tm_year = *year - 1900;
    tm.tm_mon = *month - 1;
    tm.tm_mday = *day;

    if (parts.size() == 2) {
        const std::vector<std::string> time = strutils::Split(parts[1], ":");
        if (time.size() != 3) return {{}, fail("Time text must be 'YYYY/MM/DD hh:mm:ss'")};
        auto hour = parseInt(time[0]);
        if (!hour) return {{}, fail("Time text's hour is invalid format")};
        auto minute = parseInt(time[1]);
        if (!minute) return {{}, fail("Time text's minute is invalid format")};
        auto second = parseInt(time[2]);
        if (!second) return {{}, fail("Time text's second is invalid format")};
        tm.tm_hour = *hour;
        tm.tm_min = *minute;
        tm.tm_sec = *second;
    }
    return {fromLocalTime(tm), {}};
}

}  // namespace vesk::datetime
