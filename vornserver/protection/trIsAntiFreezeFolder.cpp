/*
 * Answers whether a folder is anti-freeze: setVars binds the path and the reply flag, and process
 * resolves the path, applies the mode check and copies the answer of IsAntiFreezeFolder into the
 * flag.
 */
#include "vornserver/protection/trIsAntiFreezeFolder.h"

#include "vornserver/protocol/session.h"
#include "vornserver/storage/freeze.h"

namespace vorn {

void trIsAntiFreezeFolder::setVars() {
    sessionbase::setVars();
    req = {&path};
    res.push_back(&antiFreeze);
}

bool trIsAntiFreezeFolder::process(session& s) {
    std::string folder;
    if (!physicalPath(path.v, true, folder)) return invalidRequest();
    if (refusedHere(s, "TR Is Anti-Freeze Folder can't use in the Native WORM mode!")) return true;
    antiFreeze.set(s.freeze->IsAntiFreezeFolder(folder));
    return succeed();
}

}  // namespace vorn
