/*
 * Goes on from the session's cursor, without the rewind of the inherited process.
 */
#include "vornserver/history/trGetNextFileViewHistory.h"

namespace vorn {

bool trGetNextFileViewHistory::process(session& s) { return answerNext(s, "There has no more data"); }

}  // namespace vorn
