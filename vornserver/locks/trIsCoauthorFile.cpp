/*
 * Answers ICAF by turning the client path into a server path, checking the user's access, and then
 * looking up the mark's owner.
 */
#include "vornserver/locks/trIsCoauthorFile.h"

#include "vornserver/hq/sharedState.h"
#include "vornserver/protocol/session.h"
#include "vornserver/storage/secretFolder.h"
#include "vornserver/storage/storagePath.h"

namespace vorn {

void trIsCoauthorFile::setVars() {
    sessionbase::setVars();
    req = {&dir, &sessionID};
    res.insert(res.end(), {&owner, &coauthorFile});
}

bool trIsCoauthorFile::process(session& s) {
    // The session ID must be present, but nothing below reads it.
    if (dir.v.empty() || sessionID.v.empty()) return refuse(invalidRequestText);
    auto file = serverPathsOf(dir.v);
    if (file.err) return refuse(invalidRequestText);
    const std::string& path = file.value.named;
    if (!isAccessiblePathEx(s.orgID, s.userID, path, file.value.resolved)) {
        return failInfo(s, "The path can't be accessed by the user");
    }

    const std::string markOwner = ownerCoauthorFile(path);
    // An empty owner means there is no mark, and both answer fields follow from that one lookup.
    owner.v = markOwner.empty() ? "" : ownerText(markOwner);
    coauthorFile.set(!markOwner.empty());
    return succeed();
}

}  // namespace vorn
