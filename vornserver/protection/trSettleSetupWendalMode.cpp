/*
 * Marks the setup as settled under the settings lock, and turns the protect switch on when a
 * passcode secret is stored. Without a secret the switch keeps whatever value it had.
 */
#include "vornserver/protection/trSettleSetupWendalMode.h"

#include "vornserver/core/common.h"
#include "vornserver/core/loggers.h"
#include "vornserver/protection/wendalSettings.h"

namespace vorn {

bool trSettleSetupWendalMode::process(session&) {
    auto& props = *common.props;
    std::lock_guard lock(wendalSettingsSync());
    props.Reload();
    const bool withSecret = !props.StringEx(wendalKeys::totpKey, "").empty();
    // Both keys go through one Change call, so the settled flag and the switch are set together.
    props.Change([withSecret](auto& c) {
        c.SetBool(wendalKeys::settleSetup, true);
        if (withSecret) c.SetString(wendalKeys::protectSwitch, "on");
    });
    if (withSecret) {
        infolog.Println("Settled the setup wendal mode and the protect switch has been on");
    } else {
        infolog.Println("Settled the setup wendal mode");
    }
    return succeed();
}

}  // namespace vorn
