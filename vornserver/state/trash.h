#pragma once
// Trash bookkeeping: the trash UIDs that key the trash_info (vault_trash in
// the vault modes) rows of items moved into the trash.

#include <cstdint>

namespace vorn {

// The next trash UID, under common.commonSync. The first of a run continues
// after the largest UID in trash_info (and in vault_trash in the vault modes),
// 1 when there is none; the rest go up by one. A failed seed query is raised
// through checkErr and the next call tries again: guessing the seed could hand
// out a UID that an existing row already holds.
int64_t makeNewTrashUID();

}  // namespace vorn
