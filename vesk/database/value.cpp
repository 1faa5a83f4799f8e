/*
 * Converts numbers and times between their database, text and calendar forms. A TimePoint counts
 * whole seconds since 1970, negative before it. The parsers accept a text only as a whole and
 * return nothing otherwise, leaving the fallback to the caller. FormatTime writes the local zone's
 * offset and ParseTime takes the offset from the text, so a time survives the round trip even if
 * the zone changes between. FromCivil and ToCivil treat the all-zero date and ZeroTime as a pair.
 */
#include "vesk/database/value.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include <charconv>
#include <ctime>

namespace vesk::xsql {

namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::sys_days;

// A fixed-width run of digits at `pos`; nothing when a character is no digit.
std::optional<int> digits(std::string_view s, size_t pos, size_t width) {
    if (pos + width > s.size()) return std::nullopt;
    int v = 0;
    for (size_t i = pos; i < pos + width; ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

}  // namespace

// floor rounds down before 1970 too, where a plain cast would round up towards zero.
TimePoint Now() { return std::chrono::floor<seconds>(Clock::current().now()); }

// Both fields are set on each path, so a time from an earlier scan cannot linger beside a false
// flag.
void NullTime::Scan(const xsql::Value& v) {
    if (const TimePoint* t = std::get_if<TimePoint>(&v.data())) {
        Time = *t;
        Valid = true;
    } else {
        Time = ZeroTime;
        Valid = false;
    }
}

xsql::Value NullTime::Value() const { return Valid ? xsql::Value(Time) : xsql::Value(); }

std::optional<int64_t> ParseInt64(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // After one sign a digit must follow, which refuses "", "+" and "+-5".
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    // Read the magnitude unsigned so that the smallest value still fits.
    uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    // from_chars stops at the first character it can't use, so the end must be checked: "5.0"
    // would otherwise read as 5.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    constexpr uint64_t maxPositive = static_cast<uint64_t>(INT64_MAX);
    if (!negative) {
        if (magnitude > maxPositive) return std::nullopt;
        return static_cast<int64_t>(magnitude);
    }
    if (magnitude > maxPositive + 1) return std::nullopt;
    // The magnitude 9223372036854775808 has no positive int64_t to negate, so INT64_MIN is
    // returned directly.
    return magnitude == maxPositive + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
}

std::optional<double> ParseFloat(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // from_chars takes a minus sign of its own, so without this test "--5" would read as 5.
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    double v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return negative ? -v : v;
}

std::string FormatFloat(double v) {
    char buf[400];
    // Without a precision, to_chars writes the fewest digits that read back as the same double, so
    // 0.1 stays "0.1". The buffer has to hold more than 300 digits for the largest and smallest
    // doubles.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    if (ec != std::errc()) return fmt::format("{}", v);
    return std::string(buf, end);
}

std::string FormatTime(TimePoint t) {
    const std::time_t secs = t.time_since_epoch().count();
    std::tm tm{};
    localtime_r(&secs, &tm);
    const long offset = tm.tm_gmtoff;
    // The sign is split off first because / and % would carry it into both parts: -19800 becomes
    // "-", 5 hours and 30 minutes.
    const long absOffset = offset < 0 ? -offset : offset;
    return fmt::sprintf("%04d-%02d-%02d %02d:%02d:%02d %c%02d:%02d", tm.tm_year + 1900L, tm.tm_mon + 1, tm.tm_mday,
                        tm.tm_hour, tm.tm_min, tm.tm_sec, offset < 0 ? '-' : '+', absOffset / 3600,
                        absOffset % 3600 / 60);
}

// The length is tested before any index is used, so the fixed positions below stay inside the
// text.
std::optional<TimePoint> ParseTime(std::string_view s) {
    // 2006-01-02 15:04:05 -07:00
    if (s.size() != 26 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':' ||
        s[19] != ' ' || (s[20] != '+' && s[20] != '-') || s[23] != ':') {
        return std::nullopt;
    }
    auto year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
    auto hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
    auto offHour = digits(s, 21, 2), offMinute = digits(s, 24, 2);
    if (!year || !month || !day || !hour || !minute || !second || !offHour || !offMinute) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year{*year}, std::chrono::month(*month),
                                           std::chrono::day(*day)};
    // ok() knows the month lengths and leap years, so 30 February is refused; so is second 60.
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59 || *offMinute > 59) return std::nullopt;
    const seconds offset = hours(*offHour) + minutes(*offMinute);
    const TimePoint wall = sys_days{date} + hours(*hour) + minutes(*minute) + seconds(*second);
    // A zone ahead of UTC shows a later wall time, so its offset is taken off: 05:06:07 +09:00 is
    // 20:06:07 UTC the day before.
    return s[20] == '+' ? wall - offset : wall + offset;
}

TimePoint FromCivil(const Civil& c, bool utc) {
    if (c.year == 0 && c.month == 0 && c.day == 0) return ZeroTime;
    if (utc) {
        // Out-of-range fields carry over, as they do through mktime below.
        const auto month = std::chrono::year{c.year} / std::chrono::January +
                           std::chrono::months(static_cast<int>(c.month) - 1);
        // Counting days from the first of the month gives the carry: 30 February 2021 is 1
        // February plus 29 days, 2 March.
        return sys_days{month / 1} + days(static_cast<int>(c.day) - 1) + hours(c.hour) + minutes(c.minute) +
               seconds(c.second);
    }
    std::tm tm{};
    tm.tm_year = c.year - 1900;
    tm.tm_mon = static_cast<int>(c.month) - 1;
    tm.tm_mday = static_cast<int>(c.day);
    tm.tm_hour = static_cast<int>(c.hour);
    tm.tm_min = static_cast<int>(c.minute);
    tm.tm_sec = static_cast<int>(c.second);
    // -1 lets mktime work out whether daylight saving applies; the 0 left by tm{} would claim
    // standard time and put summer times off.
    tm.tm_isdst = -1;
    return TimePoint{seconds{std::mktime(&tm)}};
}

Civil ToCivil(TimePoint t, bool utc) {
    // Undoes the special case in FromCivil; the calendar functions would give a date in year 1 or
    // just before it.
    if (IsZero(t)) return Civil{};
    const std::time_t secs = t.time_since_epoch().count();
    std::tm tm{};
    if (utc) {
        gmtime_r(&secs, &tm);
    } else {
        localtime_r(&secs, &tm);
    }
    Civil c;
    c.year = tm.tm_year + 1900;
    c.month = static_cast<unsigned>(tm.tm_mon + 1);
    c.day = static_cast<unsigned>(tm.tm_mday);
    c.hour = static_cast<unsigned>(tm.tm_hour);
    c.minute = static_cast<unsigned>(tm.tm_min);
    c.second = static_cast<unsigned>(tm.tm_sec);
    return c;
}

}  // namespace vesk::xsql
