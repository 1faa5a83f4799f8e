/*
 * Empties the storage root after three gates in a row: the edition mode, a stored passcode secret
 * and a passcode that matches it. The settings lock covers the reload and the passcode check only,
 * so neither the pause after a wrong code nor the wipe itself runs under it.
 */
#include "vornserver/protection/trResetWorm.h"

#include "vornserver/core/common.h"
#include "vornserver/core/loggers.h"
#include "vornserver/protection/passcode.h"
#include "vornserver/protection/wendalSettings.h"
#include "vornserver/protection/wormStorage.h"

namespace vorn {

void trResetWorm::setVars() {
    sessionbase::setVars();
    req = {&passcode};
}

bool trResetWorm::process(session& s) {
    // As the command line's wipe: outside the edition mode the stored secret
    // alone would guard the whole storage.
    if (!common.VornServerInfo.ServerInfo.KelmWendalMode) {
        return refuse("Resetting the storage is available only in the Kelm Wendal mode");
    }
    auto& props = *common.props;
    // Carries the verdict out of the locked block, because the pause below must not hold up other
    // settings transactions.
    bool opened = false;
    {
        std::lock_guard lock(wendalSettingsSync());
        props.Reload();
        const std::string stored = props.StringEx(wendalKeys::totpKey, "");
        if (stored.empty()) {
            infoL(s, "You have to set the TOTP up before the factory resetting");
            return refuse("You have to set the TOTP up before the factory resetting");
        }
        opened = passcodeOpens(passcode.v, stored);
    }
    if (!opened) {
        pauseAfterWrongPasscode();
        infoL(s, "Invalid a passcode!");
        return refuse("Invalid a passcode!");
    }
    if (vesk::Error err = resetWORM()) return refuse(err.text());
    infolog.Println("The factory resetting has been finished");
    return succeed();
}

}  // namespace vorn
