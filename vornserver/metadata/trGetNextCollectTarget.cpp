/*
 * Answers with the session's next collect target; nextCollectTarget fills all three reply fields,
 * and the request succeeds even when exists is false.
 */
#include "vornserver/metadata/trGetNextCollectTarget.h"

#include "vornserver/metadata/trGetFirstCollectTarget.h"
#include "vornserver/protocol/session.h"

namespace vorn {

void trGetNextCollectTarget::setVars() {
    sessionbase::setVars();
    res.push_back(&collectType);
    res.push_back(&value);
    res.push_back(&exists);
}

bool trGetNextCollectTarget::process(session& s) {
    nextCollectTarget(s, collectType, value, exists);
    return succeed();
}

}  // namespace vorn
