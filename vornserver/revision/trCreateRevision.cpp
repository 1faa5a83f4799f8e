/*
 * Resolves and holds the client's path, turns the request down when another user has the file
 * locked, and lets createRevision do the saving under the session's user.
 */
#include "vornserver/revision/trCreateRevision.h"

#include "vornserver/hq/sharedState.h"
#include "vornserver/protocol/session.h"
#include "vornserver/revision/createRevision.h"
#include "vornserver/revision/revisionRequest.h"

namespace vorn {

void trCreateRevision::setVars() {
    sessionbase::setVars();
    req = {&path, &comment};
    res.push_back(&version);
}

bool trCreateRevision::process(session& s) {
    auto target = revisionHeldPath(*this, s, path.v);
    if (!target) return true;
    if (isLockedPath(target->path, s.userID)) return failWarn(s, "The file has been locked by the other");
    const int v = createRevision(s.userID, target->held, target->path, false, comment.v);
    version.v = static_cast<int16_t>(v);
    // Only the low 16 bits are answered, so 65536 would go out as 0 and fails like 0 itself, while
    // -1 passes.
    if ((v & 0xffff) == 0) return failErr(s, "Can't create a new version for the new revision");
    return succeed();
}

}  // namespace vorn
