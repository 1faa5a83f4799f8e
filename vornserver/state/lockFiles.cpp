// File locks: each file operation takes globalSync once and holds it to the
// end, database statements included; folder walks take it per file.

#include "vornserver/state/lockFiles.h"

#include <fcntl.h>

#include <algorithm>
#include <optional>
#include <set>

#include "vesk/base/fd.h"
#include "vesk/files/files.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/core/loggers.h"
#include "vornserver/core/util.h"
#include "vornserver/state/coauthor.h"
#include "vornserver/state/fileHandles.h"
#include "vornserver/state/folderWalk.h"
#include "vornserver/state/globalSync.h"
#include "vornserver/state/holdfile.h"
#include "vornserver/state/sessionRegistry.h"

namespace vorn {

// Refusals and the holder's name are decided from this map, not from the table. An entry taken
// with registerOnDB false has no row of its own, and hqUnlockAllFiles, which goes by rows, then
// leaves it in place.
std::unordered_map<std::string, lockFileInfo> lockFiles;

namespace {

std::string childPath(const std::string& folder, const std::string& name) {
    // A folder given as "/d" or as "/d/" yields the same "/d/a.doc". A doubled slash would make a
    // different key in lockFiles, so one file could be locked twice under two names.
    if (!folder.empty() && folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

// The position of the last "." in the last path component; npos when it has none.
size_t lastDot(const std::string& path) {
    size_t dot = path.rfind('.');
    if (dot == std::string::npos) return dot;
    size_t slash = path.rfind('/');
    // In "/d/my.dir/report" the last dot is at 5 and the last slash at 9: the dot belongs to a
    // folder's name, so the file counts as having none.
    if (slash != std::string::npos && dot < slash) return std::string::npos;
    return dot;
}

// The access mark's session of the user on the path, when the user has one.
std::optional<std::string> markOf(const std::string& path, const std::string& userID) {
    // The caller holds globalSync. Lookup by find adds no entry for a path that is only asked
    // about. A mark may carry an empty session, so "no mark" needs the empty optional rather than
    // an empty string.
    auto it = accessFiles.find(path);
    if (it == accessFiles.end()) return std::nullopt;
    auto u = it->second.users.find(userID);
    if (u == it->second.users.end()) return std::nullopt;
    return u->second;
}

// `path` lower-cased without its trailing "/".
std::string lockedPathBase(const std::string& path) {
    // "/D/A/" becomes "/d/a" and "/" becomes "", so a caller that appends "/" gets a prefix ending
    // in exactly one slash.
    std::string base = lowerText(path);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

// Declared ahead because the two functions call each other: lockEntryAt hands a folder over, and
// the walk comes back to lockEntryAt for its files.
int64_t lockFolderAt(int folder, const std::string& path, const std::string& userID, const std::string& sessionID,
                     bool registerOnDB, bool useAccessMode);

// The lock of `fileName`, the entry `name` of the folder open on `folder`
// (AT_FDCWD: `name` is a path): the disk is asked there what it is, and a
// folder is walked from there.
int64_t lockEntryAt(int folder, const std::string& name, const std::string& fileName, const std::string& userID,
                    const std::string& sessionID, bool registerOnDB, bool useAccessMode, bool sessionCheck) {
    if (sessionCheck && sessionID.empty()) return -1;
    // A session that is named but unknown is refused only when the lock is to get a row. This hold
    // of globalSync ends with the block, before the disk is asked.
    if (sessionCheck && registerOnDB) {
        globalGuard held;
        if (findClientSession(held, sessionID) == nullptr) {
            warnlog.Printf("The session %s, user '%s' requests locking file '%s' but can't find it in pool", sessionID,
                           userID, fileName);
            return -1;
        }
    }
    // The disk is asked with globalSync free, and the folder branch below returns before it is
    // taken again, so a long walk does not keep other requests waiting throughout.
    pathKind kind = lookUpEntryAt(folder, name);
    if (kind == pathKind::missing) {
        if (sessionCheck) {
            warnlog.Printf("The session %s, user '%s' requests locking file '%s' but can't find the file", sessionID,
                           userID, fileName);
        } else {
            warnlog.Printf("The user '%s' requests locking file '%s' but can't find the file", userID, fileName);
        }
        return -3;
    }
    if (kind == pathKind::folder) {
        // A link put in the folder's place since it was looked at is not
        // followed: nothing below it is locked.
        const vesk::UniqueFd opened = openWalkedFolder(folder, name);
        if (!opened) return 0;
        // The descriptor decides which folder is walked, while fileName only supplies the names
        // under which the locks are stored.
        return lockFolderAt(opened.get(), fileName, userID, sessionID, registerOnDB, useAccessMode);
    }

    // One hold covers the check, the change in memory and the statements. Were it split, two
    // requests could both find the file free, or memory and rows could be changed in a different
    // order.
    globalGuard held;
    const bool coauthor = isCoauthorFile(held, fileName);
    const bool created = lockFiles.count(fileName) == 0;
    int64_t lockRowID = 0;
    if (created) {
        // The entry goes in before its row and is taken out again if the insert fails. Nobody sees
        // the state in between, since readers of the map take globalSync too.
        lockFiles[fileName] = lockFileInfo{fileName, userID, sessionID};
        if (registerOnDB) {
            auto [res, err] =
                common.db.Exec("insert into lock_file(user_id, file, since) values(?, ?, now())", userID, fileName);
            if (dispErrStack(err)) {
                lockFiles.erase(fileName);  // no lock without its row
                return -4;
            }
            // Kept so that a failure further down can delete exactly this row by its id. A delete
            // by path would also take rows of other users that name the same file.
            lockRowID = res.LastInsertId;
        }
        if (sessionCheck) {
            infolog.Printf("The session %s, user '%s' requests lock file '%s'", sessionID, userID, fileName);
        } else {
            infolog.Printf("The user '%s' requests lock file '%s'", userID, fileName);
        }
    } else if (!useAccessMode && !coauthor) {
        // The holder's own repeated request ends here as well: outside access mode and
        // co-authoring, a locked file answers -2 whoever asks.
        if (sessionCheck) {
            infolog.Printf("The session %s, user '%s' requests lock file '%s' but the file already locked", sessionID,
                           userID, fileName);
        } else {
            infolog.Printf("The user '%s' requests lock file '%s' but the file already locked", userID, fileName);
        }
        return -2;
    }

    if (useAccessMode) {
        // Has to be read before accessFile sets the mark. Afterwards a new mark could not be told
        // from one the user already had, and the undo would take away the old one.
        const bool hadMark = markOf(fileName, userID).has_value();
        (void)accessFile(fileName, userID, sessionID);
        if (registerOnDB) {
            // Runs for a user who already has the mark too, so one mark in memory can stand for
            // several rows. The unlock deletes by path and user and removes them together.
            auto [res, err] = common.db.Exec("insert into access_file(user_id, path, since) values(?, ?, now())",
                                             userID, fileName);
            if (dispErrStack(err)) {
                // The request failed as a whole: neither its mark nor its lock stays.
                if (!hadMark) (void)releaseAccessFile(fileName, userID);
                if (created) {
                    auto [undone, undoErr] = common.db.Exec("delete from lock_file where id = ?", lockRowID);
                    // The lock leaves memory only when its row is gone. If this delete fails as
                    // well, both stay and still agree.
                    if (!dispErrStack(undoErr)) lockFiles.erase(fileName);
                }
                return -4;
            }
        }
    }
    // Reaching this line with an existing lock means access mode or co-authoring tolerated it: the
    // holder is unchanged and the answer is 0.
    return created ? 1 : 0;
}

// The files below the folder open on `folder`, named under `path`, each
// reached from its own folder's descriptor.
int64_t lockFolderAt(int folder, const std::string& path, const std::string& userID, const std::string& sessionID,
                     bool registerOnDB, bool useAccessMode) {
    auto [entries, err] = readFolderEntriesAt(folder);
    // A folder that cannot be read counts as one without files, so the rest of the walk goes on.
    if (err) return 0;
    infolog.Printf("The session %s, user '%s' requests locking folder '%s'", sessionID, userID, path);
    int64_t count = 0;
    for (const folderEntry& e : entries) {
        std::string child = childPath(path, e.name);
        if (e.isFolder) {
            // Opened relative to its parent's descriptor rather than by path, so renaming a folder
            // higher up during the walk does not lead it elsewhere.
            const vesk::UniqueFd sub = vesk::files::OpenFolderAt(folder, e.name);
            if (sub) count += lockFolderAt(sub.get(), child, userID, sessionID, registerOnDB, useAccessMode);
        } else if (walkAsFileAt(e, folder)) {
            // Only the code 0 is counted. Three files newly locked give 0, three refused with -2
            // also give 0, and three tolerated in access mode give 3.
            if (lockEntryAt(folder, e.name, child, userID, sessionID, registerOnDB, useAccessMode, true) == 0) ++count;
        }
    }
    return count;
}

}  // namespace

int64_t hqLockFile(const std::string& fileName, const std::string& userID, const std::string& sessionID,
                   bool registerOnDB, bool useAccessMode) {
    return hqLockFileEx(fileName, userID, sessionID, registerOnDB, useAccessMode, true);
}

int64_t hqLockFileEx(const std::string& fileName, const std::string& userID, const std::string& sessionID,
                     bool registerOnDB, bool useAccessMode, bool sessionCheck) {
    return lockEntryAt(AT_FDCWD, fileName, fileName, userID, sessionID, registerOnDB, useAccessMode, sessionCheck);
}

int64_t hqLockFileAt(int folder, const std::string& name, const std::string& fileName, const std::string& userID,
                     const std::string& sessionID, bool registerOnDB, bool useAccessMode) {
    // No folder held (it was missing when judged): no name is looked up, the
    // file is missing.
    if (folder < 0) return lockEntryAt(AT_FDCWD, "", fileName, userID, sessionID, registerOnDB, useAccessMode, true);
    return lockEntryAt(folder, name, fileName, userID, sessionID, registerOnDB, useAccessMode, true);
}

int64_t hqLockFolder(const std::string& path, const std::string& userID, const std::string& sessionID,
                     bool registerOnDB, bool useAccessMode) {
    const vesk::UniqueFd folder = openWalkedFolder(AT_FDCWD, path);
    // A missing folder answers 0 here, while hqLockFile on the same path answers -3.
    if (!folder) return 0;
    return lockFolderAt(folder.get(), path, userID, sessionID, registerOnDB, useAccessMode);
}

int64_t hqUnlockFile(const std::string& fileName, const std::string& userID, bool ignoreError,
                     bool useAccessMode) {
    // With ignoreError a missing file is no obstacle: the call goes on to the map and the tables,
    // so the lock of a file already moved or deleted can still be removed.
    pathKind kind = lookUpPath(fileName);
    if (kind == pathKind::missing && !ignoreError) {
        warnlog.Printf("The user '%s' requestes unlock file '%s' but can't find the file", userID, fileName);
        return -1;
    }
    if (kind == pathKind::folder) return hqUnlockFolder(fileName, userID, ignoreError, useAccessMode);

    // Taken after the folder branch, because the walk comes back to this function for its files
    // and each of those calls takes globalSync itself.
    globalGuard held;
    const bool coauthor = isCoauthorFile(held, fileName);
    auto it = lockFiles.find(fileName);
    const bool found = it != lockFiles.end();
    if (!found && !useAccessMode && !coauthor) {
        // Nothing to unlock counts as success when errors are ignored, and the answer is the same
        // 1 as for a lock really removed.
        if (ignoreError) return 1;
        warnlog.Printf("The user '%s' requests unlock file '%s' but the file doesn't locked", userID, fileName);
        return -1;
    }
    if (found) {
        // An empty userID matches whoever holds the lock.
        if (userID.empty() || userID == it->second.userID) {
            // Moved out before the erase, which ends the life of the entry, so that a failed
            // delete can put back the same holder and session.
            lockFileInfo removed = std::move(it->second);
            lockFiles.erase(it);
            // Deletes by file alone, so stale rows of other users for this path go with the
            // holder's.
            auto [res, err] = common.db.Exec("delete from lock_file where file = ?", fileName);
            if (dispErrStack(err)) {
                lockFiles[fileName] = std::move(removed);  // its row stays, so does the lock
                return -1;
            }
            infolog.Printf("The user '%s' requests unlock file '%s'", userID, fileName);
        } else if (!useAccessMode && !coauthor) {
            warnlog.Printf("The user '%s' requests unlock file '%s' but the file locked by the user '%s'", userID,
                           fileName, it->second.userID);
            return -1;
        }
    }
    if (useAccessMode) {
        // The mark's session is read before the release takes the mark away. It is needed to
        // restore the same mark if the rows cannot be deleted.
        std::optional<std::string> markSession = markOf(fileName, userID);
        if (markSession && !releaseAccessFile(fileName, userID)) {
            auto [res, err] =
                common.db.Exec("delete from access_file where path = ? and user_id = ?", fileName, userID);
            if (dispErrStack(err)) {
                (void)accessFile(fileName, userID, *markSession);  // its rows stay, so does the mark
                return -1;
            }
            infolog.Printf("The user '%s' request release access file '%s'", userID, fileName);
        }
    }
    // The code tells whether a lock was found, not whether it was removed: a user who is not the
    // holder gets 1 in access mode though the holder's lock stays.
    return found ? 1 : 0;
}

int64_t hqUnlockFolder(const std::string& path, const std::string& userID, bool ignoreError, bool useAccessMode) {
    auto [entries, err] = readFolderEntries(path);
    if (err) return 0;
    infolog.Printf("The user '%s' requests unlocking folder '%s'", userID, path);
    int64_t sum = 0;
    for (const folderEntry& e : entries) {
        std::string child = childPath(path, e.name);
        if (e.isFolder) {
            sum += hqUnlockFolder(child, userID, ignoreError, useAccessMode);
        } else if (walkAsFile(e, child)) {
            // Codes are added with their signs. Two files unlocked and one refused give 1 + 1 - 1
            // = 1, so a positive sum does not prove that no file was refused.
            sum += hqUnlockFile(child, userID, ignoreError, useAccessMode);
        }
    }
    return sum;
}

bool hqUnlockFileForcely(const std::string& fileName, bool useAccessMode) {
    pathKind kind = lookUpPath(fileName);
    if (kind == pathKind::missing) {
        warnlog.Printf("Unlocking file '%s' forcely but the file doens't exists", fileName);
        return false;
    }
    // A folder succeeds when at least one file below it did. An empty folder therefore answers
    // false.
    if (kind == pathKind::folder) return hqUnlockFolderForcely(fileName, useAccessMode) > 0;

    globalGuard held;
    // Stays empty when memory held no lock, so a failed delete puts back only what was really
    // taken out.
    std::optional<lockFileInfo> removed;
    if (auto it = lockFiles.find(fileName); it != lockFiles.end()) {
        removed = std::move(it->second);
        lockFiles.erase(it);
    } else {
        warnlog.Printf(
            "Unlocking file '%s' forcely but the file doesn't looks locked but try to delete a lock record from DB",
            fileName);
    }
    // Runs even without a lock in memory, which clears stray rows that no entry stands for.
    auto [res, err] = common.db.Exec("delete from lock_file where file = ?", fileName);
    if (dispErrStack(err)) {
        if (removed) lockFiles[fileName] = std::move(*removed);  // its row stays, so does the lock
        return false;
    }
    infolog.Printf("Unlocked file '%s' forcely", fileName);

    // Whatever the access mode: a forced unlock leaves no access to the file behind.
    auto marks = accessFiles.find(fileName);
    if (marks == accessFiles.end()) return true;
    std::vector<std::string> users;
    // The names are copied first because releaseAccessFile, called in the loop below, takes marks
    // out of the very map that holds them.
    for (const auto& entry : marks->second.users) users.push_back(entry.first);
    for (const std::string& user : users) {
        // One statement for each user, with the mark released right after its rows. A failure
        // halfway leaves the remaining users with both mark and rows.
        auto [r, derr] = common.db.Exec("delete from access_file where path = ? and user_id = ?", fileName, user);
        if (dispErrStack(derr)) return false;  // the marks of the rows not deleted stay
        (void)releaseAccessFile(fileName, user);
    }
    return true;
}

int64_t hqUnlockFolderForcely(const std::string& path, bool useAccessMode) {
    auto [entries, err] = readFolderEntries(path);
    if (err) return 0;
    infolog.Printf("Requests unlocking folder '%s' forcely", path);
    int64_t count = 0;
    for (const folderEntry& e : entries) {
        std::string child = childPath(path, e.name);
        if (e.isFolder) {
            count += hqUnlockFolderForcely(child, useAccessMode);
        } else if (walkAsFile(e, child)) {
            // Counts files whose statements ran, locked or not, so an unlocked file adds 1 as
            // well.
            if (hqUnlockFileForcely(child, useAccessMode)) ++count;
        }
    }
    return count;
}

bool hqUnlockAllFiles(const std::string& userID, bool useAccessMode) {
    globalGuard held;
    // Memory follows the rows only once they are gone: a failed read or delete
    // leaves both as they were.
    auto [rows, err] = common.db.Query("select file from lock_file where user_id = ?", userID);
    if (dispErrStack(err)) return false;
    // The paths must be read before the delete, for afterwards no row tells which entries of
    // lockFiles to drop.
    std::vector<std::string> files;
    while (rows.Next()) files.push_back(rows.StringAt(0));
    auto [res, derr] = common.db.Exec("delete from lock_file where user_id = ?", userID);
    if (dispErrStack(derr)) return false;
    for (const std::string& f : files) {
        const auto it = lockFiles.find(f);
        // The row may be stale while another user has locked the file since. Without comparing the
        // holder, that user's lock would vanish from memory and keep its row.
        if (it != lockFiles.end() && it->second.userID == userID) lockFiles.erase(it);
    }
    infolog.Printf("The user '%s' requests unlock all files", userID);
    if (!useAccessMode) return true;
    auto [marks, merr] = common.db.Query("select path from access_file where user_id = ?", userID);
    if (dispErrStack(merr)) return false;
    std::vector<std::string> paths;
    while (marks.Next()) paths.push_back(marks.StringAt(0));
    auto [mres, mderr] = common.db.Exec("delete from access_file where user_id = ?", userID);
    if (dispErrStack(mderr)) return false;
    for (const std::string& p : paths) (void)releaseAccessFile(p, userID);
    infolog.Printf("The user '%s' request release all access files", userID);
    return true;
}

bool hqIsLockedPath(const std::string& path, const std::string& userID) {
    const std::string base = lockedPathBase(path);
    // The slash keeps the comparison to whole components: for "/k/a" the prefix is "/k/a/", which
    // "/k/ab" does not match. For "/" it is "/", so any absolute path lies below.
    const std::string below = base + "/";
    globalGuard held;
    for (const auto& [file, info] : lockFiles) {
        std::string entry = lowerText(file);
        if (entry == base) {
            // The user's own lock on the path itself does not answer yet: the scan goes on, since
            // another entry may still match, such as one differing only in case.
            if (info.userID != userID) return true;
        } else if (entry.compare(0, below.size(), below) == 0) {
            return true;
        }
    }
    return false;
}

std::string hqWhoisLockedFile(const std::string& fileName) {
    globalGuard held;
    auto it = lockFiles.find(fileName);
    // An exact lookup, unlike hqIsLockedPath: another spelling in case finds nothing. The name is
    // copied out while globalSync is held.
    return it == lockFiles.end() ? std::string() : it->second.userID;
}

bool hqIsPairLockedFile(const std::string& sessionID, const std::string& fileName) {
    globalGuard held;
    clientSession* s = findClientSession(held, sessionID);
    if (s == nullptr) return false;
    const size_t dot = lastDot(fileName);
    if (dot == std::string::npos) return false;
    // Asks the table, so a lock held only in memory pairs with nothing. The session pointer stays
    // in use below, which is why globalSync is held across the query.
    auto [rows, err] = common.db.Query("select file from lock_file where user_id = ?", s->userID);
    if (dispErrStack(err)) return false;
    while (rows.Next()) {
        std::string file = rows.StringAt(0);
        // For "/d/report.tmp" the dot is at 9. "/d/report.docx" has it there too with the same
        // nine characters before it and pairs, while "/d/report.x.tmp" has its dot at 11.
        if (lastDot(file) == dot && file.compare(0, dot, fileName, 0, dot) == 0) {
            s->pairLockedFiles.insert(fileName);
            return true;
        }
    }
    return false;
}

std::vector<std::string> hqGetUsingFiles(const std::string& userID) {
    // Before globalSync: the listing takes it itself.
    const std::vector<std::string> sessionIDs = hqGetSessionID(userID);
    globalGuard held;
    std::vector<std::string> files;
    auto [rows, err] = common.db.Query(
        "select distinct file from (select file from lock_file where user_id = ? union select file from hold_file "
        "where user_id = ? and type = ?) as A",
        userID, userID, int64_t{holdfile::WriteHold});
    // A failed query does not end the call: the write holds from memory are still listed.
    if (!dispErrStack(err)) {
        while (rows.Next()) files.push_back(rows.StringAt(0));
    }
    // In process the write holds live in memory, not in hold_file.
    std::set<std::string> seen(files.begin(), files.end());
    for (std::string& p : holdfile::PathsOfUser(userID, holdfile::WriteHold)) {
        // insert copies the path into the set first, so moving it into the list afterwards is
        // sound. A path already read from the tables is not listed again.
        if (seen.insert(p).second) files.push_back(std::move(p));
    }
    // Any session of the user is enough to drop a file, not only the one that locked it.
    std::erase_if(files, [&](const std::string& f) {
        return std::any_of(sessionIDs.begin(), sessionIDs.end(),
                           [&](const std::string& id) { return hqIsCreatedFile(held, id, f); });
    });
    return files;
}

}  // namespace vorn
