/*
 * Removes the freeze mark from one folder. process checks the path, the mode and the session ID,
 * then the freshly loaded protect switch, then that the mark sits on this very folder, and calls
 * MeltFolder after these have passed. Refusals before that call leave the marks unchanged.
 */
#include "vornserver/protection/trMeltFolder.h"

#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/core/loggers.h"
#include "vornserver/protection/wendalSettings.h"
#include "vornserver/protocol/session.h"
#include "vornserver/protocol/sessionIDCheck.h"
#include "vornserver/storage/freeze.h"

namespace vorn {

namespace {

// Whether the folder itself carries a freeze mark (not only an ancestor).
bool frozenExactly(const std::string& path) {
    int64_t count = 0;
    // The exact hash leaves ancestors out: with /a frozen and /a/b asked for, IsFrozenFolder says
    // yes but this count is 0.
    checkErr(common.db.QueryRow("select count(*) from frozen_folder where hash = ?", folderHash(path).hash).Scan(count));
    return count > 0;
}

}  // namespace

void trMeltFolder::setVars() {
    sessionbase::setVars();
    req = {&dir, &sessionID};
}

bool trMeltFolder::process(session& s) {
    std::string path;
    if (sessionID.v.empty() || !physicalPath(dir.v, true, path)) return invalidRequest();
    if (refusedHere(s, "TR Melt Folder can't use in the Native WORM mode!")) return true;
    sessionCheck check = checkSessionID(s, sessionID.v);
    if (!check.valid) return refuse(check.message);

    auto& props = *common.props;
    {
        // Reloaded under the lock, so the decision rests on the stored switch and not on an older
        // copy. The lock ends with this block and isn't held while melting.
        std::lock_guard lock(wendalSettingsSync());
        props.Reload();
        if (!protectSwitchIsOff(props)) {
            warnL(s, "Requested melting the folder '%s' but the protect switch doesn't off", path);
            return refuse("The protect switch has turned on");
        }
    }
    if (!s.freeze->IsFrozenFolder(path)) {
        infolog.Printf("Requested melting the folder '%s' but it's already melted", path);
        return refuse("The folder is not frozen");
    }
    // Melting here would leave the folder frozen through its ancestor.
    if (!frozenExactly(path)) return refuse("The folder is not exactly the frozen folder");
    if (vesk::Error err = s.freeze->MeltFolder(path, s.userID)) {
        // The cause goes to the log; the client gets a general text.
        errL(s, "Can't melt the folder '%s'. %s", path, err.text());
        return refuse(fmt::sprintf("System error! Can't melt the folder '%s'", path));
    }
    resetFreezes();
    infolog.Printf("The folder '%s' has been melted", path);
    return succeed();
}

}  // namespace vorn
