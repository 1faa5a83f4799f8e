// Co-authoring and access marks: memory under globalSync, rows in
// coauthor_file and access_file written while it is held.

#include "vornserver/state/coauthor.h"

#include <fcntl.h>

#include <cerrno>

#include <fmt/printf.h>

#include "vesk/base/fd.h"
#include "vesk/base/io.h"
#include "vesk/database/prepare.h"
#include "vesk/files/files.h"
#include "vesk/util/path.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/core/loggers.h"
#include "vornserver/core/util.h"
#include "vornserver/state/folderWalk.h"
#include "vornserver/state/holdfile.h"

namespace vorn {

// Keeps two maps of marks by path in step with their database tables. A co-authoring mark starts
// in markEntryAt, which asks the disk what the path is, lets markFolderAt walk a folder, and takes
// globalSync only for the short step that writes one path's mark and row. A folder is therefore
// marked path by path, not in one atomic step, and releasing works the same way. Access marks have
// two memory-only helpers that need the caller's lock, and hq functions that take the lock and add
// the SQL.
std::unordered_map<std::string, coauthorFileInfo> coauthorFiles;
std::unordered_map<std::string, accessFileInfo> accessFiles;

namespace {

// The insert and the delete both get their hash here, so the delete's "hash = ?" matches what the
// insert stored.
int64_t pathHash(const std::string& path) { return static_cast<int64_t>(stringHash(path)); }

}  // namespace

// The guard is not read; asking for it makes the caller show that globalSync is held.
bool isCoauthorFile(const globalGuard&, const std::string& path) { return coauthorFiles.count(path) != 0; }

namespace {

// Declared ahead because the two functions call each other: an entry that is a folder is walked,
// and the walk marks its entries.
vesk::Error markFolderAt(int folder, const std::string& path, const std::string& userID, bool registerOnDB);

// The mark of `fileName`, the entry `name` of the folder open on `folder`
// (AT_FDCWD: `name` is a path): the disk is asked there what it is, and a
// folder is walked from there.
bool markEntryAt(int folder, const std::string& name, const std::string& fileName, const std::string& userID,
                 bool registerOnDB) {
    // The disk is asked before globalSync is taken, so slow file access does not hold up the other
    // users of the shared state.
    pathKind kind = lookUpEntryAt(folder, name);
    if (kind == pathKind::missing) {
        warnlog.Printf("The user '%s' requests setting a file '%s' as a co-authoring file but can't find the file",
                       userID, fileName);
        return false;
    }
    // The files below come first and the folder's own mark last. If the walk fails, the folder
    // stays unmarked while files already marked keep their marks.
    if (kind == pathKind::folder) {
        // A link put in the folder's place since it was looked at is not
        // followed: the walk fails.
        const vesk::UniqueFd opened = openWalkedFolder(folder, name);
        // errno still belongs to the failed open here; a call put between the two lines could
        // overwrite it.
        vesk::Error err = opened ? markFolderAt(opened.get(), fileName, userID, registerOnDB)
                                 : vesk::fail(vesk::io::ErrnoText(errno));
        if (err) {
            errlog.Printf("The user '%s' requests setting a folder '%s' as a co-authoring folder but it failed. %s",
                          userID, fileName, err.text());
            return false;
        }
    }

    // Taken after the walk, because the nested calls take their own guard. The check and the
    // insert below share this one guard, so two callers cannot both find the path free.
    globalGuard held;
    if (isCoauthorFile(held, fileName)) {
        infolog.Printf(
            "The user '%s' requests setting a file '%s' to be a co-authoring file but the file is a co-autoring "
            "file already",
            userID, fileName);
        return false;
    }
    // Memory goes first and is undone if the insert fails. The guard is held throughout, so nobody
    // who takes the lock sees a mark that is later withdrawn.
    coauthorFiles[fileName] = coauthorFileInfo{fileName, userID};
    if (registerOnDB) {
        vesk::prepare::Prepare p(common.db);
        p.Set("hash", pathHash(fileName));
        p.Set("user_id", userID);
        p.Set("path", fileName);
        p.SetLiteral("since", "now()");
        if (auto [res, err] = p.Insert("coauthor_file"); err) {
            errlog.Printf("Can't insert the coauthor file information into the coauthor_file. %s", err.text());
            coauthorFiles.erase(fileName);  // no mark without its row
            return false;
        }
    }
    // Reached once the mark stands, so a refused or failed mark leaves the path's holds alone.
    holdfile::DeleteByHash(fileName);
    infolog.Printf("The user '%s' requests setting a file '%s' to be a co-authoring file", userID, fileName);
    return true;
}

// The files below the folder open on `folder`, named under `path`, each
// reached from its own folder's descriptor.
vesk::Error markFolderAt(int folder, const std::string& path, const std::string& userID, bool registerOnDB) {
    // The listing is read once; a file added to the folder during the loop gets no mark.
    auto [entries, err] = readFolderEntriesAt(folder);
    if (err) return err;
    infolog.Printf("The user '%s' requests set a folder '%s' to be a co-authoring folder", userID, path);
    for (const folderEntry& e : entries) {
        std::string child = vesk::JoinPath(path, e.name);
        // A subfolder goes straight to markFolderAt, not through markEntryAt, which is why its
        // files are marked and it is not.
        if (e.isFolder) {
            // The descriptor stays open until the nested walk returns, so a walk holds one open
            // folder per level of depth.
            const vesk::UniqueFd sub = vesk::files::OpenFolderAt(folder, e.name);
            if (!sub) return vesk::fail(vesk::io::ErrnoText(errno));
            if (vesk::Error nested = markFolderAt(sub.get(), child, userID, registerOnDB)) return nested;
        } else if (walkAsFileAt(e, folder)) {
            // A file marked already counts as a failure too. With a, b and c in the folder and b
            // marked before, a gets its mark, b ends the walk and c is not reached.
            if (!markEntryAt(folder, e.name, child, userID, registerOnDB)) {
                return vesk::fail(fmt::sprintf("Can't set the file '%s' to be a co-authoring file", child));
            }
        }
    }
    return {};
}

}  // namespace

// The path is passed twice: first as the name to look up on disk, then as the key of the map and
// the row.
bool hqSetCoauthorFile(const std::string& fileName, const std::string& userID, bool registerOnDB) {
    return markEntryAt(AT_FDCWD, fileName, fileName, userID, registerOnDB);
}

// `name` is what gets looked up inside the open folder, while `fileName` is the key and the stored
// path. AT_FDCWD is itself negative, so passing it here means no folder, not the working
// directory.
bool hqSetCoauthorFileAt(int folder, const std::string& name, const std::string& fileName, const std::string& userID,
                         bool registerOnDB) {
    // No folder held (it was missing when judged): no name is looked up, the
    // file is missing.
    if (folder < 0) return markEntryAt(AT_FDCWD, "", fileName, userID, registerOnDB);
    return markEntryAt(folder, name, fileName, userID, registerOnDB);
}

// Enters below markEntryAt, so the caller gets an error text instead of a bool and the path itself
// is left unmarked.
vesk::Error hqSetCoauthorFolder(const std::string& path, const std::string& userID, bool registerOnDB) {
    const vesk::UniqueFd folder = openWalkedFolder(AT_FDCWD, path);
    if (!folder) return vesk::fail(vesk::io::ErrnoText(errno));
    return markFolderAt(folder.get(), path, userID, registerOnDB);
}

bool hqReleaseCoauthorFile(const std::string& fileName, const std::string& userID, bool ignoreError) {
    pathKind kind = lookUpPath(fileName);
    // With ignoreError a missing path goes on, so the mark of a file deleted from disk can still
    // be removed.
    if (kind == pathKind::missing && !ignoreError) {
        warnlog.Printf(
            "The user '%s' requests releasing a file '%s' from the co-authoring file but can't find the file",
            userID, fileName);
        return false;
    }
    // The files below are released before the folder's own mark. With ignoreError the folder call
    // returns no error, so this branch can end the release only without it.
    if (kind == pathKind::folder) {
        if (vesk::Error err = hqReleaseCoauthorFolder(fileName, userID, ignoreError)) {
            errlog.Printf("The user '%s' requests releasing a file '%s' from the co-authing file. %s", userID,
                          fileName, err.text());
            return false;
        }
    }

    globalGuard held;
    auto it = coauthorFiles.find(fileName);
    if (it == coauthorFiles.end()) {
        // An unmarked path counts as released here. The folder walk relies on this, since not
        // every file below a folder need have a mark.
        if (ignoreError) return true;
        warnlog.Printf(
            "The user '%s' requests releasing a file '%s' from the co-authoring file but the file doesn't a "
            "co-authring file",
            userID, fileName);
        return false;
    }
    // Kept aside so that a failed delete can put back the same owner.
    coauthorFileInfo removed = std::move(it->second);
    coauthorFiles.erase(it);
    // Two paths can share a hash; only this path's row goes.
    auto [res, err] =
        common.db.Exec("delete from coauthor_file where hash = ? and path = ?", pathHash(fileName), fileName);
    if (dispErrStack(err)) {
        coauthorFiles[fileName] = std::move(removed);  // the row stays, so does the mark
        return false;
    }
    infolog.Printf("The user '%s' requests releasing the file '%s' from the co-authoring file", userID, fileName);
    return true;
}

vesk::Error hqReleaseCoauthorFolder(const std::string& path, const std::string& userID, bool ignoreError) {
    auto [entries, err] = readFolderEntries(path);
    if (err) return ignoreError ? vesk::Error() : err;
    infolog.Printf("The user '%s' requests release a file '%s' from the co-authoring file", userID, path);
    for (const folderEntry& e : entries) {
        std::string child = vesk::JoinPath(path, e.name);
        if (e.isFolder) {
            (void)hqReleaseCoauthorFolder(child, userID, true);
        } else if (walkAsFile(e, child)) {
            // Passing true makes a vanished or unmarked file count as released, so false here
            // means that the delete statement failed.
            if (!hqReleaseCoauthorFile(child, userID, true)) {
                if (ignoreError) return {};
                return vesk::fail(fmt::sprintf("Can't releasing the file '%s' from the co-authoring file", child));
            }
        }
    }
    return {};
}

bool hqIsCoauthorFile(const std::string& path) {
    globalGuard held;
    return isCoauthorFile(held, path);
}

std::string hqOwnerCoauthorFile(const std::string& fileName) {
    globalGuard held;
    auto it = coauthorFiles.find(fileName);
    // The user ID is copied into the result while the guard is still held.
    return it == coauthorFiles.end() ? std::string() : it->second.userID;
}

vesk::Error accessFile(const std::string& fileName, const std::string& userID, const std::string& sessionID) {
    auto it = accessFiles.find(fileName);
    if (it == accessFiles.end()) {
        // The entry is created with its first user inside, so the user map does not start out
        // empty.
        accessFiles[fileName] = accessFileInfo{fileName, {{userID, sessionID}}};
        return {};
    }
    // The first session stays: giving u1 the mark with session 1 and then 2 leaves 1.
    if (it->second.users.count(userID) != 0) {
        warnlog.Printf("The user '%s' has been set the access file '%s' already", userID, fileName);
        return {};
    }
    it->second.users[userID] = sessionID;
    return {};
}

vesk::Error releaseAccessFile(const std::string& fileName, const std::string& userID) {
    auto it = accessFiles.find(fileName);
    // Covers an unknown path and an unknown user at once. The erase inside the condition already
    // takes the mark away when the test passes.
    if (it == accessFiles.end() || it->second.users.erase(userID) == 0) {
        return vesk::fail(fmt::sprintf("The user '%s' didn't set the access file '%s'", userID, fileName));
    }
    // hqSetAccessFile looks only at whether the path has an entry, so an empty one left behind
    // would block the path for everybody.
    if (it->second.users.empty()) accessFiles.erase(it);
    return {};
}

bool hqSetAccessFile(const std::string& path, const std::string& userID, const std::string& sessionID) {
    globalGuard held;
    // Any user's mark refuses the call, even one the same user holds.
    if (accessFiles.count(path) != 0) return false;
    (void)accessFile(path, userID, sessionID);
    // The session is kept in memory only; the row has no column for it in this insert.
    auto [res, err] =
        common.db.Exec("insert into access_file(user_id, path, since) values(?, ?, now())", userID, path);
    if (dispErrStack(err)) {
        (void)releaseAccessFile(path, userID);  // no mark without its row
        return false;
    }
    return true;
}

bool hqResetAccessFile(const std::string& path, const std::string& /*userID*/) {
    globalGuard held;
    auto it = accessFiles.find(path);
    // Memory decides: without a mark here the table is not touched.
    if (it == accessFiles.end()) return false;
    // The delete runs before memory changes, so a failure leaves nothing to restore.
    auto [res, err] = common.db.Exec("delete from access_file where path = ?", path);
    if (dispErrStack(err)) return false;
    // The statement removed every user's rows of the path; so go their marks.
    accessFiles.erase(it);
    return true;
}

bool hqIsAccessFile(const std::string& path, const std::string& userID) {
    globalGuard held;
    auto it = accessFiles.find(path);
    return it != accessFiles.end() && it->second.users.count(userID) != 0;
}

}  // namespace vorn
