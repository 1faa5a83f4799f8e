/*
 * Reports the backup state held in common to an administrator, reading the same
 * kelmApplianceBackingup flag that makes backup and restore requests refuse.
 */
#include "vornserver/appliancebackup/trKelmApplianceBackupStatus.h"

#include "vornserver/applianceusers/applianceUsers.h"
#include "vornserver/core/common.h"

namespace vorn {

void trKelmApplianceBackupStatus::setVars() {
    sessionbase::setVars();
    res.push_back(&status);
    res.push_back(&lastResult);
    res.push_back(&lastErrorMessage);
}

bool trKelmApplianceBackupStatus::process(session& s) {
    // Set ahead of the role check, so a refused caller also gets a definite false.
    lastResult.set(false);
    if (auto refusal = applianceRefusal(s, applianceRole::administrator)) {
        applianceAnswer(result, resultText, false, *refusal);
        return true;
    }
    status.v = common.kelmApplianceBackingup ? 1 : 2;
    lastResult.set(common.kelmApplianceBackupLastResult);
    lastErrorMessage.v = common.kelmApplianceBackupLastError.get();
    applianceAnswer(result, resultText, true, applianceText::success);
    return true;
}

}  // namespace vorn
