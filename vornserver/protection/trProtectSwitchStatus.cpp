/*
 * Reports whether the protect switch is off, read from freshly reloaded settings under the
 * settings lock; in the native WORM mode it fails before touching them.
 */
#include "vornserver/protection/trProtectSwitchStatus.h"

#include "vornserver/core/common.h"
#include "vornserver/protection/wendalSettings.h"

namespace vorn {

void trProtectSwitchStatus::setVars() {
    sessionbase::setVars();
    res.push_back(&switchOff);
}

bool trProtectSwitchStatus::process(session& s) {
    if (common.VornServerInfo.KelmWendal.NativeWORM) {
        return failErr(s, "TR Protect Switch Status can't use in the Native WORM mode!");
    }
    auto& props = *common.props;
    {
        std::lock_guard lock(wendalSettingsSync());
        props.Reload();
        switchOff.set(protectSwitchIsOff(props));
    }
    return succeed();
}

}  // namespace vorn
