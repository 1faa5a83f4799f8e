#include "vornserver/locks/trLockFile.h"

#include "vornserver/core/common.h"
#include "vornserver/core/loggers.h"
#include "vornserver/hq/sharedState.h"
#include "vornserver/protocol/session.h"
#include "vornserver/protocol/sessionIDCheck.h"
#include "vornserver/storage/pathAccess.h"
#include "vornserver/storage/secretFolder.h"
#include "vornserver/storage/storagePath.h"

namespace vorn {

void trLockFile::setVars() {
    sessionbase::setVars();
    req = {&dir, &sessionID};
    res.insert(res.end(), {&owner, &lockResult, &accessFile});
}

bool trLockFile::process(session& s) {
    if (dir.v.empty() || sessionID.v.empty()) return refuse(invalidRequestText);
    auto file = serverPathsOf(dir.v, true, true);
    if (file.err) return refuse(invalidRequestText);
    const std::string& path = file.value.named;
    if (!isAccessiblePathEx(s.orgID, s.userID, path, file.value.resolved)) {
        return failInfo(s, "The path can't be accessed by the user");
    }
    // A folder's lock reaches every file below it: in one that holds a secret
    // folder the user may not enter, only the files he may access take it.
    const pathUser who{s.orgID, s.userID};
    const bool partly = judgePath(who, path, pathUse::readTree, file.value.resolved) != pathRefusal::none;
    // Reached from where it was judged: a folder walked below it is that one.
    auto held = vesk::HoldJudged(common.VornServerInfo.ServerInfo.ServicePath, file.value, file.value.resolved);

    const std::string previousOwner = whoisLockedFile(path);
    // A session that is not registered for this user takes no lock at all.
    int64_t code = -1;
    if (registeredSession(sessionID.v, s.userID)) {
        if (partly) {
            // Counted as a folder's lock is: the files whose lock was tolerated.
            code = 0;
            forEachAccessibleFile(who, held.value, path,
                                  [&](int folder, const std::string& name, const std::string& file) {
                                      if (lockFileAt(folder, name, file, s.userID, sessionID.v, true) == 0) ++code;
                                  });
        } else {
            code = lockFileAt(held.value.folder.get(), held.value.name, path, s.userID, sessionID.v, true);
        }
    }
    lockResult.v = static_cast<int16_t>(code);
    accessFile.set(isAccessFile(path, s.userID));

    switch (code) {
        case 1:
            infoL(s, "Locked file '%s'", path);
            owner.v = ownerText(s.userID);
            if (common.stat) (void)common.stat->AddValue(statNames::LockAFile, 1);
            return succeed();
        case 0:
            // Tolerated: an access mark in manual access mode, or a
            // co-authoring file that several users lock at once.
            if (common.VornServerInfo.ServerInfo.ManualAccessMode) infoL(s, "Gain the access file '%s'", path);
            owner.v = ownerText(previousOwner);
            return succeed();
        case -3:
            warnlog.Printf("Try to lock file '%s' has failed because of the file does not exists!", path);
            return fail(s, "");
        case -2:
            warnlog.Printf("Try to lock file '%s' has failed because of the file has locked by the other", path);
            if (whoisLockedFile(path) == s.userID) return succeed();
            return fail(s, "");
        case -1:
            warnlog.Printf("Try to lock file '%s' has failed because of the session ID is invalid", path);
            return fail(s, "");
        default:
            return fail(s, "");
    }
}

}  // namespace vorn
