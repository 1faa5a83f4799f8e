/*
 * Predicts whether a delete would be allowed and answers the verdict as a flag, so a no is still a
 * successful request. The client's path is confined first, then its forms go through a chain of
 * checks that stops at the first objection: write-once and frozen storage, the user's access,
 * secret folders, read-only files, locks, shared roots, and last whether the path can be held for
 * writing. Nothing is deleted here.
 */
#include "vornserver/files/trIsCanDelete.h"

#include <sys/stat.h>

#include "vesk/util/path.h"
#include "vornserver/core/common.h"
#include "vornserver/core/loggers.h"
#include "vornserver/core/util.h"
#include "vornserver/hq/sharedState.h"
#include "vornserver/protocol/session.h"
#include "vornserver/state/folderPaths.h"
#include "vornserver/storage/freeze.h"
#include "vornserver/storage/secretFolder.h"
#include "vornserver/storage/storagePath.h"

namespace vorn {

void trIsCanDelete::setVars() {
    sessionbase::setVars();
    req = {&path};
    res.push_back(&canDelete);
}

bool isCanDelete(session& s, const vesk::ConfinedPath& forms) {
    const std::string& path = forms.named;
    const auto& settings = common.VornServerInfo.ServerInfo;
    if (settings.KelmWendalMode) {
        // Native write-once storage refuses before anything about the path is looked at.
        if (common.VornServerInfo.KelmWendal.NativeWORM) return false;
        if (s.freeze &&
            (s.freeze->IsFrozenFile(path, forms.resolved) || s.freeze->HoldsFrozenFolder(path, forms.entry))) {
            infolog.Printf("The path '%s' can't be deleted because the folder has been frozen", path);
            return false;
        }
    }
    if (!isAccessiblePathEx(s.orgID, s.userID, path, forms.resolved)) {
        warnlog.Printf("The path '%s' can't be access by the user", path);
        return false;
    }
    // As the delete answers: a secret folder, or a folder holding one the user
    // may not enter, stays.
    if (isSecretFolderEx(s.orgID, path, forms.entry) || holdsSecretFolderEx(s.orgID, s.userID, path, forms.entry)) {
        return false;
    }
    if (s.isReadonlyFile(path)) return false;
    // A lock reported for this user blocks the delete, except on a co-author file.
    if (isLockedPath(path, s.userID) && !isCoauthorFile(path)) return false;
    // lstat judges a link itself, so a link to a folder skips the shared root check; a path that
    // can't be examined, such as a missing one, answers no.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    // A shared root that could not be checked counts as one.
    if (S_ISDIR(st.st_mode) && isSharedPath(path).value_or(true)) return false;
    return canWriteHoldFile(s.userID, path);
}

bool isCanDelete(session& s, const std::string& path) { return isCanDelete(s, storedPathForms(path)); }

bool trIsCanDelete::process(session& s) {
    auto confined = vesk::ConfineAndResolve(common.VornServerInfo.ServerInfo.ServicePath, path.v);
    if (path.v.empty() || !confined.ok()) {
        return refuse("Invalid request");
    }
    // The confining walk's forms serve every check, unless the disk spells
    // the name otherwise.
    const vesk::ConfinedPath forms = spelledOnDisk(std::move(confined.value));
    waitForEncryptSwitchingFile(forms.named);
    canDelete.set(isCanDelete(s, forms));
    return succeed();
}

}  // namespace vorn
