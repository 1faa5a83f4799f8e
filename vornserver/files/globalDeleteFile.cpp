#include "vornserver/files/globalDeleteFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "vesk/base/io.h"
#include "vesk/database/prepare.h"
#include "vesk/database/value.h"
#include "vesk/files/files.h"
#include "vesk/util/path.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/core/loggers.h"
#include "vornserver/core/util.h"
#include "vornserver/hq/sharedState.h"
#include "vornserver/notify/notification.h"
#include "vornserver/protocol/logOnDB.h"
#include "vornserver/protocol/session.h"
#include "vornserver/protocol/sessionIDCheck.h"
#include "vornserver/state/folderPaths.h"
#include "vornserver/state/userNames.h"
#include "vornserver/storage/fileTree.h"
#include "vornserver/storage/freeze.h"
#include "vornserver/storage/revisionRows.h"
#include "vornserver/storage/secretFolder.h"
#include "vornserver/storage/storagePath.h"

namespace vorn {

namespace {

// Everything one delete works with.
struct deleteRequest {
    const std::string& clientMountedLetter;
    const std::string& sessionID;
    const std::string& userID;
    const std::string& orgID;
    const std::string& trashPath;
    const std::string& trashID;
    const std::string& folderID;
    const std::string& clientAddress;
    int logAPI;
    session& s;
    std::string path;  // the server path
    std::string name;  // its last element
    vesk::HeldPath held;  // the entry as itself, in the folder judged
    bool isDir = false;
    int64_t size = 0;
};

// A refusal the user must notice at once: also pushed to the user's clients,
// the texts in the local language and in English with the name filled in.
fileLevel pushed(const deleteRequest& r, fileLevel refusal, const char* kor, const std::string& eng) {
    pushReportEx(r.s.userID, fmt::sprintf(kor, r.name), eng, "");
    return refusal;
}

void dataLog(const deleteRequest& r, const char* action) {
    r.s.rwlog->loggingThen(r.userID, r.clientAddress, r.logAPI, r.s.corporationID, r.s.folderID,
                           {r.userID, r.s.corporationID, r.s.folderID, r.clientAddress, r.path, r.path, action, 0,
                            r.logAPI});
}

// Removes the path for good; `count` adds a removed single file to "Delete a
// file" (removeDirectory counts the files of a folder itself).
fileLevel removeForGood(const deleteRequest& r, bool count) {
    if (r.isDir) {
        if (!removeHeld(r.held, r.path)) return levelFail(3, "Failed to deleting a directory '%s'", r.path);
        return {};
    }
    if (::unlinkat(r.held.folder.get(), r.held.name.c_str(), 0) != 0) {
        return levelFail(3, "Failed to deleting a file '%s'. error: %s", r.path, vesk::io::ErrnoText(errno));
    }
    if (count && common.stat) common.stat->AddValue(statNames::DeleteAFile, 1);
    return {};
}

// After a removal for good: the shared-state marks of the path go with it,
// and the notification target is told.
void forgetRemoved(const deleteRequest& r) {
    releaseCoauthorFile(r.path, r.userID, true);
    dropHoldFile(r.path);
    unlockFile(r.path, r.userID, true);
    resetPairLockedFile(r.sessionID, r.path);
    unregisterCreatedFile(r.sessionID, r.path);
    goNotifyFileChange(r.path, "", notifyActionDeleted);
}

// Silent and forced deletes, and every delete of the web-protection appliance.
fileLevel hardDelete(const deleteRequest& r, const std::string& lockHolder, bool silenceDelete) {
    if (!common.VornServerInfo.ServerInfo.KelmWendalMode &&
        r.s.isRansomwarePrevention(r.clientMountedLetter, r.path) && lockHolder != r.s.userID &&
        !isCoauthorFile(r.path) && !isPairLockedFile(r.sessionID, r.path) && !isCreatedFile(r.sessionID, r.path)) {
        return levelFail(1, "Access denied '%s' by policy to prevent ransomware", r.path);
    }
    if (fileLevel removed = removeForGood(r, true); !removed.ok()) return removed;
    revision::Remove(common.db, r.path, r.isDir);

    if (silenceDelete) {
        infolog.Printf("User [%s] Deleted a file '%s' as silencely", getUserName(r.userID), r.path);
        dataLog(r, "RM");
    } else {
        infolog.Printf("User [%s] Deleted a file '%s'", getUserName(r.userID), r.path);
    }
    // The file is gone for good, so its co-authoring registration ends as on
    // the other ways.
    forgetRemoved(r);
    return {};
}

// Every other delete of the small appliance: for good, revisions untouched.
fileLevel applianceDelete(const deleteRequest& r) {
    if (fileLevel removed = removeForGood(r, false); !removed.ok()) return removed;
    infolog.Printf("User [%s] Deleted the file '%s'", getUserName(r.userID), r.path);
    dataLog(r, "RM");
    forgetRemoved(r);
    return {};
}

void recordTrashMove(const deleteRequest& r, const std::string& target) {
    const auto& settings = common.VornServerInfo.ServerInfo;
    auto p = vesk::prepare::New(common.db);
    if (settings.VaultMode || settings.VaultCloudMode) {
        const int64_t uid = vaultRemoveTrashFiles(r.sessionID, r.path, target, r.trashPath, r.isDir);
        p.Set("id", uid);
        p.Set("user_id", r.userID);
        p.Set("original_path", r.path);
        p.Set("trash_path", target);
        p.Set("is_directory", r.isDir ? 1 : 0);
        p.Set("size", r.size);
        p.SetLiteral("created", "now()");
        checkErr(p.Insert("vault_trash").err);
        return;
    }
    const int64_t uid = removeTrashFiles(r.sessionID, r.path, target, r.trashPath, r.isDir);
    p.Set("ui_userid", r.userID);
    p.Set("fi_folderid", r.trashID);
    p.Set("ti_path", vesk::NewPath(target).FileName());
    p.Set("ti_destid", r.folderID.empty() ? std::string("0") : r.folderID);
    p.Set("ti_destpath", r.path);
    p.Set("ti_fullpath", uid);
    p.Set("ti_isfolder", r.isDir ? 1 : 0);
    p.Set("ti_trashpath", target);
    p.Set("ti_size", r.size);
    p.SetLiteral("ti_regdate", "now()");
    checkErr(p.Insert("trash_info").err);
}

// The move into the trash folder, the target's name made free of conflicts.
fileLevel trashMove(const deleteRequest& r, const vesk::ConfinedPath& trash) {
    const std::string& trashFolder = trash.named;
    // The user must be admitted to the trash folder, and a secret folder is
    // never a trash: what is moved there would leave the user's reach. It is
    // judged where its links lead, where the item goes.
    if (!isAccessiblePathEx(r.orgID, r.userID, trashFolder, trash.resolved) ||
        isSecretFolderEx(r.orgID, trashFolder, trash.resolved)) {
        return levelFail(1, "The trash folder '%s' can't be accessed by the user", trashFolder);
    }
    const std::string testPath = vesk::JoinPath(trashFolder, r.name);
    // Made when missing and opened where it was judged, so that the item goes
    // into that folder whatever its name leads to by then.
    // A link put in its way since is refused as the folder judged is gone.
    const vesk::UniqueFd trashHeld = openJudgedFolder(trash.resolved, true);
    if (!trashHeld && (errno == ELOOP || errno == ENOTDIR || errno == EACCES)) {
        return levelFail(1, "The trash folder '%s' can't be accessed by the user", trashFolder);
    }
    if (!trashHeld) checkErr(vesk::fail(fmt::sprintf("mkdir %s: %s", trashFolder, vesk::io::ErrnoText(errno))));
    // The free name is claimed as the item moves: two deletes of one name at
    // the same moment take two names, and a folder never merges into another.
    const std::string target = moveHeldToFreeName(r.held, r.path, trashHeld.get(), trashFolder, r.name);
    if (target.empty()) {
        return r.isDir ? levelFail(3, "Moving the directory failed from '%s' to '%s' in order to moving to the trash.",
                                   r.path, testPath)
                       : levelFail(3, "Moving the file failed from '%s' to '%s' in order to moving it to the trash",
                                   r.path, testPath);
    }
    goNotifyFileChange(r.path, target, notifyActionMoved);
    recordTrashMove(r, target);

    dropHoldFile(r.path);
    releaseCoauthorFile(r.path, r.userID, true);
    unlockFile(r.path, r.userID, true);
    resetPairLockedFile(r.sessionID, r.path);
    unregisterCreatedFile(r.sessionID, r.path);
    dataLog(r, "TR");
    infolog.Printf(r.isDir ? "User [%s] Moved the directory '%s' into the trash folder instead delete it"
                           : "User [%s] Moved the file '%s' into the trash folder instead delete it",
                   getUserName(r.userID), r.path);
    return {};
}

}  // namespace

fileLevel globalDeleteFile(const std::string& clientMountedLetter, const std::string& sessionID,
                           const std::string& userID, const std::string& filePath, const std::string& orgID,
                           const std::string& trashPath, const std::string& trashID, const std::string& folderID,
                           bool silenceDelete, bool forceDelete, const std::string& clientAddress, int logAPI,
                           session& s) {
    const auto& settings = common.VornServerInfo.ServerInfo;
    auto confined = vesk::ConfineAndResolve(settings.ServicePath, filePath);
    auto trashFolder = vesk::ConfineAndResolve(settings.ServicePath, trashPath);
    // The storage root itself is never deleted.
    if (!confined.ok() || !trashFolder.ok() || confined.value.named == vesk::CleanPath(settings.ServicePath)) {
        return levelFail(3, "Invalid request");
    }
    // The trash row takes the folder ID as a number and the trash ID in 20
    // characters: checked before anything moves, so that no item lands in the
    // trash without its row.
    const auto destID = vesk::xsql::ParseInt64(folderID);
    if ((!folderID.empty() && (!destID || *destID < INT32_MIN || *destID > INT32_MAX)) || trashID.size() > 20) {
        return levelFail(3, "Invalid request");
    }
    // The marks this delete clears belong to that client session.
    if (!sessionID.empty()) {
        sessionCheck check = checkSessionID(userID, sessionID);
        if (!check.valid) return {2, vesk::fail(check.message)};
    }

    deleteRequest r{clientMountedLetter, sessionID, userID, orgID, trashPath, trashID, folderID, clientAddress,
                    logAPI, s};
    // The confining walk's forms serve every check below, unless the disk
    // spells the name otherwise.
    const vesk::ConfinedPath forms = spelledOnDisk(std::move(confined.value));
    r.path = forms.named;
    r.name = vesk::NewPath(r.path).FileName();
    const std::string& path = r.path;

    if (settings.KelmWendalMode && common.VornServerInfo.KelmWendal.NativeWORM) {
        return levelFail(1,
                         "Requested deleting a file '%s' rejected because of the server running as Native WORM mode",
                         path);
    }
    // A folder that holds a frozen folder would take it along.
    if (settings.KelmWendalMode && s.freeze &&
        (s.freeze->IsFrozenFile(path, forms.resolved) || s.freeze->HoldsFrozenFolder(path, forms.entry))) {
        return levelFail(1,
                         "Requested deleting a file '%s' rejected because of the folder where the place consists the "
                         "file has been frozen",
                         path);
    }
    // So would a folder that holds a secret folder the user may not enter.
    const std::optional<bool> secret = takesSecretFolderCheck(orgID, userID, path, forms.entry);
    if (!secret) {
        return levelFail(3, "Can't check whether '%s' is or holds a secret folder, so it can't be deleted", r.name);
    }
    if (*secret) {
        return pushed(r,
                      levelFail(1, "The path '%s' is a secret folder then, the secret folder can't be deleted", path),
                      "'%s' 폴더는 비밀폴더이므로 삭제할 수 없습니다.",
                      fmt::sprintf("The path '%s' is the secret folder then, the secret folder can't be deleted",
                                   r.name));
    }
    waitForEncryptSwitchingFile(path);
    if (s.isReadonlyFile(path)) {
        return levelFail(1, "Requested deleting a file '%s' but the drive type is READONLY, so the request has been denied",
                         path);
    }
    if (common.kelmApplianceBackingup) {
        fileLevel refusal = levelFail(2, "'%s' has been locked due to backing up the storage", r.name);
        return pushed(r, refusal, "백업이 진행 중이기 때문에 '%s'는(은) 삭제될 수 없습니다.", refusal.err.text());
    }
    if (!canWriteHoldFile(userID, path)) {
        return levelFail(1, "Deleting a file '%s' has been failed because the file held by the other process", path);
    }
    // The link itself is what a delete removes, never what it points to; it
    // is held in the folder judged, and one that lies elsewhere now was moved
    // since it was judged.
    auto held = vesk::HoldJudged(settings.ServicePath, forms.entry);
    if (!held.ok() && errno == EACCES) return levelFail(1, "The path '%s' can't be accessed by the user", path);
    if (held.ok()) r.held = std::move(held.value);
    struct stat st {};
    if (!held.ok() || r.held.StatEntry(st) != 0) {
        return levelFail(2, "Can't get an attribute information of the file '%s' to deleting it. error: %s", path,
                         vesk::io::ErrnoText(errno));
    }
    r.isDir = S_ISDIR(st.st_mode);
    r.size = st.st_size;
    if (!isCoauthorFile(path) && isLockedPath(path, userID)) {
        return pushed(r, levelFail(1, "Requested deleting a file '%s' but it's locked", path),
                      "'%s'는(은) 편집모드로 잠겨있기 때문에 삭제할 수 없습니다.",
                      fmt::sprintf("Can't delete '%s' because it has been locked", r.name));
    }
    const std::optional<bool> shared = r.isDir ? isSharedPath(path) : false;
    if (!shared) {
        return levelFail(3, "Can't check whether the folder '%s' is a shared folder, so it can't be deleted", r.name);
    }
    if (*shared) {
        return pushed(r,
                      levelFail(1, "The client requested delete a folder '%s' but the folder is the shared folder",
                                r.name),
                      "'%s' 는(은) 공유 폴더이기 때문에 삭제될 수 없습니다.",
                      fmt::sprintf("'%s' is the shared folder so it can't be deleted", r.name));
    }

    const std::string lockHolder = whoisLockedFile(path);
    if (silenceDelete || forceDelete || settings.WardlynApplianceMode) return hardDelete(r, lockHolder, silenceDelete);
    if (!lockHolder.empty()) return levelFail(1, "Requested deleting a file '%s' but it's locked", path);
    if (settings.KelmApplianceMode) return applianceDelete(r);
    return trashMove(r, trashFolder.value);
}

}  // namespace vorn
