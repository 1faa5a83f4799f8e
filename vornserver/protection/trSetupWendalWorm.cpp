/*
 * Changes the WORM store's preserve days and daily batch time. The numbers are checked first,
 * without touching the settings or the passcode gate; then the secret is read, the passcode
 * checked and the values stored under one hold of the settings lock.
 */
#include "vornserver/protection/trSetupWendalWorm.h"

#include "vornserver/core/common.h"
#include "vornserver/core/loggers.h"
#include "vornserver/protection/passcode.h"
#include "vornserver/protection/wendalSettings.h"

namespace vorn {

void trSetupWendalWorm::setVars() {
    sessionbase::setVars();
    req = {&preserveDays, &autoRemoveBatchHour, &autoRemoveBatchMinute, &passcode};
}

bool trSetupWendalWorm::process(session& s) {
    // Logs and answers with the same text, so both stay alike.
    auto refuseLogged = [&](const char* text) {
        infoL(s, "%s", text);
        return refuse(text);
    };
    if (preserveDays.v < 1) return refuseLogged("The parameter 'preserveDays' is invalid");
    // Hours run from 0 to 23 and minutes from 0 to 59, so 0:00 and 23:59 are the outermost times
    // accepted.
    if (autoRemoveBatchHour.v < 0 || autoRemoveBatchHour.v > 23) {
        return refuseLogged("The parameter 'autoRemoveBatchHour' is invalid");
    }
    if (autoRemoveBatchMinute.v < 0 || autoRemoveBatchMinute.v > 59) {
        return refuseLogged("The parameter 'autoRemoveBatchMinute' is invalid");
    }
    auto& props = *common.props;
    {
        std::lock_guard lock(wendalSettingsSync());
        props.Reload();
        const std::string stored = props.StringEx(wendalKeys::totpKey, "");
        if (stored.empty()) return refuseLogged("You have to set the TOTP up before setting the preserve days");
        // Success returns from inside the block; a wrong passcode falls out of it, which releases
        // the lock before the pause.
        if (passcodeOpens(passcode.v, stored)) {
            props.Change([this](auto& c) {
                c.SetInt(wendalKeys::wormPreserveDays, preserveDays.v);
                c.SetInt(wendalKeys::wormBatchHour, autoRemoveBatchHour.v);
                c.SetInt(wendalKeys::wormBatchMinute, autoRemoveBatchMinute.v);
            });
            infolog.Printf("Wendal WORM setup has been change. the preserve days = %d, the batch = %d:%d",
                           preserveDays.v, autoRemoveBatchHour.v, autoRemoveBatchMinute.v);
            return succeed();
        }
    }
    pauseAfterWrongPasscode();
    return refuseLogged("Invalid a passcode!");
}

}  // namespace vorn
