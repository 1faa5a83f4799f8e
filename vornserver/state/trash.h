#pragma once
// Trash bookkeeping of the in-process shared state: the trash UIDs that key
// the trash_info (vault_trash in the vault modes) rows of items moved into the
// trash, each session's record of its trash moves, and the fold that puts the
// items a session trashed earlier back into the trashed copy of their folder.
//
// The fold never loses a file: no move replaces anything, an item whose name
// is taken in the folder's copy goes to the first free name beside it, and an
// item is moved only when its row's trash path and its destination both lie
// in the storage (service path). Both are reached from the root with no link
// followed: a folder on the way made a link since the server put them there
// leads nowhere, so the fold never takes or writes what a link leads to.

#include <cstdint>
#include <string>
#include <string_view>

namespace vorn {

// One trash move of a client session, kept in its trashFiles by UID.
struct trashFile {
    int64_t uid = 0;
    std::string path;     // the item's full path before the move
    std::string newPath;  // its full path in the trash
};

// The next trash UID, under common.commonSync. The first of a run continues
// after the largest UID in trash_info (and in vault_trash in the vault modes),
// 1 when there is none; the rest go up by one. A failed seed query is raised
// through checkErr and the next call tries again: guessing the seed could hand
// out a UID that an existing row already holds.
int64_t makeNewTrashUID();

// `first` and `second` joined with exactly one "/": a "/" is added unless
// `first` ends with one (also when `first` is empty), and one leading "/" of
// `second` is dropped.
std::string CombinePath(std::string_view first, std::string_view second);

// Whether the session has moved exactly `basePath` into the trash; false for
// an unknown session. Under globalSync.
bool hqIsExistsTrashFolder(const std::string& sessionID, const std::string& basePath);

// Records a trash move of the session (`basePath` moved to `newPath` in the
// trash) under a new UID and returns it; 0 for an unknown session. When the
// item is a folder, the items the session moved into the trash earlier from
// below it are first moved into `newPath`, keeping their names in the trash,
// and their rows and entries are dropped; an item whose row is missing or
// points outside `servicePath`, whose trash path or folder's copy is reached
// through a link, or whose move fails, keeps its place, row and entry. A
// failed row delete is raised through checkErr and the new move is then not
// recorded. Under globalSync for the whole run.
// `trashPath` (the trash folder) is not needed in process.
int64_t hqRemoveTrashFiles(const std::string& sessionID, const std::string& servicePath, const std::string& basePath,
                           const std::string& newPath, const std::string& trashPath, bool isDirectory);
// The same over vault_trash.
int64_t hqVaultRemoveTrashFiles(const std::string& sessionID, const std::string& servicePath,
                                const std::string& basePath, const std::string& newPath, const std::string& trashPath,
                                bool isDirectory);

}  // namespace vorn
