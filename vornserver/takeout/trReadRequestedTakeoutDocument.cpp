/*
 * Hands one chunk of an archive copy to either party of a request, checking the parties before the
 * file row is looked up.
 */
#include "vornserver/takeout/trReadRequestedTakeoutDocument.h"

#include "vornserver/protocol/session.h"

namespace vorn {

bool trReadRequestedTakeoutDocument::process(session& s) {
    bytesRead.v = 0;
    auto request = readTakeoutParties(takeoutID.v);
    if (request.err) return failWarn(s, "Can't find the request information");
    // Refused only when the user is neither party; matching one is enough.
    if (request.value.requester != s.userID && request.value.approver != s.userID) {
        return failWarn(s, "You have no right to read this document");
    }
    auto row = readTakeoutDocumentRow(takeoutID.v, hash.v);
    if (row.err) return failWarn(s, "Can't find the requested file");
    return answerChunk(s, row.value.archivePath, "Can't access the requested file");
}

}  // namespace vorn
