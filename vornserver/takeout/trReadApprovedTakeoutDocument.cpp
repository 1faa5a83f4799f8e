/*
 * Hands one chunk of an archive copy to the requester of an approved request. Status, requester
 * and file row are checked anew on every call, so a later chunk is refused once the request no
 * longer passes.
 */
#include "vornserver/takeout/trReadApprovedTakeoutDocument.h"

#include "vornserver/protocol/session.h"
#include "vornserver/takeout/takeoutApproval.h"

namespace vorn {

bool trReadApprovedTakeoutDocument::process(session& s) {
    // Zeroed first, so the refusals below leave no count behind.
    bytesRead.v = 0;
    auto request = readTakeoutParties(takeoutID.v);
    if (request.err) return failWarn(s, "Can't find the request information");
    if (request.value.status != takeoutApproved) return failWarn(s, "The request not approved");
    if (request.value.requester != s.userID) return failWarn(s, "The request wasn't requested by you");
    auto row = readTakeoutDocumentRow(takeoutID.v, hash.v);
    if (row.err) return failWarn(s, "Can't find the approved file");
    return answerChunk(s, row.value.archivePath, "Can't access the approved file");
}

}  // namespace vorn
