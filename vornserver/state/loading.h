#pragma once
// The state that outlives a restart of the server, taken back at start-up when
// the shared state is kept in process: locks and access marks, co-authoring
// marks, the clean-up of hold_file and the file-handle counter. Start-up runs
// the four loaders once, in this order, after initHqGlobal and before any task
// that could use the state starts.
//
// A failed query prints "Error occurred: <text>" to standard output (no line
// end, no log line) and that loader (for the locks, that half) loads nothing;
// a row that cannot be read, or a failed delete, is raised through checkErr.

namespace vorn {

// Locks from lock_file, re-entered by the lock operation with an empty session
// and no row written (a missing file gets a warning, no lock, and keeps its
// row; of two rows for one file the first read holds it); then the access
// marks from access_file, with an empty session.
void hqLoadingLockFiles();

// Co-authoring marks from coauthor_file, in the table's order, no row written.
void hqLoadingCoauthorFiles();

// Deletes the hold_file rows whose files can no longer be opened; nothing
// enters the hold registry.
void hqLoadingHoldFiles();

// fileHandleSeed = the largest handle left in hold_file, 0 when there is none.
void hqLoadingFileHandleSeed();

}  // namespace vorn
