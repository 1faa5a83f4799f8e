#pragma once
// Frozen and anti-freeze folders of the edition mode (kelm_wendal_mode). A
// frozen folder, and everything below it at any depth, may not be changed; an
// anti-freeze folder, and every folder below it, may not be frozen. The marks
// live in `frozen_folder` and `anti_freeze_folder`, keyed by the folder hash
// of the folder's normal form, and every change is recorded in
// `freeze_history`. One `Freeze` per client session caches which folders are
// frozen; every cache is emptied after a freeze or a melt.
//
// Folder and path arguments are physical paths (storage root joined with the
// client's path by the caller). A path under the storage root is judged as
// named and as its links really lead, so a link to a frozen folder or to one
// of its ancestors gives no way round the freeze.

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "vesk/base/error.h"
#include "vesk/database/xsql.h"

namespace vorn {

// Codes of `freeze_history.action`.
inline constexpr int freezeActionFreeze = 1;
inline constexpr int freezeActionMelt = 2;
inline constexpr int freezeActionSetAntiFreeze = 3;
inline constexpr int freezeActionResetAntiFreeze = 4;

// A folder's normal form (one trailing "/" cut) and its hash (StringHash of
// the normal form as a non-negative 64-bit value).
struct folderKey {
    std::string normal;
    int64_t hash = 0;
};
folderKey folderHash(const std::string& folder);

// The hashes of the normal form and of every folder above it, from "/" down,
// as the SQL list "(h1,h2,...)". Only digits and commas: it goes into the
// statement text as it is.
std::string convertToAtomList(const std::string& normal);

class Freeze {
public:
    explicit Freeze(vesk::xsql::DB db) : db(std::move(db)) {}

    // Whether the file or folder at `path` lies in a frozen folder: a folder
    // is judged itself, anything else (a file, nothing) by its folder.
    bool IsFrozenFile(const std::string& path);
    // The same for a path whose resolved form (vesk::ResolveFullPath) the
    // caller has at hand ("" when it has none: the path as named decides).
    bool IsFrozenFile(const std::string& path, const std::string& resolved);
    // Whether the folder or one above it is frozen (cached per folder).
    bool IsFrozenFolder(const std::string& folder);
    // Whether a frozen folder lies below the folder, at any depth (never
    // cached): a delete or move of the folder would take it along.
    bool HoldsFrozenFolder(const std::string& folder);
    // The same answer with the folder's entry form given: resolved under the
    // storage root with its last element taken as itself (vesk::ConfinedPath::entry).
    bool HoldsFrozenFolder(const std::string& folder, const std::string& entry);
    // Whether the folder or one above it is anti-freeze (never cached).
    bool IsAntiFreezeFolder(const std::string& folder);
    // The user who froze the folder or the nearest frozen folder above it
    // ("" when the tables hold none); "The folder does not frozen" when the
    // cache knows the folder as not frozen.
    vesk::Result<std::string> WhoisFreezeFolder(const std::string& folder);

    // Freezes the folder in place of any freeze below it; nothing when it is
    // frozen already, "The folder is an anti freeze folder" when it or a
    // folder above it is anti-freeze. The caller then empties every
    // session's cache (resetFreezes).
    vesk::Error FreezeFolder(const std::string& folder, const std::string& userID);
    // Melts the folder and every freeze below it; nothing when it is not
    // frozen, "The folder is not exactly the frozen folder" when it is frozen
    // only through a folder above it.
    vesk::Error MeltFolder(const std::string& folder, const std::string& userID);
    // Marks the folder anti-freeze in place of any mark below it, making it
    // on disk when missing; nothing when it or a folder above is marked.
    vesk::Error SetAntiFreezeFolder(const std::string& folder, const std::string& userID);
    // Drops the folder's own anti-freeze mark; "The folder is not exactly the
    // anti freeze folder" when it is anti-freeze only through a folder above.
    vesk::Error ResetAntiFreezeFolder(const std::string& folder, const std::string& userID);

    // Empties the cache.
    void resetFolders();

    // One `freeze_history` row.
    vesk::Error addHistory(int64_t hash, const std::string& normal, const std::string& userID, int action);

    // Lock order: sessionsSync (the live sessions) before syncFolders.
    std::mutex syncFolders;  // guards `folders` and each freeze or melt write

private:
    bool isFrozenFolder(const folderKey& key);
    bool frozenFileAsNamed(const std::string& path);
    bool frozenBelow(const std::string& normal);
    bool isAntiFreezeFolder(const std::string& normal);

    vesk::xsql::DB db;
    std::unordered_map<int64_t, bool> folders;  // folder hash -> frozen
};

}  // namespace vorn
