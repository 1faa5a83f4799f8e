/*
 * Builds one time layout from a database text, a time point, or seconds with nanoseconds. Each
 * input is resolved to a local calendar time by the C library, and withZone then appends the
 * offset in force at that moment, so daylight saving is followed.
 */
#include "vornserver/core/timeText.h"

#include <ctime>

#include <fmt/format.h>

namespace vorn {

namespace {

// `wall` followed by the offset and abbreviation of the zone of `local`.
std::string withZone(std::string wall, const struct tm& local) {
    const long offset = local.tm_gmtoff;
    // The sign is printed separately, so the division works on the absolute value: -12600 seconds
    // give 210 minutes and "-0330".
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    wall += fmt::format(" {}{:02}{:02} {}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60,
                        local.tm_zone ? local.tm_zone : "");
    return wall;
}

}  // namespace

std::string timeText(const std::string& dbText) {
    if (dbText.size() < 19) return {};
    struct tm t {};
    if (!::strptime(dbText.substr(0, 19).c_str(), "%Y-%m-%d %H:%M:%S", &t)) return {};
    // -1 lets mktime decide whether daylight saving applies, which the database text does not say.
    t.tm_isdst = -1;
    const time_t at = ::mktime(&t);  // fills the zone's offset and name for that local time
    struct tm local {};
    ::localtime_r(&at, &local);
    std::string out = dbText.substr(0, 19);
    if (dbText.size() > 20 && dbText[19] == '.') {
        // At most nine digits are kept; "250000" becomes "25", and "000000" vanishes together with
        // its point.
        std::string fraction = dbText.substr(20, 9);
        while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
        if (!fraction.empty()) out += "." + fraction;
    }
    return withZone(std::move(out), local);
}

std::string timeText(vesk::xsql::TimePoint t) {
    const time_t at = static_cast<time_t>(t.time_since_epoch().count());
    struct tm local {};
    ::localtime_r(&at, &local);
    return withZone(fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec),
                    local);
}

std::string localTimeText(time_t seconds, long nanoseconds) {
    struct tm local {};
    ::localtime_r(&seconds, &local);
    // Padding to nine digits keeps the place value: 1 becomes "000000001", and 120000000 ends as
    // "12".
    std::string fraction = fmt::format("{:09}", nanoseconds);
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    std::string wall = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                   local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    if (!fraction.empty()) wall += "." + fraction;
    return withZone(std::move(wall), local);
}

}  // namespace vorn
