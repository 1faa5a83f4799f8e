#include "vornserver/protection/trSetInstantAccessMode.h"

#include <climits>

#include "vesk/util/path.h"
#include "vornserver/core/common.h"
#include "vornserver/protection/instantAccess.h"

namespace vorn {

void trSetInstantAccessMode::setVars() {
    sessionbase::setVars();
    req.push_back(&path);
    req.push_back(&processHash);
}

bool trSetInstantAccessMode::process(session& s) {
    const auto hash = static_cast<uint32_t>(processHash.v);
    if (path.v.empty() || hash == 0) return refuse("Invalid request");
    auto physical = vesk::ConfinePath(common.VornServerInfo.ServerInfo.ServicePath, path.v);
    // A path no file can have is refused before it reaches the registry or a
    // log line.
    if (physical.err || physical.value.size() >= PATH_MAX) return refuse("Invalid request");
    if (!registerInstantAccessMode(hash, physical.value)) {
        return failErr(s, "Can't register the file '%s' as the instant access mode", physical.value);
    }
    return succeed();
}

}  // namespace vorn
