/*
 * Clears a folder's anti-freeze mark once the settings allow it. The client path is first turned
 * into a physical one, then the setup state is checked under the settings lock, and the lock is
 * released before the freeze store is called with the user's id.
 */
#include "vornserver/protection/trResetAntiFreezeFolder.h"

#include "vornserver/core/common.h"
#include "vornserver/protection/wendalSettings.h"
#include "vornserver/protocol/session.h"
#include "vornserver/storage/freeze.h"

namespace vorn {

void trResetAntiFreezeFolder::setVars() {
    sessionbase::setVars();
    req = {&path};
}

bool trResetAntiFreezeFolder::process(session& s) {
    std::string folder;
    if (!physicalPath(path.v, false, folder)) return invalidRequest();
    if (refusedHere(s, "TR Reset Anti-Freeze Folder can't use in the Native WORM mode!")) return true;
    auto& props = *common.props;
    {
        std::lock_guard lock(wendalSettingsSync());
        props.Reload();
        // A settled setup blocks the request unless the switch reads "off": settled with no switch
        // stored is refused, settled with "off" goes on.
        if (setupSettled(props) && !protectSwitchIsOff(props)) {
            infoL(s, "Requested reset the anti-freeze folder but it has been setup already");
            return refuse("The setup has been settled already");
        }
    }
    if (vesk::Error err = s.freeze->ResetAntiFreezeFolder(folder, s.userID)) return fail(s, "%s", err.text());
    return succeed();
}

}  // namespace vorn
