#pragma once
// Deleting revisions of a file: one of them, the later ones moving down by one,
// or all of them.

#include <string>

namespace vorn {

// Deletes revision `seq` of the server path `path` and numbers the later ones
// down by one, or with `seq` 0 every revision of it. False when a revision
// file could not be removed: one revision then stays as it was, and with `seq`
// 0 every row stays (files removed before the failing one stay removed). A
// revision file that is already missing counts as removed. Runs under
// revisionSync; a failed delete or update is raised through checkErr.
bool cleansingRevision(const std::string& path, int seq, const std::string& userID);

}  // namespace vorn
