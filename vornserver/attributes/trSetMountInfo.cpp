/*
 * Records under the calling session's ID that a drive letter shows a server path, along with the
 * lock-mode override flag. An empty letter or path is refused, and a session that isn't found
 * fails the request.
 */
#include "vornserver/attributes/trSetMountInfo.h"

#include "vornserver/hq/sharedState.h"
#include "vornserver/protocol/session.h"

namespace vorn {

void trSetMountInfo::setVars() {
    sessionbase::setVars();
    req.push_back(&clientMountedLetter);
    req.push_back(&serverPath);
    req.push_back(&overrideManualLockMode);
}

bool trSetMountInfo::process(session& s) {
    if (clientMountedLetter.v.empty() || serverPath.v.empty()) return refuse("Invalid request");
    if (!setClientMounted(s.sessionID, clientMountedLetter.v, serverPath.v, overrideManualLockMode.get()))
        return fail(s, "Can't find the session to SetMountInfo");
    return succeed();
}

}  // namespace vorn
