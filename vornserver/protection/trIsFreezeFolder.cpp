/*
 * Reports a folder's frozen state: process turns the client path into a physical one, stops on a
 * bad path or a refusing mode, and otherwise returns what IsFrozenFolder says.
 */
#include "vornserver/protection/trIsFreezeFolder.h"

#include "vornserver/protocol/session.h"
#include "vornserver/storage/freeze.h"

namespace vorn {

void trIsFreezeFolder::setVars() {
    sessionbase::setVars();
    req = {&path};
    res.push_back(&frozen);
}

bool trIsFreezeFolder::process(session& s) {
    std::string folder;
    if (!physicalPath(path.v, true, folder)) return invalidRequest();
    if (refusedHere(s, "TR Is Freeze Folder can't use in the Native WORM mode!")) return true;
    frozen.set(s.freeze->IsFrozenFolder(folder));
    return succeed();
}

}  // namespace vorn
