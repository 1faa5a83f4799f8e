/*
 * Passes the request to the inherited answerNext with its own end-of-data text.
 */
#include "vornserver/history/trGetNextFileHistory.h"

namespace vorn {

void trGetNextFileHistory::setVars() {
    trGetFirstFileHistory::setVars();
    // Has to follow the base call, which sets up a request too.
    req.clear();
}

bool trGetNextFileHistory::process(session& s) { return answerNext(s, "There has no more data"); }

}  // namespace vorn
