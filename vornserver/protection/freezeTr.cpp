/*
 * Settles what the folder-freezing requests have in common before their own work: one helper makes
 * the client's path physical, the other decides whether the request is refused outright.
 */
#include "vornserver/protection/freezeTr.h"

#include "vornserver/core/common.h"
#include "vornserver/protocol/session.h"
#include "vornserver/storage/freeze.h"
#include "vornserver/storage/storagePath.h"

namespace vorn {

bool freezeTr::physicalPath(const std::string& clientPath, bool resolveCase, std::string& out) {
    // An empty path would name the storage root itself.
    if (clientPath.empty()) return false;
    // A failure is only returned here; no answer is sent, so the caller has to give it. `out` is
    // written on success alone.
    auto resolved = serverPathOf(clientPath, resolveCase);
    if (resolved.err) return false;
    out = std::move(resolved.value);
    return true;
}

bool freezeTr::refusedHere(session& s, const char* wormText) {
    // Tested first, so in the native WORM variant `wormText` is the answer whatever the edition
    // mode is.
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
