/*
 * Takes the access marks off one file, once the path has been converted and found open to the
 * user.
 */
#include "vornserver/locks/trResetAccessFile.h"

#include "vornserver/hq/sharedState.h"
#include "vornserver/protocol/session.h"
#include "vornserver/storage/secretFolder.h"
#include "vornserver/storage/storagePath.h"

namespace vorn {

void trResetAccessFile::setVars() {
    sessionbase::setVars();
    req = {&dir};
    res.insert(res.end(), {&processed});
}

bool trResetAccessFile::process(session& s) {
    if (dir.v.empty()) return refuse(invalidRequestText);
    auto file = serverPathsOf(dir.v);
    if (file.err) return refuse(invalidRequestText);
    const std::string& path = file.value.named;
    if (!isAccessiblePathEx(s.orgID, s.userID, path, file.value.resolved)) {
        return failInfo(s, "The path can't be accessed by the user");
    }

    // A second reset of the same file is no error: the request still succeeds, and processed 0
    // says that nothing was taken off.
    processed.set(resetAccessFile(path, s.userID));
    infoL(s, "Reset the file '%s' from the accessible to be normal", path);
    return succeed();
}

}  // namespace vorn
