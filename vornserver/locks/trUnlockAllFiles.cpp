#include "vornserver/locks/trUnlockAllFiles.h"

#include "vornserver/core/loggers.h"
#include "vornserver/hq/sharedState.h"
#include "vornserver/protocol/session.h"
#include "vornserver/protocol/sessionIDCheck.h"
#include "vornserver/storage/storagePath.h"

namespace vorn {

void trUnlockAllFiles::setVars() {
    sessionbase::setVars();
    req = {&sessionID};
}

bool trUnlockAllFiles::process(session& s) {
    if (!unlockAllFiles(s.userID)) return failErr(s, "Failed to unlocking all files");
    if (!releaseHoldFiles(s.userID))
        return failErr(s, "Failed to releasing all hold files for the user '%s'", s.userID);
    // The pair-lock memory belongs to the client session: only a session
    // registered for this user has it reset.
    if (registeredSession(sessionID.v, s.userID)) (void)resetAllPairLockedFiles(sessionID.v);
    infolog.Printf("Unlocking and releasing all files");
    return succeed();
}

}  // namespace vorn
