/*
 * Moves or renames one file or folder under the service root, and keeps the records tied to its
 * path in step. The entry point turns both paths into confined forms, runs a chain of checks in
 * which the first refusal ends the request, then pins both entries by their parent folders and
 * goes on checking. Only after that does it touch the disk: a plain rename when both paths share a
 * parent, otherwise a move across folders. A shared request struct carries paths, caller details
 * and the pinned entries to the helpers. Each of the two finishing helpers logs the change,
 * notifies, and releases what was held under the old path.
 */
#include "vornserver/background/fileSearch.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/core/loggers.h"
#include "vornserver/files/globalMoveFile.h"
#include "vornserver/files/requestSession.h"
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

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "vesk/base/io.h"
#include "vesk/files/files.h"
#include "vesk/util/path.h"

namespace vorn {

namespace {

// Lives for one request only: the strings taken by reference belong to the caller of
// globalMoveFile, so an instance must not outlive that call.
struct moveRequest {
    std::string oldPath, newPath;
    // The last component of each path. Messages pushed to clients use these instead of the full
    // paths.
    std::string sourceName, targetName;
    // Both entries held where they were judged: a file moves between these
    // folders, whatever their paths lead to by then.
    vesk::HeldPath from, to;
    const std::string& sessionID;
    const std::string& userID;
    const std::string& clientAddress;
    int apiID;
    int64_t accessDuration;
    // May be null. Pushing and session logging then fall away, and the checks that need a session
    // are skipped.
    session* s;
};

// A refusal also pushed to the user's clients, when there is a session.
fileLevel pushed(const moveRequest& r, fileLevel refusal, const std::string& kor, const std::string& eng) {
    if (r.s) pushReportEx(r.s->userID, kor, eng, "");
    // The refusal goes back unchanged, so a call site can push and return in one statement.
    return refusal;
}

// Writes one record with both paths and an action code, "RN" from renamed and "MV" from
// movedAcross. With a session it goes through that session's log along with its corporation and
// folder IDs.
void dataLog(const moveRequest& r, const char* action) {
    if (r.s) {
        r.s->rwlog->loggingThen(r.userID, r.clientAddress, r.apiID, r.s->corporationID, r.s->folderID,
                                {r.userID, r.s->corporationID, r.s->folderID, r.clientAddress, r.oldPath, r.newPath,
                                 action, 0, r.apiID});
    } else {
        // Without a session there is no corporation or folder to name, so both IDs are written as
        // "0".
        logOnDBEx(r.userID, "0", "0", r.clientAddress, r.oldPath, r.newPath, action, 0, r.apiID);
    }
}

// Bookkeeping after a rename within one folder. The entry already has its new name when this runs,
// so a failure returned from here does not mean that the file is still at the old path.
fileLevel renamed(const moveRequest& r, bool silenceMove, bool newExisted) {
    dataLog(r, "RN");
    goNotifyFileChange(r.oldPath, r.newPath, notifyActionMoved);
    // The created-file mark follows the file from the old path to the new one, but only for a
    // silent move onto a name that was free.
    if (silenceMove && !newExisted) {
        unregisterCreatedFile(r.sessionID, r.oldPath);
        if (!registerCreatedFile(r.sessionID, r.newPath, false, r.accessDuration)) {
            return levelFail(2, "Renamed the file from '%s' to '%s' has been failed because couldn't found the session ID",
                             r.oldPath, r.newPath);
        }
    }
    // Hold and co-author records are keyed by path, and the old path no longer names this file.
    dropHoldFile(r.oldPath);
    releaseCoauthorFile(r.oldPath, r.userID, true);
    infolog.Printf("User [%s] Renaming the file from '%s' to '%s'", getUserName(r.userID), r.oldPath, r.newPath);
    return {};
}

// Does the move itself and its bookkeeping. It also serves two paths in the same folder when the
// direct rename failed. The source stat must be taken before the move, as it supplies both the
// entry type and the time to restore.
fileLevel movedAcross(const moveRequest& r, bool silenceMove, bool newExisted, const struct stat& source,
                      const std::string& newClientMountedLetter) {
    if (r.s && vesk::files::Exists(r.newPath) && r.s->isRansomwarePrevention(newClientMountedLetter, r.newPath)) {
        // Any one of the three is enough to overwrite: the target is co-authored, this session
        // created it, or this user holds its lock. The hold check below is needed as well, so a
        // target the session created itself is still refused while canWriteHoldFile says no.
        const bool privileged = isCoauthorFile(r.newPath) || isCreatedFile(r.sessionID, r.newPath) ||
                                whoisLockedFile(r.newPath) == r.userID;
        if (!privileged || !canWriteHoldFile(r.userID, r.newPath)) {
            return levelFail(1,
                             "Prevent moving the file from '%s' to '%s', the target file already exists and the user "
                             "has no privilege for the target file",
                             r.oldPath, r.newPath);
        }
    }
    // The stat describes the link and not what it points to, so a link to a folder takes this
    // branch and is renamed as a single entry.
    if (!S_ISDIR(source.st_mode)) {
        // Names are resolved against the held folder descriptors, not the full paths, so a parent
        // swapped in the meantime cannot redirect the move. An existing target file is replaced in
        // the same step.
        if (::renameat(r.from.folder.get(), r.from.name.c_str(), r.to.folder.get(), r.to.name.c_str()) != 0) {
            return levelFail(3, "Can't moving the file from '%s' to '%s'", r.oldPath, r.newPath);
        }
        // Search and revision entries change only once the rename has succeeded, so a failed move
        // leaves them pointing at the old path. The revision rows are moved only when the move is
        // not silent.
        if (common.search) common.search->renameFile(r.oldPath, r.newPath);
        if (!silenceMove) revision::Move(common.db, r.oldPath, r.newPath, false);
    } else if (!moveHeld(r.from, r.oldPath, r.to, r.newPath, silenceMove)) {
        return levelFail(3, "Can't moving the file from '%s' to '%s'", r.oldPath, r.newPath);
    }
    goNotifyFileChange(r.oldPath, r.newPath, notifyActionMoved);
    dataLog(r, "MV");
    infolog.Printf("Moved the file from '%s' to '%s'", r.oldPath, r.newPath);
    if (silenceMove) {
        unregisterCreatedFile(r.sessionID, r.oldPath);
        // The old mark is dropped in either case, but the new path is registered only if nothing
        // was there before. With an existing target the condition stops at its first half and no
        // registration is tried.
        if (!newExisted && !registerCreatedFile(r.sessionID, r.newPath, false, r.accessDuration)) {
            return levelFail(2, "Can't moving the file from '%s' to '%s' because couldn't found the session ID",
                             r.oldPath, r.newPath);
        }
    }
    dropHoldFile(r.oldPath);
    releaseCoauthorFile(r.oldPath, r.userID, true);
    // The move is done and recorded; times that cannot be set are no reason
    // to end the connection.
    const struct timespec times[2] = {source.st_mtim, source.st_mtim};
    // Both slots carry the source's modification time, so the access time is set to it too. The
    // flag makes the call act on a link itself and not on its target.
    if (::utimensat(r.to.folder.get(), r.to.name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        warnlog.Printf("Can't set the times of the moved file '%s'. error: %s", r.newPath, vesk::io::ErrnoText(errno));
    }
    return {};
}

}  // namespace

// Checks run in a fixed order and the first that fails decides the answer the client gets. Nothing
// is renamed until all of them have passed. replaceExist permits an existing target, while
// silenceMove picks the lock rules and how created-file marks and revisions are treated.
fileLevel globalMoveFile(const std::string& oldPath, const std::string& oldClientMountedLetter,
                         const std::string& newPath, const std::string& newClientMountedLetter,
                         const std::string& sessionID, bool replaceExist, bool silenceMove, const std::string& userID,
                         const std::string& orgID, const std::string& clientAddress, int apiID,
                         int64_t accessDuration, session* s) {
    const auto& settings = common.VornServerInfo.ServerInfo;
    const std::string root = vesk::CleanPath(settings.ServicePath);
    // One walk for each path gives its resolved and entry forms for every
    // check below.
    auto confinedOld = vesk::ConfineAndResolveFull(root, oldPath);
    auto confinedNew = vesk::ConfineAndResolveFull(root, newPath);
    // The root itself may be neither source nor target; only entries below it can be moved.
    if (!confinedOld.ok() || !confinedNew.ok() || confinedOld.value.named == root || confinedNew.value.named == root) {
        return levelFail(3, "Invalid request");
    }
    const vesk::ConfinedPath& from = confinedOld.value;
    const vesk::ConfinedPath& to = confinedNew.value;
    // The two held entries start empty and are filled further down, so neither renamed nor
    // movedAcross may be called before that.
    moveRequest r{from.named, to.named, vesk::NewPath(from.named).FileName(), vesk::NewPath(to.named).FileName(),
                  {}, {}, sessionID, userID, clientAddress, apiID, accessDuration, s};
    const std::string& old = r.oldPath;
    const std::string& neu = r.newPath;

    // This only leaves a warning in the log; the request carries on.
    if (s && wrongClientVersion(*s)) {
        warnlog.Printf("User [%s] has a wrong client version", getUserName(userID));
    }
    // The marks this move changes belong to that client session.
    if (!sessionID.empty()) {
        sessionCheck check = checkSessionID(userID, sessionID);
        if (!check.valid) return {2, vesk::fail(check.message)};
    }
    waitForEncryptSwitchingFile(old);
    waitForEncryptSwitchingFile(neu);

    if (settings.KelmWendalMode && common.VornServerInfo.KelmWendal.NativeWORM) {
        return levelFail(
            1, "The path ('%s', '%s') can't be moved or renamed because of the server running as Native WORM mode", old,
            neu);
    }
    // A folder that holds a frozen folder, or a secret folder the user may not
    // enter, would take it along.
    if (settings.KelmWendalMode && s && s->freeze &&
        (s->freeze->IsFrozenFile(old, from.resolved) || s->freeze->HoldsFrozenFolder(old, from.entry) ||
         s->freeze->IsFrozenFile(neu, to.resolved))) {
        return levelFail(
            1, "The path ('%s', '%s') can't be moved or renamed because one of or all of the folder has been frozen",
            old, neu);
    }
    // Three outcomes: true refuses, false goes on, and an empty value means the check itself
    // failed, which also refuses. The target is looked at only when the source gave a clear false,
    // so a true or empty result from the source stands.
    std::optional<bool> secret = takesSecretFolderCheck(orgID, userID, old, from.entry);
    if (secret && !*secret) secret = secretFolderCheck(orgID, neu, to.entry);
    if (!secret) {
        return levelFail(3, "Can't check whether '%s' or '%s' is or holds a secret folder, so it can't be moved or renamed",
                         r.sourceName, r.targetName);
    }
    if (*secret) {
        return pushed(
            r,
            levelFail(1, "The path can't be moved or renamed because the source '%s' or the target '%s is a SECRET folder",
                      old, neu),
            fmt::sprintf("'%s' 또는 '%s' 폴더는 비밀폴더이므로 이동 또는 변경될 수 없습니다.", r.sourceName, r.targetName),
            fmt::sprintf("The path '%s' or '%s' is a secret folder then the secret folder can't be moved or renamed",
                         r.sourceName, r.targetName));
    }
    // Access is judged with the resolved forms as well as the names, so where a path really leads
    // counts too.
    if (!isAccessiblePathEx(orgID, userID, old, from.resolved) ||
        !isAccessiblePathEx(orgID, userID, neu, to.resolved)) {
        return levelFail(1, "The path '%s' or '%s' can't be accessed by the user", old, neu);
    }
    // Each entry as itself (a link moves as the link, and a link at the
    // target is replaced, never followed), held in the folder judged; one
    // that lies elsewhere now was moved since it was judged.
    // A folder that is missing fails the move where it would have failed.
    auto heldOld = vesk::HoldJudged(root, from.entry);
    // Saved at once because the second HoldJudged call may overwrite errno.
    const bool oldMoved = !heldOld.ok() && errno == EACCES;
    auto heldNew = vesk::HoldJudged(root, to.entry);
    if (oldMoved || (!heldNew.ok() && errno == EACCES)) {
        return levelFail(1, "The path '%s' or '%s' can't be accessed by the user", old, neu);
    }
    r.from = std::move(heldOld.value);
    // This value may hold no folder when the target's parent is missing. That is not refused here;
    // a folder move creates the parent later.
    r.to = std::move(heldNew.value);
    if (s && (s->isReadonlyFile(old) || s->isReadonlyFile(neu))) {
        return levelFail(
            1, "Requested moving a file from '%s' to '%s' but the drive type is READONLY, so the request has been denied",
            old, neu);
    }
    if (common.kelmApplianceBackingup) {
        // Kept in a variable because its text is also pushed as the English message.
        fileLevel refusal =
            levelFail(2, "'%s' or '%s' has been locked due to backing up the storage", r.sourceName, r.targetName);
        return pushed(r, refusal,
                      fmt::sprintf("백업 중이기 때문에 '%s' 또는 '%s'는(은) 이동 또는 변경될 수 없습니다.", r.sourceName,
                                   r.targetName),
                      refusal.err.text());
    }
    if (!canWriteHoldFile(userID, old) || !canWriteHoldFile(userID, neu)) {
        return levelFail(1, "Moving a file from '%s' to '%s' has been failed because the file held by the other process",
                         old, neu);
    }
    const bool oldCoauthor = isCoauthorFile(old);
    const bool newCoauthor = isCoauthorFile(neu);
    // A link is moved as the link itself.
    struct stat source {};
    if (r.from.StatEntry(source) != 0) {
        return levelFail(3, "Moving a file from '%s' to '%s' has been failed because can't get the source file informaton",
                         old, neu);
    }
    // A silent move skips the lock test for whichever path is co-authored, each path on its own.
    // Any other move tests both paths and ignores the co-author flags.
    const bool locked = silenceMove ? (!oldCoauthor && isLockedPath(old, userID)) ||
                                          (!newCoauthor && isLockedPath(neu, userID))
                                    : isLockedPath(old, "") || isLockedPath(neu, "");
    if (locked) {
        fileLevel refusal =
            silenceMove
                ? levelFail(1, "Certain process requested moving a file from '%s' to '%s' but the source file has been locked by other",
                            old, neu)
                : levelFail(1,
                            "Windows File explorer(or Apple Finder) requested moving a file from '%s' to '%s' but the "
                            "source file has been locked",
                            old, neu);
        return pushed(r, refusal,
                      fmt::sprintf("'%s' 또는 '%s'는(은) 편집모드로 잠겨있기 때문에 이동 또는 변경될 수 없습니다.",
                                   r.sourceName, r.targetName),
                      fmt::sprintf("'%s' or '%s' has been locked so it can't be moved or renamed", r.sourceName,
                                   r.targetName));
    }
    struct stat again {};
    if (r.from.StatEntry(again) != 0) {
        return levelFail(1, "Can't get the source file information for move or rename from '%s' to '%s'", old, neu);
    }
    const bool isDir = S_ISDIR(source.st_mode);
    // A file gets a definite false and passes. For a folder, an empty value means the lookup
    // failed and is refused below, so it is not mistaken for "not shared".
    const std::optional<bool> shared = isDir ? isSharedPath(old) : false;
    if (!shared) {
        return levelFail(3,
                         "Can't check whether the folder '%s' is a shared folder, so it can't be moved or renamed",
                         r.sourceName);
    }
    if (*shared) {
        return pushed(r,
                      levelFail(1,
                                "The client requested moving or rename a folder from '%s' to '%s' but the source folder "
                                "is the shared folder",
                                r.sourceName, r.targetName),
                      fmt::sprintf("'%s' 는(은) 공유 폴더이기 때문에 이동 또는 변경될 수 없습니다.", r.sourceName),
                      fmt::sprintf("'%s' is the shared folder so it can't be moved or renamed", r.sourceName));
    }
    struct stat target {};
    // Taken before a missing parent is created and before anything moves, since both finishing
    // helpers need to know whether the target name was free beforehand.
    const bool newExisted = r.to.StatEntry(target) == 0;
    if (newExisted && !replaceExist) {
        return levelFail(3, "Target is already exists. Failed to move file from '%s' to '%s'", old, neu);
    }
    // Applies to silent moves with a session. One exemption lets the source through: created by
    // this session, co-authored, outside the ransomware prevention, or locked by this user.
    if (s && silenceMove && !isCreatedFile(s->sessionID, old) && !oldCoauthor &&
        s->isRansomwarePrevention(oldClientMountedLetter, old) && whoisLockedFile(old) != s->userID) {
        return levelFail(1, "Certain process requested renaming the file from '%s' to '%s' but the source file didn't locked",
                         old, neu);
    }
    // The move across folders would walk into the folder it is making.
    if (isDir && vesk::PathWithin(old, neu)) {
        return levelFail(1, "The folder '%s' can't be moved into itself", old);
    }

    // A folder moved to a place whose folder is missing makes it on the way,
    // from the root and no link followed, so it lies where it was judged.
    if (isDir && !r.to.folder) r.to = holdMadeEntry(to.entry);

    // /a/x to /a/y is tried as a direct rename, while /a/x to /b/x skips it. If that rename fails,
    // control falls through to movedAcross, which tries again and reports the error.
    if (compareParentPath(old, neu) &&
        ::renameat(r.from.folder.get(), r.from.name.c_str(), r.to.folder.get(), r.to.name.c_str()) == 0) {
        return renamed(r, silenceMove, newExisted);
    }
    return movedAcross(r, silenceMove, newExisted, source, newClientMountedLetter);
}

}  // namespace vorn
