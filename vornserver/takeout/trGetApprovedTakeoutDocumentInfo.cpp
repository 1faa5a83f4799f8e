/*
 * Lets a requester look up one archive copy through gates in a fixed order: the request must be
 * found, be approved and belong to the session's user. Only then is the row for this takeout ID
 * and hash read and passed to answerInfo.
 */
#include "vornserver/takeout/trGetApprovedTakeoutDocumentInfo.h"

#include "vornserver/protocol/session.h"
#include "vornserver/takeout/takeoutApproval.h"

namespace vorn {

bool trGetApprovedTakeoutDocumentInfo::process(session& s) {
    auto request = readTakeoutParties(takeoutID.v);
    if (request.err) return failErr(s, "Can't find the request information: error: %s", request.err.text());
    if (request.value.status != takeoutApproved) return failErr(s, "The request not approved");
    // The approver is refused here too, unless they are also the requester.
    if (request.value.requester != s.userID) return failErr(s, "The request wasn't requested by you");
    auto row = readTakeoutDocumentRow(takeoutID.v, hash.v);
    if (row.err) {
        return failErr(s,
                       "Can't found the information of the approved takeout document. Takeout ID = %d, hash = %d. "
                       "error: %s",
                       takeoutID.v, hash.v, row.err.text());
    }
    return answerInfo(
        s, row.value,
        "Can't find the approved takeout document file '%s'. Takeout ID = %d, hash = %d. error: %s");
}

}  // namespace vorn
