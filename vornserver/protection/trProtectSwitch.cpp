/*
 * Changes the stored protect switch. When passcodes are disabled by policy, both directions are
 * refused; otherwise "on" is stored at once, and any other word needs a stored secret and a
 * passcode that opens it. The wrong-passcode path leaves the switch as it was and pauses before it
 * refuses.
 */
#include "vornserver/protection/trProtectSwitch.h"

#include "vornserver/core/common.h"
#include "vornserver/core/loggers.h"
#include "vornserver/protection/passcode.h"
#include "vornserver/protection/wendalSettings.h"

namespace vorn {

void trProtectSwitch::setVars() {
    sessionbase::setVars();
    req = {&passcode, &onoff};
    res.push_back(&retOnOff);
}

bool trProtectSwitch::process(session& s) {
    if (!common.VornServerInfo.KelmWendal.TOTPEnabled) {
        infoL(s,
              "Can't manipulate the protect switch logically. You can change the policy by the configuration file on "
              "the server if you want it");
        return refuse("Can't manipulate the protect switch logically");
    }
    auto& props = *common.props;
    {
        // One lock covers reload, check and change, so another holder can't alter the switch or
        // the secret in between.
        std::lock_guard lock(wendalSettingsSync());
        props.Reload();
        if (onoff.v == "on") {
            props.Change([](auto& c) { c.SetString(wendalKeys::protectSwitch, "on"); });
            infolog.Println("The protect switch has been on");
            retOnOff.v = props.StringEx(wendalKeys::protectSwitch, "");
            return succeed();
        }
        const std::string stored = props.StringEx(wendalKeys::totpKey, "");
        if (stored.empty()) {
            infoL(s, "Can't use this function because the TOTP didn't setup");
            return refuse("The TOTP didn't set yet");
        }
        if (passcodeOpens(passcode.v, stored)) {
            props.Change([](auto& c) { c.SetString(wendalKeys::protectSwitch, "off"); });
            infolog.Println("The protect switch has been off");
            retOnOff.v = props.StringEx(wendalKeys::protectSwitch, "");
            return succeed();
        }
    }
    // Placed after the locked block, so the pause doesn't keep other requests from the settings.
    pauseAfterWrongPasscode();
    infoL(s, "Invalid a passcode!");
    return refuse("Invalid a passcode!");
}

}  // namespace vorn
