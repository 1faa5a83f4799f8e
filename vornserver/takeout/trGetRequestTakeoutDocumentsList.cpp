/*
 * Answers the list built for the session's user; it adds no request field and has no refusal of
 * its own.
 */
#include "vornserver/takeout/trGetRequestTakeoutDocumentsList.h"

#include "vornserver/protocol/session.h"
#include "vornserver/takeout/takeoutInfo.h"

namespace vorn {

void trGetRequestTakeoutDocumentsList::setVars() {
    sessionbase::setVars();
    res.push_back(&takeoutIDs);
}

bool trGetRequestTakeoutDocumentsList::process(session& s) {
    takeoutIDs.v = getRequestTakeoutDocumentsList(s.userID);
    return succeed();
}

}  // namespace vorn
