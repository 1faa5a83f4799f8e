/*
 * Turns a client's backup request into a started run. The caller's role, a backup already running
 * and an empty storage setting are checked in that order, and the first one that applies ends the
 * request with its own text.
 */
#include "vornserver/appliancebackup/trKelmApplianceBackup.h"

#include "vesk/props/props.h"
#include "vornserver/appliance/kelmApplianceBackup.h"
#include "vornserver/appliancebackup/applianceBackupText.h"
#include "vornserver/applianceusers/applianceUsers.h"
#include "vornserver/core/common.h"

namespace vorn {

void trKelmApplianceBackup::setVars() {
    sessionbase::setVars();
    req = {&fullBackup};
}

bool trKelmApplianceBackup::process(session& s) {
    if (auto refusal = applianceRefusal(s, applianceRole::administrator)) {
        applianceAnswer(result, resultText, false, *refusal);
        return true;
    }
    if (common.kelmApplianceBackingup) {
        applianceAnswer(result, resultText, false, applianceBackupText::stillWorking);
        return true;
    }
    if (common.props->StringEx(backupStorageKey, "").empty()) {
        applianceAnswer(result, resultText, false, applianceBackupText::noBackupStorage);
        return true;
    }
    // Success here says only that the start was requested; how the run ended is reported by
    // trKelmApplianceBackupStatus.
    startKelmApplianceBackup(fullBackup.get());
    applianceAnswer(result, resultText, true, applianceText::success);
    return true;
}

}  // namespace vorn
