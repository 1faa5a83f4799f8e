#include "vornserver/protection/freezeTr.h"

#include "vesk/util/path.h"
#include "vornserver/core/common.h"
#include "vornserver/core/util.h"
#include "vornserver/protection/freeze.h"
#include "vornserver/protocol/session.h"

namespace vorn {

bool freezeTr::physicalPath(const std::string& clientPath, bool resolveCase, std::string& out) {
    if (clientPath.empty()) return false;
    auto confined = vesk::ConfinePath(common.VornServerInfo.ServerInfo.ServicePath, clientPath);
    if (confined.err) return false;
    if (!resolveCase) {
        out = confined.value;
        return true;
    }
    // The entry that matches without regard to case may be a link of its own.
    auto resolved = vesk::ConfineFullPath(common.VornServerInfo.ServerInfo.ServicePath, caseSensitivePath(confined.value));
    if (resolved.err) return false;
    out = resolved.value;
    return true;
}

bool freezeTr::refusedHere(session& s, const char* wormText) {
    if (common.VornServerInfo.KelmWendal.NativeWORM) {
        failErr(s, "%s", wormText);
        return true;
    }
    if (!common.VornServerInfo.ServerInfo.KelmWendalMode || !s.freeze) {
        refuse("The folder freezing is available only in the Kelm Wendal mode");
        return true;
    }
    return false;
}

}  // namespace vorn
