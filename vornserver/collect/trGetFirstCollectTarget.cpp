/*
 * Walks a session through the collect targets with a list and a position kept in the session. The
 * first request loads the list and sets the position to 0; each answer then takes one entry and
 * moves on, so later requests need no query.
 */
#include "vornserver/collect/trGetFirstCollectTarget.h"

#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/protocol/session.h"

namespace vorn {

void nextCollectTarget(session& s, varInt& collectType, varText& value, varBool& exists) {
    if (s.collectTargetPos < int64_t(s.collectTargets.size())) {
        const collectTarget& t = s.collectTargets[size_t(s.collectTargetPos++)];
        collectType.v = int16_t(t.collectType);
        value.v = t.value;
        exists.set(true);
        return;
    }
    // Past the end the position stays put, so asking again gives the same empty answer.
    collectType.v = 0;
    value.v.clear();
    exists.set(false);
}

void trGetFirstCollectTarget::setVars() {
    sessionbase::setVars();
    res.push_back(&collectType);
    res.push_back(&value);
    res.push_back(&exists);
}

bool trGetFirstCollectTarget::process(session& s) {
    auto [rows, err] = common.db.Query("select type, value from collect_target");
    checkErr(err);
    // Without this a repeated first request would append the targets twice.
    s.collectTargets.clear();
    while (rows.Next()) s.collectTargets.push_back({rows.Int64("type"), rows.String("value")});
    s.collectTargetPos = 0;
    nextCollectTarget(s, collectType, value, exists);
    return succeed();
}

}  // namespace vorn
