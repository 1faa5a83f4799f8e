/*
 * Answers R904. The shared path check comes first and yields the path both as named and as held,
 * then come the drive, hold and lock checks, and only then does backToRevision save the current
 * content and put the wanted revision in its place.
 */
#include "vornserver/revision/trBackToRevision.h"

#include "vornserver/hq/sharedState.h"
#include "vornserver/protocol/session.h"
#include "vornserver/revision/backToRevision.h"
#include "vornserver/revision/revisionRequest.h"

namespace vorn {

void trBackToRevision::setVars() {
    sessionbase::setVars();
    // The order is that of the request's fields; version is appended behind the reply fields that
    // sessionbase has set.
    req = {&path, &seq};
    res.push_back(&version);
}

bool trBackToRevision::process(session& s) {
    auto target = revisionHeldPath(*this, s, path.v);
    // The reply is already filled in by the check, so the request counts as handled.
    if (!target) return true;
    const std::string& file = target->path;
    // A roll-back writes the file: the write rules of the drive and the holds
    // of other users count as for any other write.
    if (s.isReadonlyFile(file)) {
        return failInfo(s,
                        "Requested restoring a revision of the file '%s' but the drive type is READONLY, so the "
                        "request has been denied",
                        file);
    }
    if (!canWriteHoldFile(s.userID, file)) {
        return failInfo(s, "Restoring a revision of the file '%s' has been failed because the file held by the other process",
                        file);
    }
    const std::string owner = whoisLockedFile(file);
    if (!owner.empty() && owner == s.userID) {
        return failWarn(s, "Can't change the file because the file '%s' has locked by yourself", file);
    }
    if (!owner.empty()) return failWarn(s, "Can't change the file because the file '%s' has locked by the other", file);

    // The held target is what gets read and written, the path is the key of the rows. On failure
    // the reply still carries the number, such as -1.
    version.v = static_cast<int16_t>(backToRevision(s.userID, target->held, file, seq.v));
    if (version.v < 1) return failWarn(s, "Can't create the new revision before rollback current version to given version");
    infoL(s, "The file '%s' has been rollback to its own %d(th) revision by the user '%s'", file, seq.v, s.userID);
    return succeed();
}

}  // namespace vorn
