/*
 * Deletes one revision of a file for R906, once the shared checks have turned the client's path
 * into a server path.
 */
#include "vornserver/revision/trCleansingRevision.h"

#include "vornserver/protocol/session.h"
#include "vornserver/revision/cleansingRevision.h"
#include "vornserver/revision/revisionRequest.h"

namespace vorn {

void trCleansingRevision::setVars() {
    sessionbase::setVars();
    req = {&path, &seq};
}

bool trCleansingRevision::process(session& s) {
    auto serverPath = revisionServerPath(*this, s, path.v);
    // The check has already answered, so nothing may be deleted or added to the reply.
    if (!serverPath) return true;
    if (!cleansingRevision(*serverPath, seq.v, s.userID)) {
        return failErr(s, "The revision file '%s' can't be removed", *serverPath);
    }
    return succeed();
}

}  // namespace vorn
