/*
 * Stores freeze and anti-freeze marks as table rows and decides whether a path is covered by one.
 * folderHash reduces a folder to its normal form and hash, convertToAtomList hashes that form and
 * its ancestors, and a `hash in (...)` query finds a mark at or above it. Frozen answers go
 * through the `folders` map under syncFolders, while anti-freeze and below-the-folder answers
 * query the database each time. The writers check the state, change the marks, then add history.
 * None of them updates the map, so the caches must be emptied after a freeze or melt.
 */
#include "vornserver/storage/freeze.h"

#include <sys/stat.h>

#include <optional>

#include "vesk/files/files.h"
#include "vesk/util/path.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/core/loggers.h"
#include "vornserver/core/util.h"
#include "vornserver/storage/fileTree.h"

namespace vorn {
namespace {

const char* const errNotFrozen = "The folder does not frozen";
const char* const errAntiFreeze = "The folder is an anti freeze folder";
const char* const errNotExactlyAntiFreeze = "The folder is not exactly the anti freeze folder";
const char* const errNotExactlyFrozen = "The folder is not exactly the frozen folder";

// The tables collate without regard to case and "_" and "%" are patterns of
// LIKE, so folders are compared by their bytes: the folder itself, or a folder
// whose text begins with it and "/".
const char* const frozenDeleteTree =
    "delete from frozen_folder where cast(folder as binary) = cast(? as binary) "
    "or left(cast(folder as binary), ?) = cast(? as binary)";
const char* const antiFreezeDeleteTree =
    "delete from anti_freeze_folder where cast(folder as binary) = cast(? as binary) "
    "or left(cast(folder as binary), ?) = cast(? as binary)";

// A failed query raises through checkErr, so a failure is never taken for a count of zero.
int64_t countOf(const vesk::xsql::DB& db, const std::string& sql) {
    auto [rec, err] = db.QueryCol(sql);
    checkErr(err);
    return rec.Int64At(0);
}

// The form of a path under the storage root that its links really lead to,
// when it differs from the path as named; nothing for a path outside the root
// or one that cannot be resolved there (confinement refuses those).
std::optional<std::string> resolvedForm(const std::string& path, bool followLast) {
    const std::string& root = common.VornServerInfo.ServerInfo.ServicePath;
    if (root.empty() || !vesk::PathWithin(vesk::CleanPath(root), vesk::CleanPath(path))) return std::nullopt;
    auto resolved = vesk::ResolveFullPath(root, path, followLast);
    if (resolved.err || resolved.value == vesk::CleanPath(path)) return std::nullopt;
    return resolved.value;
}

// Runs `delete` with the folder and its "below" prefix.
vesk::Error deleteTree(const vesk::xsql::DB& db, const char* sql, const std::string& normal) {
    // Prefix and length are both in bytes. For "/data/a" the prefix is "/data/a/", 8 bytes:
    // "/data/a/b" begins with it and is deleted, "/data/ab" does not and stays.
    const std::string below = normal + "/";
    return db.Exec(sql, normal, static_cast<int64_t>(below.size()), below).err;
}

// Makes `folder` and the missing folders above it, element by element
// beneath the storage root: a link on the way is refused, never followed,
// so nothing is made where it leads. A folder outside the root is not made.
void makeBeneathRoot(const std::string& folder) {
    const vesk::HeldPath held = holdMadeEntry(folder);
    // The result is ignored, so a folder that is refused or cannot be made does not stop
    // SetAntiFreezeFolder from storing its mark.
    if (held.folder) (void)vesk::files::MakeFolderAt(held.folder.get(), held.name, 0766);
}

}  // namespace

folderKey folderHash(const std::string& folder) {
    folderKey key{folder, 0};
    // The empty test comes first because back() needs a character. "/" becomes "", and "/data/a//"
    // keeps one slash as "/data/a/".
    if (!key.normal.empty() && key.normal.back() == '/') key.normal.pop_back();
    key.hash = static_cast<int64_t>(stringHash(key.normal));
    return key;
}

// Walks the pieces between slashes and hashes the growing prefix after each one. "/data/a" gives
// the pieces "", "data" and "a", so the prefixes are "/", "/data" and "/data/a". An empty form
// still yields "/", so the list is never empty and `in (...)` stays valid SQL.
std::string convertToAtomList(const std::string& normal) {
    std::string list = "(";
    std::string prefix;
    size_t start = 0;
    while (true) {
        const size_t slash = normal.find('/', start);
        const std::string_view piece =
            std::string_view(normal).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!prefix.empty() && prefix.back() == '/') {
            prefix += piece;
        } else {
            prefix += '/';
            prefix += piece;
        }
        if (list.size() > 1) list += ',';
        list += std::to_string(stringHash(prefix));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    list += ')';
    return list;
}

bool Freeze::IsFrozenFile(const std::string& path) {
    if (frozenFileAsNamed(path)) return true;
    // Through a link to the folder, or to one of its ancestors, the change
    // lands in the folder all the same.
    const std::optional<std::string> resolved = resolvedForm(path, true);
    return resolved && frozenFileAsNamed(*resolved);
}

bool Freeze::IsFrozenFile(const std::string& path, const std::string& resolved) {
    if (frozenFileAsNamed(path)) return true;
    return !resolved.empty() && resolved != vesk::CleanPath(path) && frozenFileAsNamed(resolved);
}

bool Freeze::frozenFileAsNamed(const std::string& path) {
    struct stat st {};
    // stat follows links, so a link to a folder counts as a folder here, under the link's own
    // name. A failed stat is treated like a file.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return isFrozenFolder(folderHash(path));
    const size_t slash = path.rfind('/');
    // The "/" is kept for folderHash to cut: "/k/x.txt" gives "/k/" and then "/k". A name with no
    // "/" gives "", which is looked up as "/".
    return isFrozenFolder(folderHash(slash == std::string::npos ? std::string() : path.substr(0, slash + 1)));
}

bool Freeze::IsFrozenFolder(const std::string& folder) {
    if (isFrozenFolder(folderHash(folder))) return true;
    const std::optional<std::string> resolved = resolvedForm(folder, true);
    return resolved && isFrozenFolder(folderHash(*resolved));
}

bool Freeze::HoldsFrozenFolder(const std::string& folder) {
    if (frozenBelow(folderHash(folder).normal)) return true;
    // The last element is not followed: deleting or moving a link acts on the link, not on the
    // folder it leads to.
    const std::optional<std::string> resolved = resolvedForm(folder, false);
    return resolved && frozenBelow(folderHash(*resolved).normal);
}

bool Freeze::HoldsFrozenFolder(const std::string& folder, const std::string& entry) {
    if (frozenBelow(folderHash(folder).normal)) return true;
    return !entry.empty() && entry != vesk::CleanPath(folder) && frozenBelow(folderHash(entry).normal);
}

bool Freeze::frozenBelow(const std::string& normal) {
    const std::string below = normal + "/";
    auto [rec, err] = db.QueryCol(
        "select count(*) from frozen_folder where left(cast(folder as binary), ?) = cast(? as binary)",
        static_cast<int64_t>(below.size()), below);
    checkErr(err);
    return rec.Int64At(0) > 0;
}

bool Freeze::IsAntiFreezeFolder(const std::string& folder) { return isAntiFreezeFolder(folderHash(folder).normal); }

bool Freeze::isFrozenFolder(const folderKey& key) {
    // The lock is held across the query as well, so resetFolders cannot clear the map between the
    // read and the store and leave an outdated answer behind. The mutex is not recursive, so
    // callers must not hold it.
    std::lock_guard lock(syncFolders);
    if (auto it = folders.find(key.hash); it != folders.end()) return it->second;
    const bool frozen =
        countOf(db, "select count(*) from frozen_folder where hash in " + convertToAtomList(key.normal)) > 0;
    // The entry speaks for the ancestors too, so freezing "/data" outdates the entry of "/data/a";
    // clearing a single key would not be enough. A failing query throws before this store and
    // leaves no entry.
    folders[key.hash] = frozen;
    return frozen;
}

bool Freeze::isAntiFreezeFolder(const std::string& normal) {
    return countOf(db, "select count(*) from anti_freeze_folder where hash in " + convertToAtomList(normal)) >= 1;
}

vesk::Result<std::string> Freeze::WhoisFreezeFolder(const std::string& folder) {
    std::lock_guard lock(syncFolders);
    const folderKey key = folderHash(folder);
    // A cached false ends here with an error, but an unfrozen folder that is not yet in the map
    // goes to the query and yields "".
    if (auto it = folders.find(key.hash); it != folders.end() && !it->second) {
        return {{}, vesk::fail(errNotFrozen)};
    }
    auto [rec, err] = db.QueryCol("select user_id from frozen_folder where hash in " + convertToAtomList(key.normal));
    checkErr(err);
    return {rec.StringAt(0), {}};
}

vesk::Error Freeze::FreezeFolder(const std::string& folder, const std::string& userID) {
    const folderKey key = folderHash(folder);
    // Runs before the lock because isFrozenFolder takes the same mutex. It also caches false for
    // this folder, which stays in the map after the insert until resetFolders.
    if (isFrozenFolder(key)) return {};
    if (isAntiFreezeFolder(key.normal)) return vesk::fail(errAntiFreeze);
    {
        std::lock_guard lock(syncFolders);
        // One transaction: a failed insert must not leave the folders below
        // melted.
        auto [tx, err] = db.Begin();
        if (err) return err;
        auto end = tx.EndOnExit();
        // The folder's own row goes too, so a freeze made by another session and not yet known to
        // this map is replaced, not doubled.
        if (vesk::Error e = deleteTree(tx, frozenDeleteTree, key.normal)) return e;
        if (vesk::Error e = tx.Exec("insert into frozen_folder(hash, user_id, since, folder) values(?, ?, now(), ?)",
                                    key.hash, userID, key.normal)
                                .err) {
            return e;
        }
        if (vesk::Error e = tx.Commit()) return e;
    }
    // Written after the commit, so a failed freeze leaves no history. An error here goes to isErr
    // and the freeze still counts as done.
    isErr(addHistory(key.hash, key.normal, userID, freezeActionFreeze));
    return {};
}

vesk::Error Freeze::MeltFolder(const std::string& folder, const std::string& userID) {
    const folderKey key = folderHash(folder);
    if (!isFrozenFolder(key)) return {};
    {
        std::lock_guard lock(syncFolders);
        auto [tx, err] = db.Begin();
        if (err) return err;
        auto end = tx.EndOnExit();
        // Melting a folder frozen through one above it would only drop the
        // freezes below it while it stays frozen.
        auto [own, ownErr] = tx.QueryCol(
            "select count(*) from frozen_folder where hash = ? and cast(folder as binary) = cast(? as binary)",
            key.hash, key.normal);
        if (ownErr) return ownErr;
        // The hash narrows the search and the byte comparison rules out another folder with the
        // same hash. With just "/m/a" frozen, "/m/a/b" passes isFrozenFolder but counts 0 here.
        if (own.Int64At(0) == 0) return vesk::fail(errNotExactlyFrozen);
        if (vesk::Error e = deleteTree(tx, frozenDeleteTree, key.normal)) return e;
        if (vesk::Error e = tx.Commit()) return e;
    }
    isErr(addHistory(key.hash, key.normal, userID, freezeActionMelt));
    return {};
}

// Works without syncFolders because anti-freeze answers are not cached. It does not ask whether
// the folder is frozen, so an existing freeze stays in force.
vesk::Error Freeze::SetAntiFreezeFolder(const std::string& folder, const std::string& userID) {
    const folderKey key = folderHash(folder);
    if (isAntiFreezeFolder(key.normal)) return {};
    auto [tx, err] = db.Begin();
    if (err) return err;
    auto end = tx.EndOnExit();
    if (vesk::Error e = deleteTree(tx, antiFreezeDeleteTree, key.normal)) return e;
    // The disk is not part of the transaction: a folder made here remains if the insert below
    // fails.
    makeBeneathRoot(folder);
    if (vesk::Error e = tx.Exec("insert into anti_freeze_folder(hash, user_id, since, folder) values(?, ?, now(), ?)",
                                key.hash, userID, key.normal)
                            .err) {
        return e;
    }
    if (vesk::Error e = tx.Commit()) return e;
    isErr(addHistory(key.hash, key.normal, userID, freezeActionSetAntiFreeze));
    infolog.Printf("The folder '%s' has been set as the anti freeze folder", folder);
    return {};
}

vesk::Error Freeze::ResetAntiFreezeFolder(const std::string& folder, const std::string& userID) {
    const folderKey key = folderHash(folder);
    if (!isAntiFreezeFolder(key.normal)) return {};
    auto [own, err] = db.QueryCol("select count(*) from anti_freeze_folder where hash = ?", key.hash);
    if (err) return err;
    // A mark above passes the first check but counts 0 here, since the query asks for the folder's
    // own hash alone.
    if (own.Int64At(0) == 0) return vesk::fail(errNotExactlyAntiFreeze);
    if (vesk::Error e = db.Exec("delete from anti_freeze_folder where hash = ?", key.hash).err) return e;
    isErr(addHistory(key.hash, key.normal, userID, freezeActionResetAntiFreeze));
    infolog.Printf("The folder '%s' has been reset from the anti freeze folder", folder);
    return {};
}

void Freeze::resetFolders() {
    std::lock_guard lock(syncFolders);
    folders.clear();
}

vesk::Error Freeze::addHistory(int64_t hash, const std::string& normal, const std::string& userID, int action) {
    return db
        .Exec("insert into freeze_history(hash, user_id, action, performed_at, folder) values(?, ?, ?, now(), ?)", hash,
              userID, action, normal)
        .err;
}

}  // namespace vorn
