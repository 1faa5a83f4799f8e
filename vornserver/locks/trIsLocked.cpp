/*
 * Answers ISLK by turning the client path into a server path, checking the user's access, and then
 * looking up the holder.
 */
#include "vornserver/locks/trIsLocked.h"

#include "vornserver/hq/sharedState.h"
#include "vornserver/protocol/session.h"
#include "vornserver/storage/secretFolder.h"
#include "vornserver/storage/storagePath.h"

namespace vorn {

void trIsLocked::setVars() {
    sessionbase::setVars();
    req = {&dir, &sessionID};
    res.insert(res.end(), {&owner, &locked, &accessFile});
}

bool trIsLocked::process(session& s) {
    // The session ID must be present, but nothing below reads it.
    if (dir.v.empty() || sessionID.v.empty()) return refuse(invalidRequestText);
    auto file = serverPathsOf(dir.v);
    if (file.err) return refuse(invalidRequestText);
    const std::string& path = file.value.named;
    if (!isAccessiblePathEx(s.orgID, s.userID, path, file.value.resolved)) {
        return failInfo(s, "The path can't be accessed by the user");
    }

    const std::string holder = whoisLockedFile(path);
    owner.v = holder.empty() ? "" : ownerText(holder);
    locked.set(!holder.empty());
    // This mark is the asking user's own, whoever holds the lock.
    accessFile.set(isAccessFile(path, s.userID));
    return succeed();
}

}  // namespace vorn
