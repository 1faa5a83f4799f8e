/*
 * Steps through the list already loaded in the session, without querying again.
 */
#include "vornserver/collect/trGetNextCollectTarget.h"

#include "vornserver/protocol/session.h"

namespace vorn {

bool trGetNextCollectTarget::process(session& s) {
    nextCollectTarget(s, collectType, value, exists);
    return succeed();
}

}  // namespace vorn
