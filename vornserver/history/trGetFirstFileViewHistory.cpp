/*
 * Hands out the readers kept in the session one per request. process puts the session's cursor
 * back to the start, and answerNext copies the reader under the cursor into the answer fields and
 * moves on.
 */
#include "vornserver/history/trGetFirstFileViewHistory.h"

#include "vornserver/protocol/session.h"

namespace vorn {

void trGetFirstFileViewHistory::setVars() {
    req.clear();
    res = {&result, &resultText, &exists, &userID, &userName, &date, &hits};
}

bool trGetFirstFileViewHistory::process(session& s) {
    s.fileViewHistoryPos = 0;
    return answerNext(s, "There has no such data");
}

bool trGetFirstFileViewHistory::answerNext(session& s, const char* noneText) {
    const bool found =
        s.fileViewHistoryPos >= 0 && static_cast<size_t>(s.fileViewHistoryPos) < s.fileViewHistories.size();
    result.set(found);
    exists.set(found);
    if (!found) {
        resultText.v = noneText;
        return true;
    }
    // The increment leaves the cursor on the following reader: after the last of 3 it stands at 3,
    // which the bounds check refuses.
    const fileViewHistory& reader = s.fileViewHistories[static_cast<size_t>(s.fileViewHistoryPos++)];
    resultText.v = "success";
    userID.v = reader.userID;
    userName.v = reader.userName;
    date.v = reader.date;
    hits.v = reader.hits;
    return true;
}

}  // namespace vorn
