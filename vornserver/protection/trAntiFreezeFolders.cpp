#include "vornserver/protection/trAntiFreezeFolders.h"

#include "vesk/util/path.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/protection/wendalSettings.h"
#include "vornserver/protocol/session.h"

namespace vorn {

void trAntiFreezeFolders::setVars() {
    sessionbase::setVars();
    folders.vars = {&folderPath};
    res.push_back(&folders);
}

bool trAntiFreezeFolders::process(session& s) {
    if (refusedHere(s, "TR Anti-Freeze Folders can't use in the Native WORM mode!")) return true;
    // The switch as this process last loaded it; no reload.
    if (!protectSwitchIsOff(*common.props)) {
        warnL(s, "Requested set anti-freeze folders  but the protect switch doesn't off");
        return refuse("The protect switch has turned on");
    }
    folders.reset();
    auto [rows, err] = common.db.Query("select folder from anti_freeze_folder");
    checkErr(err);
    const std::string root = vesk::CleanPath(common.VornServerInfo.ServerInfo.ServicePath);
    while (rows.Next()) {
        const std::string folder = vesk::CleanPath(rows.StringAt(0));
        // A row outside the storage root (the root was moved) has no client path.
        if (!vesk::PathWithin(root, folder)) continue;
        folderPath.v = folder.size() == root.size() ? "/" : folder.substr(root == "/" ? 0 : root.size());
        checkErr(folders.push());
    }
    return succeed();
}

}  // namespace vorn
