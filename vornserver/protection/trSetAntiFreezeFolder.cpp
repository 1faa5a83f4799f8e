/*
 * Marks a folder as anti-freeze once the settings allow it. The client path becomes a physical one
 * first, the setup state is then checked under the settings lock, and the freeze store is called
 * after that lock is released.
 */
#include "vornserver/protection/trSetAntiFreezeFolder.h"

#include "vornserver/core/common.h"
#include "vornserver/protection/wendalSettings.h"
#include "vornserver/protocol/session.h"
#include "vornserver/storage/freeze.h"

namespace vorn {

void trSetAntiFreezeFolder::setVars() {
    sessionbase::setVars();
    req = {&path};
}

bool trSetAntiFreezeFolder::process(session& s) {
    std::string folder;
    if (!physicalPath(path.v, false, folder)) return invalidRequest();
    if (refusedHere(s, "TR Set Anti-Freeze Folder can't use in the Native WORM mode!")) return true;
    auto& props = *common.props;
    {
        std::lock_guard lock(wendalSettingsSync());
        props.Reload();
        // Reloaded values decide here: an unsettled setup passes whatever the switch says, a
        // settled one only with the switch at "off".
        if (setupSettled(props) && !protectSwitchIsOff(props)) {
            return failErr(s, "Requested setting the anti-freeze folder but it has been setup already");
        }
    }
    if (vesk::Error err = s.freeze->SetAntiFreezeFolder(folder, s.userID)) {
        // The message carries the path as the client sent it, not the physical folder.
        return fail(s, "Can't set the folder '%s' as the anti-freez folder. %s", path.v, err.text());
    }
    return succeed();
}

}  // namespace vorn
