#pragma once
// The revision store's package: the one lock under which revisions are made,
// deleted, renamed and tidied, and the two operations that keep the rows of
// revision_info in step with the namespace: `Remove` when files are deleted
// for good, `Move` when they change their path. Revision files live flat in
// the revision folder (`revision_path`) and never change their names.

#include <mutex>
#include <string>

#include "vesk/base/error.h"
#include "vesk/database/xsql.h"

namespace vorn {

// Held for the whole of making, deleting, moving and the nightly upkeep of
// revisions, so that no two of them renumber or re-key a file's rows at once.
// Taken alone: nothing else is locked while it is held.
extern std::mutex revisionSync;

// Whether this server keeps revisions at all: neither appliance has a
// revision_info table.
bool revisionsKept();

// The revision file a row names, cleaned, when it lies inside the revision
// folder without a link leading out; a row never names anything else, so any
// other path is refused (and logged) rather than read or removed.
vesk::Result<std::string> revisionFilePath(const std::string& revisionFile);

// Removes one revision file named by a row (see revisionFilePath); true when
// it was removed, or, with `missingIsGone`, when it was not there to begin with.
bool removeRevisionFile(const std::string& revisionFile, bool missingIsGone = false);

namespace revision {

// Removes the revisions of what was deleted for good: those of the file `path`,
// or of every file below the folder `path` (whole elements, compared by bytes).
// Revision files that cannot be removed are passed over. A database failure
// after the transaction has begun is logged with its stack and rolled back,
// never raised: the delete that called it has already happened.
void Remove(const vesk::xsql::DB& db, const std::string& path, bool isDirectory);

// Re-keys the revisions of a moved file, or of every file below a moved
// folder, to their new paths. A target that already has revisions keeps them,
// and the moved ones are numbered after them. A database failure is logged
// with its stack and raised; rows updated before it stay updated.
void Move(const vesk::xsql::DB& db, const std::string& sourcePath, const std::string& destPath, bool isDirectory);

}  // namespace revision
}  // namespace vorn
