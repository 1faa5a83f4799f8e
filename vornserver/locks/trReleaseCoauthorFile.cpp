/*
 * Takes the co-authoring mark off a file on request. An empty field, a path that does not convert
 * or one closed to the user ends the request early. Past those checks it succeeds either way, and
 * processed alone tells whether a mark came off.
 */
#include "vornserver/locks/trReleaseCoauthorFile.h"

#include "vornserver/hq/sharedState.h"
#include "vornserver/protocol/session.h"
#include "vornserver/protocol/sessionIDCheck.h"
#include "vornserver/storage/secretFolder.h"
#include "vornserver/storage/storagePath.h"

namespace vorn {

void trReleaseCoauthorFile::setVars() {
    sessionbase::setVars();
    req = {&dir, &sessionID};
    res.insert(res.end(), {&processed});
}

bool trReleaseCoauthorFile::process(session& s) {
    if (dir.v.empty() || sessionID.v.empty()) return refuse(invalidRequestText);
    auto file = serverPathsOf(dir.v);
    if (file.err) return refuse(invalidRequestText);
    const std::string& path = file.value.named;
    if (!isAccessiblePathEx(s.orgID, s.userID, path, file.value.resolved)) {
        return failInfo(s, "The path can't be accessed by the user");
    }

    if (ownerCoauthorFile(path).empty()) {
        processed.set(false);
        return succeed();
    }
    const bool released = releaseCoauthorFile(path, s.userID, false);
    if (released) {
        // The created-file entry goes only after the mark is off and only for a session registered
        // to this user, so naming someone else's session leaves that session's entry alone.
        if (registeredSession(sessionID.v, s.userID)) (void)unregisterCreatedFile(sessionID.v, path);
        infoL(s, "Release the file '%s' from a co-authoring file", path);
    } else {
        warnL(s, "Failed to releasing the file '%s' from a co-authoring file", path);
    }
    processed.set(released);
    return succeed();
}

}  // namespace vorn
