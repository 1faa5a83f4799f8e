/*
 * Answers ISAF by turning the client path into a server path, checking the user's access to it,
 * and only then looking up the mark.
 */
#include "vornserver/locks/trIsAccessFile.h"

#include "vornserver/hq/sharedState.h"
#include "vornserver/protocol/session.h"
#include "vornserver/storage/secretFolder.h"
#include "vornserver/storage/storagePath.h"

namespace vorn {

void trIsAccessFile::setVars() {
    sessionbase::setVars();
    req = {&dir};
    res.insert(res.end(), {&accessFile});
}

bool trIsAccessFile::process(session& s) {
    if (dir.v.empty()) return refuse(invalidRequestText);
    auto file = serverPathsOf(dir.v);
    if (file.err) return refuse(invalidRequestText);
    const std::string& path = file.value.named;
    // The check gets the resolved path too, while the mark is looked up by the named one.
    if (!isAccessiblePathEx(s.orgID, s.userID, path, file.value.resolved)) {
        return failInfo(s, "The path can't be accessed by the user");
    }

    accessFile.set(isAccessFile(path, s.userID));
    return succeed();
}

}  // namespace vorn
