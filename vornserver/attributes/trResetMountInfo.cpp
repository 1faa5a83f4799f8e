/*
 * Drops the mount kept for a drive letter under the calling session's ID; an empty letter is
 * refused, and a session that isn't found fails the request.
 */
#include "vornserver/attributes/trResetMountInfo.h"

#include "vornserver/hq/sharedState.h"
#include "vornserver/protocol/session.h"

namespace vorn {

void trResetMountInfo::setVars() {
    sessionbase::setVars();
    req.push_back(&clientMountedLetter);
}

bool trResetMountInfo::process(session& s) {
    if (clientMountedLetter.v.empty()) return refuse("Invalid request");
    if (!setClientUnmounted(s.sessionID, clientMountedLetter.v)) return fail(s, "Can't find the session to ResetMountInfo");
    return succeed();
}

}  // namespace vorn
