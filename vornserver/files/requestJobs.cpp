// The copy, move and remove jobs of the general request.
//
// Each entry is checked before anything is done, as a single delete or move
// would check it: every source and destination must be accessible to the
// job's user, move and remove sources must not be (or lie in) a secret folder
// nor be a shared-folder root, and destinations must not be held or locked by
// another user. A folder is never copied or moved into itself.

#include <sys/stat.h>

#include <fmt/printf.h>

#include "vesk/base/io.h"
#include "vesk/files/files.h"
#include "vesk/util/path.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/core/loggers.h"
#include "vornserver/files/processRequest.h"
#include "vornserver/files/requestParams.h"
#include "vornserver/hq/sharedState.h"
#include "vornserver/protocol/logOnDB.h"
#include "vornserver/state/folderPaths.h"
#include "vornserver/storage/fileTree.h"
#include "vornserver/storage/secretFolder.h"

namespace vorn {
namespace {

constexpr const char* inaccessibleText = "The path '%s' can't be accessed by the user";
constexpr const char* heldText = "Some file held by the other process";

bool isFolder(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether `dest` is `source` or lies below it.
bool intoItself(const std::string& source, const std::string& dest) {
    return isFolder(source) && vesk::PathWithin(source, dest);
}

struct refusal {
    int code = 0;  // 0: none
    std::string path;
    std::string message;
};

// The checks every destination takes (copy and move targets).
refusal checkDestination(const processRequest& job, const std::string& dest, const std::string& clientDest,
                         const char* lockedText) {
    if (!isAccessiblePathEx(job.orgID, job.userID, dest))
        return {1, clientDest, fmt::sprintf(inaccessibleText, clientDest)};
    if (!canWriteHoldFile(job.userID, dest)) return {3, clientDest, heldText};
    if (isLockedPath(dest, job.userID)) return {4, clientDest, fmt::sprintf(lockedText, dest)};
    return {};
}

// The checks a source that leaves its place takes (move and remove).
// `held` is the source held where it lies (heldEntryOf); one that could not
// be held is refused with the same text.
refusal checkMovedSource(const processRequest& job, const std::string& source, const std::string& clientSource,
                         const vesk::HeldPath& held) {
    if (!held.folder || !isAccessiblePathEx(job.orgID, job.userID, source) ||
        !isAccessiblePathEx(job.orgID, job.userID, source, held.real) || isSecretFolderEx(job.orgID, source) ||
        isSecretFolderEx(job.orgID, source, held.real) || holdsSecretFolderEx(job.orgID, job.userID, source) ||
        holdsSecretFolderEx(job.orgID, job.userID, source, held.real))
        return {1, clientSource, fmt::sprintf(inaccessibleText, clientSource)};
    if (isFolder(source)) {
        const std::optional<bool> shared = isSharedPath(source);
        if (!shared)
            return {1, clientSource,
                    fmt::sprintf("Can't check whether '%s' is a shared folder so it can't be moved or removed",
                                 clientSource)};
        if (*shared)
            return {1, clientSource,
                    fmt::sprintf("'%s' is the shared folder so it can't be moved or removed", clientSource)};
    }
    return {};
}

// The entry `path` names, itself (a link as the link), held in its folder
// where it lies now; an invalid hold when that folder is missing or leads out.
vesk::HeldPath heldEntryOf(const std::string& path) {
    const std::string& root = common.VornServerInfo.ServerInfo.ServicePath;
    auto entry = vesk::ResolveFullPath(root, path, false);
    if (entry.err) return {};
    auto held = vesk::HoldJudged(root, entry.value);
    return held.ok() ? std::move(held.value) : vesk::HeldPath{};
}

// heldEntryOf of a destination whose folder may be missing (then made, no
// link followed), judged where it lies; an invalid hold when it cannot be
// made or the user may not write there.
vesk::HeldPath heldDestinationOf(const processRequest& job, const std::string& dest) {
    vesk::HeldPath to = heldEntryOf(dest);
    if (!to.folder) {
        auto entry = vesk::ResolveFullPath(common.VornServerInfo.ServerInfo.ServicePath, dest, false);
        if (entry.err) return {};
        to = holdMadeEntry(entry.value);
    }
    if (to.folder && !isAccessiblePathEx(job.orgID, job.userID, dest, to.real)) return {};
    return to;
}

// The drives and base folders of a copy or a move; not valid when one is
// missing, a base folder leaves the storage, or no path is named.
struct transferBases {
    std::string drive, targetDrive, basePath, targetBasePath;
    bool valid = false;
};

transferBases transferBasesOf(const requestParams& params) {
    transferBases b{params.text("drive_letter"), params.text("target_drive_letter"), params.text("base_path"),
                    params.text("target_base_path")};
    b.valid = !b.drive.empty() && !b.targetDrive.empty() && !b.basePath.empty() && !b.targetBasePath.empty() &&
              !params.paths.empty() && !getPhysicalPath(b.basePath, "", false).empty() &&
              !getPhysicalPath(b.targetBasePath, "", false).empty();
    return b;
}

void logRow(const processRequest& job, const std::string& source, const std::string& dest, const char* code) {
    logOnDBEx(job.userID, job.corporationID, job.folderID, job.clientAddress, source, dest, code, 0, 0);
}

}  // namespace

bool processRequest::copy() {
    const requestParams params = decodeRequestParams(param);
    const transferBases b = transferBasesOf(params);
    if (!b.valid) return sendPushFinish(false, 1, "", "Invalid parameters");
    const std::string &basePath = b.basePath, &targetBasePath = b.targetBasePath;

    requestNotify n = newNotify(this, b.drive, b.targetDrive, basePath, targetBasePath);
    // Each source and destination is held where it is judged, and copied
    // through those folders.
    struct heldCopy {
        std::string source, dest;
        vesk::HeldPath from, to;
    };
    std::vector<heldCopy> copies;
    int64_t count = 0;
    for (const requestEntry& entry : params.paths) {
        const std::string source = getPhysicalPath(basePath, entry.sourcePath, true);
        const std::string dest = getPhysicalPath(targetBasePath, entry.destPath, false);
        if (entry.sourcePath.empty() || entry.destPath.empty() || source.empty() || dest.empty() ||
            intoItself(source, dest))
            return sendPushFinish(false, 1, "", "Invalid argument");
        const std::string clientSource = n.getClientPath(source);
        const std::string clientDest = n.getClientTargetPath(dest);
        heldCopy c{source, dest, heldEntryOf(source), heldEntryOf(dest)};
        // A copy of a folder holding a secret folder the user may not enter
        // would hand him its files; one onto a folder holding such a folder
        // would write into it.
        if (!isAccessiblePathEx(orgID, userID, source) || holdsSecretFolderEx(orgID, userID, source) ||
            (c.from.folder && !isAccessiblePathEx(orgID, userID, source, c.from.real)))
            return sendPushFinish(false, 1, clientSource, fmt::sprintf(inaccessibleText, clientSource));
        if (holdsSecretFolderEx(orgID, userID, dest) || (c.to.folder && !isAccessiblePathEx(orgID, userID, dest, c.to.real)))
            return sendPushFinish(false, 1, clientDest, fmt::sprintf(inaccessibleText, clientDest));
        refusal r = checkDestination(*this, dest, clientDest, "Can't copy the file to '%s' but it's locked");
        if (r.code) return sendPushFinish(false, r.code, r.path, r.message);
        count += measureTargetFolder(c.from, source, false);
        copies.push_back(std::move(c));
    }
    sendPushStart(count);

    for (const heldCopy& c : copies) {
        const std::string& source = c.source;
        const std::string& dest = c.dest;
        const std::string clientSource = n.getClientPath(source);
        struct stat st {};
        if (c.from.StatEntry(st) != 0) {
            errlog.Printf("User[%s] The source '%s' not exists. error: %s", userID, source, vesk::io::ErrnoText(errno));
            return sendPushFinish(false, 2, clientSource, "The source not exist");
        }
        // A destination whose folder is missing is made on the way.
        vesk::HeldPath made;
        const vesk::HeldPath& to = c.to.folder ? c.to : (made = heldDestinationOf(*this, dest));
        if (!to.folder) {
            const std::string clientDest = n.getClientTargetPath(dest);
            return sendPushFinish(false, 1, clientDest, fmt::sprintf(inaccessibleText, clientDest));
        }
        if (!copyHeld(c.from, source, to, dest, &n)) {
            // A destination held, opened for writing or locked since the job
            // judged it stays as it is.
            if (n.refusedCode == 3) return sendPushFinish(false, 3, n.getClientTargetPath(n.refusedPath), heldText);
            if (n.refusedCode == 4) {
                return sendPushFinish(false, 4, n.getClientTargetPath(n.refusedPath),
                                      fmt::sprintf("Can't copy the file to '%s' but it's locked", n.refusedPath));
            }
            errlog.Printf("User[%s] Copy failed the file from '%s' to '%s'. error: %s", userID, source, dest,
                          "the copy did not complete");
            return sendPushFinish(false, 5, "", "");
        }
        infolog.Printf("User[%s] TR General Request: Copied the file from '%s' to '%s'", userID, source, dest);
        logRow(*this, source, dest, "CP");
    }
    return sendPushFinish(true, 0, "", "");
}

bool processRequest::move() {
    const requestParams params = decodeRequestParams(param);
    const transferBases b = transferBasesOf(params);
    if (!b.valid) return sendPushFinish(false, 1, "", "Invalid parameters");
    const std::string &basePath = b.basePath, &targetBasePath = b.targetBasePath;

    requestNotify n = newNotify(this, b.drive, b.targetDrive, basePath, targetBasePath);
    sendPushStart(int64_t(params.paths.size()));

    // Each source is held where it is judged and moved from there; a
    // destination too, once the folders on its way exist.
    struct heldMove {
        std::string source, dest;
        vesk::HeldPath from;
    };
    std::vector<heldMove> moves;
    for (const requestEntry& entry : params.paths) {
        const std::string source = getPhysicalPath(basePath, entry.sourcePath, true);
        if (entry.sourcePath.empty() || source.empty()) return sendPushFinish(false, 1, "", "Invalid argument");
        const std::string clientSource = n.getClientPath(source);
        if (!canWriteHoldFile(userID, source)) {
            infolog.Printf(
                "User[%s] TR General Request: Move files has been failed because one of the file held by the other "
                "process",
                userID);
            return sendPushFinish(false, 3, clientSource, heldText);
        }
        const std::string dest = getPhysicalPath(targetBasePath, entry.destPath, false);
        if (entry.destPath.empty() || dest.empty()) return sendPushFinish(false, 1, "", "Invalid argument");
        if (!vesk::files::Exists(source)) return sendPushFinish(false, 2, clientSource, "The source not exists");
        if (isLockedPath(source, "")) {
            infolog.Printf("User[%s] TR General Request. Can't move the file '%s' but it's locked", userID, source);
            return sendPushFinish(false, 4, clientSource, fmt::sprintf("Can't move the file '%s' but it's locked", source));
        }
        if (intoItself(source, dest)) return sendPushFinish(false, 1, clientSource, "Invalid argument");
        heldMove m{source, dest, heldEntryOf(source)};
        refusal r = checkMovedSource(*this, source, clientSource, m.from);
        if (!r.code) r = checkDestination(*this, dest, n.getClientTargetPath(dest), "Can't move the file to '%s' but it's locked");
        if (r.code) return sendPushFinish(false, r.code, r.path, r.message);
        moves.push_back(std::move(m));
    }

    for (const heldMove& m : moves) {
        const std::string& source = m.source;
        const std::string& dest = m.dest;
        struct stat st {};
        if (m.from.StatEntry(st) != 0) continue;
        const vesk::HeldPath to = heldDestinationOf(*this, dest);
        if (!to.folder) {
            const std::string clientDest = n.getClientTargetPath(dest);
            return sendPushFinish(false, 1, clientDest, fmt::sprintf(inaccessibleText, clientDest));
        }
        if (!moveHeld(m.from, source, to, dest, false)) return sendPushFinish(false, 5, "", "");
        infolog.Printf("User[%s] TR General Request: Moved the file from '%s' to '%s'", userID, source, dest);
        logRow(*this, source, dest, "MV");
    }
    return sendPushFinish(true, 0, "", "");
}

bool processRequest::remove() {
    const requestParams params = decodeRequestParams(param);
    const std::string drive = params.text("drive_letter"), basePath = params.text("base_path");
    const std::string folderIDParam = params.text("folder_id"), trashID = params.text("trash_id");
    const std::string trashFolder = params.text("trash_folder");
    const std::string trashRoot = getPhysicalPath(trashFolder, "", false);
    if (drive.empty() || basePath.empty() || folderIDParam.empty() || trashID.empty() || trashFolder.empty() ||
        params.paths.empty() || getPhysicalPath(basePath, "", false).empty() || trashRoot.empty())
        return sendPushFinish(false, 6, "", "Invalid parameters");

    requestNotify n = newNotifyEx(this, drive, basePath);
    sendPushStart(int64_t(params.paths.size()));

    // The trash folder is judged where its links lead, since that is where
    // the items go, and opened there once: every item goes into the folder
    // judged, whatever its name leads to by then.
    auto trash = vesk::ConfineAndResolveFull(common.VornServerInfo.ServerInfo.ServicePath, trashRoot);
    const std::string trashReal = trash.ok() ? trash.value.resolved : "";
    if (!isAccessiblePathEx(orgID, userID, trashRoot, trashReal) || isSecretFolderEx(orgID, trashRoot, trashReal))
        return sendPushFinish(false, 1, trashFolder, fmt::sprintf(inaccessibleText, trashFolder));
    if (!canWriteHoldFile(userID, trashRoot)) return sendPushFinish(false, 3, trashFolder, heldText);
    if (isLockedPath(trashRoot, userID))
        return sendPushFinish(false, 4, trashFolder, fmt::sprintf("Can't remove file '%s' but it's locked", trashRoot));
    // One that can't be opened fails each move as a missing one did.
    const vesk::UniqueFd trashHeld = trashReal.empty() ? vesk::UniqueFd() : openJudgedFolder(trashReal, false);

    // Each entry is held where it is judged and moved to the trash from there.
    struct heldRemoval {
        std::string source;
        vesk::HeldPath held;
    };
    std::vector<heldRemoval> removals;
    for (const requestEntry& entry : params.paths) {
        const std::string source = getPhysicalPath(basePath, entry.path, true);
        if (entry.path.empty() || source.empty()) {
            warnlog.Printf("User[%s] TR General Request. Remove files : invalid argument of the paths", userID);
            return sendPushFinish(false, 1, "", "Invalid argument of the paths");
        }
        const std::string clientSource = n.getClientPath(source);
        if (!canWriteHoldFile(userID, source)) {
            infolog.Printf(
                "User[%s] TR General Request. Remove files has been failed because one of the files held by the other "
                "process",
                userID);
            return sendPushFinish(false, 3, clientSource, heldText);
        }
        if (!vesk::files::Exists(source)) {
            infolog.Printf("User[%s] TR General Request. Can't get the file's attributes information '%s' for removing file",
                           userID, source);
            return sendPushFinish(false, 2, clientSource,
                                  fmt::sprintf("Can't get the file's attributes information '%s' for removing file", source));
        }
        if (isLockedPath(source, "")) {
            infolog.Printf("User[%s] TR General Request. Can't remove file '%s' but it's locked", userID, source);
            return sendPushFinish(false, 4, clientSource, fmt::sprintf("Can't remove file '%s' but it's locked", source));
        }
        vesk::HeldPath held = heldEntryOf(source);
        refusal r = checkMovedSource(*this, source, clientSource, held);
        if (r.code) return sendPushFinish(false, r.code, r.path, r.message);
        removals.push_back({source, std::move(held)});
    }

    const bool vault = common.VornServerInfo.ServerInfo.VaultMode || common.VornServerInfo.ServerInfo.VaultCloudMode;
    for (const heldRemoval& removal : removals) {
        const std::string& source = removal.source;
        const std::string clientSource = n.getClientPath(source);
        struct stat st {};
        if (removal.held.StatEntry(st) != 0) {
            warnlog.Printf("User[%s] TR General Request: Can't remove the file '%s' because the file doesn't exists",
                           userID, source);
            continue;
        }
        const std::string name = source.substr(source.rfind('/') + 1);
        const std::string trashPath = moveHeldToFreeName(removal.held, source, trashHeld.get(), trashRoot, name);
        if (trashPath.empty()) {
            infolog.Printf(
                "User[%s] TR General Request: Can't remove the file '%s' because move the file to trash has been "
                "failed",
                userID, source);
            return sendPushFinish(
                false, 5, clientSource,
                fmt::sprintf("Can't remove the file '%s' because move the file to trash has been failed", source));
        }
        const int64_t uid = newTrashUID();
        const int64_t folderFlag = S_ISDIR(st.st_mode) ? 1 : 0;
        vesk::Error err;
        if (vault) {
            err = common.db
                      .Exec("insert into vault_trash(id, user_id, original_path, trash_path, is_directory, size, "
                            "created) values(?, ?, ?, ?, ?, ?, now())",
                            uid, userID, source, trashPath, folderFlag, int64_t(st.st_size))
                      .err;
        } else {
            err = common.db
                      .Exec("insert into trash_info(ui_userid, fi_folderid, ti_path, ti_destid, ti_destpath, "
                            "ti_fullpath, ti_isfolder, ti_trashpath, ti_size, ti_regdate) "
                            "values(?, ?, ?, ?, ?, ?, ?, ?, ?, now())",
                            userID, trashID, trashPath.substr(trashPath.rfind('/') + 1), folderIDParam, source, uid,
                            folderFlag, trashPath, int64_t(st.st_size))
                      .err;
        }
        if (isErr(err)) {
            errlog.Printf(
                "User[%s] TR General Request. Can't remove the file '%s' because failed to save the record on "
                "trash_info. error: %s",
                userID, source, err.text());
            return sendPushFinish(
                false, 5, clientSource,
                fmt::sprintf("Can't remove the file '%s' because failed to save the record on trash_info", source));
        }
        infolog.Printf(
            "User[%s] TR General Request. Remove the file '%s'. Instead actually remove it but it has been moved to "
            "the trash",
            userID, source);
        dropHoldFile(source);
        unlockFile(source, userID, false);
        logRow(*this, source, source, "TR");
        n.notify(source, "", true);
    }
    return sendPushFinish(true, 0, "", "");
}

}  // namespace vorn
