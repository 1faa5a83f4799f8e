/*
 * Gives back the user's lock on one file and reports who holds the file afterwards. The code
 * returned by unlockFile decides the rest: 1 is a real unlock with its session clean-up, 0 only
 * releases the access file, and any other value fails the request.
 */
#include "vornserver/locks/trUnlockFile.h"

#include "vornserver/core/common.h"
#include "vornserver/hq/sharedState.h"
#include "vornserver/protocol/session.h"
#include "vornserver/protocol/sessionIDCheck.h"
#include "vornserver/storage/storagePath.h"

namespace vorn {

void trUnlockFile::setVars() {
    sessionbase::setVars();
    req = {&dir, &sessionID};
    res.insert(res.end(), {&owner, &unlockResult, &accessFile});
}

bool trUnlockFile::process(session& s) {
    if (dir.v.empty() || sessionID.v.empty()) return refuse(invalidRequestText);
    auto file = serverPathOf(dir.v);
    if (file.err) return refuse(invalidRequestText);
    const std::string& path = file.value;

    const int64_t code = unlockFile(path, s.userID, false);
    unlockResult.v = static_cast<int16_t>(code);
    // Asked after unlockFile, so the reply shows the access mark as the unlock left it.
    accessFile.set(isAccessFile(path, s.userID));

    switch (code) {
        case 1: {
            // Read after the unlock as well: it names whoever holds the lock now, not the one who
            // has just given it back.
            owner.v = ownerText(whoisLockedFile(path));
            // The client session's own bookkeeping only for a session that is
            // really this user's.
            const bool registered = registeredSession(sessionID.v, s.userID);
            if (registered) (void)resetPairLockedFile(sessionID.v, path);
            infoL(s, "Unlocked a file '%s'", path);
            if (registered) (void)unregisterCreatedFile(sessionID.v, path);
            // Only code 1 is counted as an unlock, and only where statistics are kept, as
            // common.stat may be null.
            if (common.stat) (void)common.stat->AddValue(statNames::UnlockTheFile, 1);
            return succeed();
        }
        case 0:
            owner.v = ownerText(whoisLockedFile(path));
            infoL(s, "Released the access file '%s'", path);
            return succeed();
        default:
            return failWarn(s, "Failed to unlock a file '%s'", path);
    }
}

}  // namespace vorn
