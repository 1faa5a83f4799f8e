/*
 * Freezes one folder on a client's request. The request is narrowed step by step: a usable path,
 * the mode check, the session ID, then the root and already-frozen cases, and FreezeFolder runs
 * last. The reply names the owner and sets the result flag in both success cases.
 */
#include "vornserver/protection/trFreezeFolder.h"

#include "vesk/util/path.h"
#include "vornserver/core/common.h"
#include "vornserver/core/loggers.h"
#include "vornserver/protocol/session.h"
#include "vornserver/protocol/sessionIDCheck.h"
#include "vornserver/storage/freeze.h"

namespace vorn {

void trFreezeFolder::setVars() {
    sessionbase::setVars();
    req = {&dir, &sessionID};
    res.push_back(&owner);
    res.push_back(&freezeResult);
}

bool trFreezeFolder::process(session& s) {
    std::string path;
    if (sessionID.v.empty() || !physicalPath(dir.v, true, path)) return invalidRequest();
    if (refusedHere(s, "TR Freeze Folder can't use in the Native WORM mode!")) return true;
    sessionCheck check = checkSessionID(s, sessionID.v);
    if (!check.valid) return refuse(check.message);

    if (path == vesk::CleanPath(common.VornServerInfo.ServerInfo.ServicePath)) {
        infoL(s, "Requsted to freeze the service root path has been rejected");
        return refuse("The root folder can't be frozen");
    }
    // An already frozen folder counts as success: the owner returned is whoever froze it, perhaps
    // through an ancestor, and no second mark is written.
    if (s.freeze->IsFrozenFolder(path)) {
        auto who = s.freeze->WhoisFreezeFolder(path);
        if (who.err) {
            errL(s, "The folder '%s' has frozen but can't get who was freeze the folder", path);
            return refuse(fmt::sprintf("The folder '%s' has frozen but can't get who was freeze the folder", path));
        }
        owner.v = who.value;
        freezeResult.set(true);
        infolog.Printf("Requested freezes the folder '%s' but it's already frozen", path);
        return succeed();
    }
    if (vesk::Error err = s.freeze->FreezeFolder(path, s.userID)) {
        errL(s, "Can't freeze the folder '%s'. %s", path, err.text());
        return refuse(err.text());
    }
    owner.v = s.userID;
    freezeResult.set(true);
    // Reached just after a new freeze; the already-frozen branch changed nothing and skips it.
    resetFreezes();
    infolog.Printf("The folder '%s' has been frozen", path);
    return succeed();
}

}  // namespace vorn
