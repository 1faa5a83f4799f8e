/*
 * Checks a client's delete request and hands it to globalDeleteFile, turning the result into the
 * reply. Both the target and the trash folder must lie inside the storage before anything is
 * passed on.
 */
#include "vornserver/core/common.h"
#include "vornserver/files/globalDeleteFile.h"
#include "vornserver/files/requestSession.h"
#include "vornserver/files/trDeleteFile.h"
#include "vornserver/protocol/session.h"

#include "vesk/util/path.h"

namespace vorn {

void trDeleteFile::setVars() {
    sessionbase::setVars();
    req = {&path,    &sessionID,   &forceDelete, &silenceDelete, &trashFolder,
           &folderID, &trashID,    &mountedPath, &ticketID,      &clientMountedLetter};
}

bool trDeleteFile::process(session& s) {
    const std::string& root = common.VornServerInfo.ServerInfo.ServicePath;
    auto target = vesk::ConfinePath(root, path.v);
    // The storage root itself is never deleted.
    if (path.v.empty() || sessionID.v.empty() || !target.ok() || target.value == vesk::CleanPath(root) ||
        !vesk::ConfinePath(root, trashFolder.v).ok()) {
        // A path such as "/" is confined to the root itself and ends here, as do an empty path and
        // an empty session ID.
        return refuse("Invalid request");
    }
    // An unexpected client version is only logged; the delete goes on.
    if (wrongClientVersion(s)) warnL(s, "Wrong client version");

    fileLevel done = globalDeleteFile(clientMountedLetter.v, sessionID.v, s.userID, path.v, s.orgID, trashFolder.v,
                                      trashID.v, folderID.v, silenceDelete.get(), forceDelete.get(), s.clientAddress,
                                      0, s);
    if (!done.ok()) return failEx(done.level, s, "%s", done.err.text());
    return succeed();
}

}  // namespace vorn
