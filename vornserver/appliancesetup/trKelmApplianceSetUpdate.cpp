/*
 * Turns the number in an administrator's request into one argument for the update program: process
 * refuses other sessions, looks the number up in updateModes, runs the program and answers with
 * success or an error text.
 */
#include "vornserver/appliancesetup/trKelmApplianceSetUpdate.h"

#include "vornserver/appliance/updateClient.h"
#include "vornserver/applianceusers/applianceUsers.h"
#include "vornserver/core/common.h"
#include "vornserver/core/loggers.h"

namespace vorn {

namespace {

struct updateMode {
    int set;
    const char* argument;
    const char* failure;  // logged with the run's error
};

// A further mode needs just a row here. Its failure text serves as the format of the log call, so
// it must hold exactly one %s.
constexpr updateMode updateModes[] = {
    {1, "-instant", "Can't execute the updateclient to set instant update. %s"},
    {2, "-autoupdate", "Can't execute the updateclient to set auto update. %s"},
    {3, "-reset", "Can't execute the updateclient to reset update. %s"},
};

}  // namespace

void trKelmApplianceSetUpdate::setVars() {
    sessionbase::setVars();
    req.push_back(&updateSet);
}

bool trKelmApplianceSetUpdate::process(session& s) {
    if (auto refusal = applianceRefusal(s, applianceRole::administrator)) {
        applianceAnswer(result, resultText, false, *refusal);
        return true;
    }
    for (const updateMode& mode : updateModes) {
        if (mode.set != updateSet.v) continue;
        if (vesk::Error err = runUpdateClient({"-config", common.configPath, mode.argument})) {
            errlog.Printf(mode.failure, err.text());
            applianceAnswer(result, resultText, false, "3:Subsystem error");
        } else {
            applianceAnswer(result, resultText, true, applianceText::success);
        }
        return true;
    }
    // Reached when no row matched, for 0 or 4 say; the update program has not been started.
    errlog.Printf("Can't recognized the update type %d", updateSet.v);
    applianceAnswer(result, resultText, false, "7:Can't recognized the update type");
    return true;
}

}  // namespace vorn
