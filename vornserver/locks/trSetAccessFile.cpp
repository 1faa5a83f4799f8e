#include "vornserver/locks/trSetAccessFile.h"

#include "vornserver/core/common.h"
#include "vornserver/hq/sharedState.h"
#include "vornserver/protocol/session.h"
#include "vornserver/storage/pathAccess.h"
#include "vornserver/storage/secretFolder.h"
#include "vornserver/storage/storagePath.h"

namespace vorn {

void trSetAccessFile::setVars() {
    sessionbase::setVars();
    req = {&dir};
    res.insert(res.end(), {&processed});
}

bool trSetAccessFile::process(session& s) {
    if (dir.v.empty()) return refuse(invalidRequestText);
    auto file = serverPathsOf(dir.v, true, true);
    if (file.err) return refuse(invalidRequestText);
    const std::string& path = file.value.named;
    if (!isAccessiblePathEx(s.orgID, s.userID, path, file.value.resolved)) {
        return failInfo(s, "The path can't be accessed by the user");
    }
    // A folder's mark reaches every file below it: in one that holds a secret
    // folder the user may not enter, only the files he may access take it.
    const pathUser who{s.orgID, s.userID};
    const bool partly = judgePath(who, path, pathUse::readTree, file.value.resolved) != pathRefusal::none;

    if (partly) {
        // Walked from where it was judged: the files marked are that folder's.
        auto held = vesk::HoldJudged(common.VornServerInfo.ServerInfo.ServicePath, file.value, file.value.resolved);
        bool all = true;
        forEachAccessibleFile(who, held.value, path, [&](int, const std::string&, const std::string& file) {
            if (!setAccessFile(file, s.userID, s.sessionID)) all = false;
        });
        processed.set(all);
    } else {
        processed.set(setAccessFile(path, s.userID, s.sessionID));
    }
    infoL(s, "Make the file '%s' be accessible", path);
    return succeed();
}

}  // namespace vorn
