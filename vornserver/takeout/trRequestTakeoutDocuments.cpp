/*
 * Runs a takeout request for the session's user through requestTakeoutDocuments and converts its
 * answer into the reply fields.
 */
#include "vornserver/takeout/trRequestTakeoutDocuments.h"

#include <string>

#include "vornserver/protocol/session.h"
#include "vornserver/takeout/takeoutRequest.h"

namespace vorn {

void trRequestTakeoutDocuments::setVars() {
    sessionbase::setVars();
    req.insert(req.end(), {&files, &commandSet, &reason, &proceed, &docIDs});
    res.insert(res.end(), {&takeoutID, &autoApproved});
}

bool trRequestTakeoutDocuments::process(session& s) {
    takeoutRequestAnswer answer = requestTakeoutDocuments(files.v, commandSet.v, reason.v, s.userID, &s);
    // A non-empty failure text is the only sign of refusal; both reply fields are then emptied.
    if (!answer.failure.empty()) {
        takeoutID.v.clear();
        autoApproved.v.clear();
        return failWarn(s, "%s", answer.failure);
    }
    // The ID travels as decimal text: 42 becomes "42".
    takeoutID.v = std::to_string(answer.takeoutID);
    autoApproved.set(answer.autoApproved);
    return succeed();
}

}  // namespace vorn
