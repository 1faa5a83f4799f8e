/*
 * Answers LP01 with the size of the global lock policy and releases the user's hold files; the
 * outcome of that release does not affect the answer.
 */
#include "vornserver/locks/trGetLockPolicyCount.h"

#include "vornserver/core/common.h"
#include "vornserver/hq/sharedState.h"
#include "vornserver/protocol/session.h"
#include "vornserver/storage/storagePath.h"

namespace vorn {

void trGetLockPolicyCount::setVars() {
    sessionbase::setVars();
    res.push_back(&count);
}

bool trGetLockPolicyCount::process(session& s) {
    count.v = static_cast<int16_t>(common.LockPolicyInfo.DocumentInfos.size());
    (void)releaseHoldFiles(s.userID);
    return succeed();
}

}  // namespace vorn
