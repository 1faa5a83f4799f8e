#include "vornserver/protection/noentry.h"

#include "vornserver/core/util.h"

namespace vorn {

void noentry::addTarget(std::string_view ext, bool notify) { targets[lowerText(ext)] = notify; }

noentry::match noentry::isNoEntryFile(std::string_view path) const {
    if (targets.empty()) return {};
    const size_t dot = path.rfind('.');
    if (dot == std::string_view::npos) return {};
    auto it = targets.find(lowerText(path.substr(dot + 1)));
    if (it == targets.end()) return {};
    return {true, it->second};
}

std::shared_ptr<noentry> newNoEntry(int64_t gracePeriod) { return std::make_shared<noentry>(gracePeriod); }

}  // namespace vorn
