/*
 * Runs the factory reset for an administrator and answers with its outcome. After a success it
 * also clears this session's login flags, broadcasts the event and updates the display; a failure
 * just passes on the reset's text.
 */
#include "vornserver/appliancebackup/trKelmApplianceReset.h"

#include "vornserver/appliance/lcdDisplay.h"
#include "vornserver/appliancebackup/globalFactoryReset.h"
#include "vornserver/applianceusers/applianceUsers.h"
#include "vornserver/core/common.h"
#include "vornserver/notify/appliancePush.h"
#include "vornserver/protocol/session.h"

namespace vorn {

void trKelmApplianceReset::setVars() {
    base::setVars();
    res = {&result, &resultText};
}

bool trKelmApplianceReset::process(session& s) {
    if (auto refusal = applianceRefusal(s, applianceRole::administrator)) {
        applianceAnswer(result, resultText, false, *refusal);
        return true;
    }
    // Blocks until the reset ends. Call it without s.sessionSync held, because logoutEveryone
    // locks the sessionSync of each session in the map.
    const factoryResetResult reset = globalFactoryReset();
    if (!reset.ok) {
        applianceAnswer(result, resultText, false, reset.text);
        return true;
    }
    {
        std::lock_guard lock(s.sessionSync);
        s.logined = false;
        s.kelmApplianceAdministrator = false;
    }
    kelmAppliancePushBroadcastEx("kelm_appliance_reset", "");
    applianceAnswer(result, resultText, true, applianceText::success);
    showOnScreen("Device has resetted", lcdRed);
    return true;
}

}  // namespace vorn
