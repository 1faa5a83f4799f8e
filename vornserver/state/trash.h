#pragma once
// Trash bookkeeping: the trash UIDs that key the trash_info (vault_trash in
// the vault modes) rows of items moved into the trash, and the moves that put
// items a session trashed earlier back into the trashed copy of their folder.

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

// Moves a file or a folder tree to `destination` (the moved item's own new
// path) without ever replacing anything: a file whose destination name is
// taken is not moved. A folder is moved entry by entry in name order into
// `destination` (made with its parents when missing, mode 0766) and removed
// once empty; the first entry that cannot be moved ends the walk with false,
// leaving what has moved moved and the rest in place. A symbolic link is moved
// as a link. A missing source, or a destination inside the source, gives
// false. Failures to list, make or remove a folder are raised through checkErr.
bool hqMoveFile(const std::string& source, const std::string& destination);

}  // namespace vorn
