/*
 * Passes the user and takeout ID to getRequestTakeoutDocumentsInfo and turns its result into an
 * answer or a failure.
 */
#include "vornserver/takeout/trGetRequestTakeoutDocumentsInfo.h"

#include "vornserver/protocol/session.h"
#include "vornserver/takeout/takeoutInfo.h"

namespace vorn {

void trGetRequestTakeoutDocumentsInfo::setVars() {
    sessionbase::setVars();
    req.push_back(&takeoutID);
    res.push_back(&info);
}

bool trGetRequestTakeoutDocumentsInfo::process(session& s) {
    auto [text, ok] = getRequestTakeoutDocumentsInfo(s.userID, takeoutID.v);
    // `text` is the failure message when `ok` is false, otherwise the info.
    if (!ok) {
        info.v.clear();
        return fail(s, "%s", text);
    }
    info.v = std::move(text);
    return succeed();
}

}  // namespace vorn
