#pragma once
// The nightly removal of lock_file rows whose file no longer exists, so that
// the next start does not load locks of vanished files. Only the rows go; the
// locks held in memory are left to their own transactions.

namespace vorn {

// One row per distinct path is examined (the path's last row by id) and
// deleted when nothing is there by that name; so two rows of one vanished
// path take two nights. A path that cannot be examined keeps its row with a
// warning. A failed query or delete logs an error and ends the job.
void cleansingOrphanLocks();

}  // namespace vorn
