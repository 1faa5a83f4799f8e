/*
 * Checks in SQL that the session's user is a party to the request, then looks up the copy by
 * takeout ID and hash for answerInfo. The request's status plays no part.
 */
#include "vornserver/takeout/trGetRequestTakeoutDocumentInfo.h"

#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/protocol/session.h"

namespace vorn {

bool trGetRequestTakeoutDocumentInfo::process(session& s) {
    auto [count, err] =
        common.db.QueryCol("select count(*) from takeout_master where id = ? and (approver = ? or requester = ?)",
                           takeoutID.v, s.userID, s.userID);
    checkErr(err);
    // An unknown takeout ID also counts 0, so it gets the same refusal as a request between other
    // users.
    if (count.Int64At(0) == 0) {
        return failWarn(s,
                        "Can't provide the takeout requestion information because you are not a approver or "
                        "requester of the requestion. takeout_id = %d",
                        takeoutID.v);
    }
    // A missing row leaves both paths empty: answered as a missing copy.
    auto row = readTakeoutDocumentRow(takeoutID.v, hash.v);
    if (row.err) row.value = {};
    return answerInfo(
        s, row.value,
        "Can't find the requested takeout document file '%s'. Takeout ID = %d, hash = %d. error: %s");
}

}  // namespace vorn
