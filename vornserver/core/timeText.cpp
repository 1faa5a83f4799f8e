#include "vornserver/core/timeText.h"

#include <fmt/format.h>

namespace vorn {

namespace {

// `fraction`: up to nine digits after the point, trailing zeros allowed.
std::string withZone(const struct tm& local, std::string fraction) {
    char head[32];
    std::strftime(head, sizeof head, "%Y-%m-%d %H:%M:%S", &local);
    std::string out = head;
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    if (!fraction.empty()) out += "." + fraction;
    const long offset = local.tm_gmtoff;
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    out += fmt::format(" {}{:02}{:02} {}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60,
                       local.tm_zone ? local.tm_zone : "");
    return out;
}

}  // namespace

std::string localTimeText(time_t seconds, long nanoseconds) {
    struct tm local {};
    ::localtime_r(&seconds, &local);
    return withZone(local, fmt::format("{:09}", nanoseconds));
}

std::string surveillanceTimeText(const std::string& dbText) {
    if (dbText.size() < 19) return {};
    struct tm t {};
    if (!::strptime(dbText.substr(0, 19).c_str(), "%Y-%m-%d %H:%M:%S", &t)) return {};
    t.tm_isdst = -1;
    const time_t at = ::mktime(&t);  // fills the zone's offset and name for that local time
    struct tm local {};
    ::localtime_r(&at, &local);
    // The written date and time stay as they are; only the zone is looked up.
    std::string out = dbText.substr(0, 19);
    std::string fraction;
    if (dbText.size() > 20 && dbText[19] == '.') fraction = dbText.substr(20, 9);
    std::string zoned = withZone(local, fraction);
    return out + zoned.substr(19);
}

}  // namespace vorn
