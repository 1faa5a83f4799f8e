/*
 * Turns a client's rename or move request into a call of globalMoveFile. Both paths are confined
 * to the storage root first, and an empty or unconfinable one is refused at level 3; a failed move
 * is answered at the level the move itself reports.
 */
#include "vornserver/files/trMoveFile.h"

#include "vesk/util/path.h"
#include "vornserver/core/common.h"
#include "vornserver/core/util.h"
#include "vornserver/files/globalMoveFile.h"
#include "vornserver/protocol/session.h"

namespace vorn {

void trMoveFile::setVars() {
    sessionbase::setVars();
    req = {&oldPath,  &newPath,          &sessionID, &replaceExist, &silenceMove, &ticketID, &clientMountedLetter,
           &oldClientMountedLetter, &newClientMounedLetter};
}

bool trMoveFile::process(session& s) {
    const std::string& root = common.VornServerInfo.ServerInfo.ServicePath;
    auto from = vesk::ConfinePath(root, oldPath.v);
    auto to = vesk::ConfinePath(root, newPath.v);
    if (oldPath.v.empty() || newPath.v.empty() || !from.ok() || !to.ok()) return failEx(3, s, "Invalid request");

    // Only the source is passed through caseSensitivePath; the target goes on as the confining
    // left it.
    fileLevel done = globalMoveFile(caseSensitivePath(from.value), oldClientMountedLetter.v, to.value,
                                    newClientMounedLetter.v, sessionID.v, replaceExist.get(), silenceMove.get(),
                                    s.userID, s.orgID, s.clientAddress, 0, s.accessDuration, &s);
    if (!done.ok()) return failEx(done.level, s, "%s", done.err.text());
    return succeed();
}

}  // namespace vorn
