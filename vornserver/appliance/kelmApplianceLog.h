#pragma once
// The small appliance's change log for incremental backups: every changed
// storage-relative path gets one `pending_backup` row, mirrored by a map in
// memory so that a file written many times is recorded once.

#include <map>
#include <mutex>
#include <string>

namespace vorn {

// Kinds of change, as stored in `pending_backup.kind`.
inline constexpr int kelmApplianceLogFileCreated = 1;
inline constexpr int kelmApplianceLogFileModified = 2;
inline constexpr int kelmApplianceLogFileDeleted = 3;

struct kelmApplianceLogRecord {
    std::map<std::string, int> logging;  // relative path -> kind; under loggingSync
    // Held by the recorder, the flush and the reset for their whole work (map
    // and statements), and by an incremental run while it removes one entry.
    // Taken after backingupSync when both are held.
    std::mutex loggingSync;
    std::mutex backingupSync;  // held for the whole of a backup run
};

extern kelmApplianceLogRecord kelmApplianceLog;

// Starts the map empty; the appliance start-up calls it.
void kelmApplianceLoggingInit();

// Records one change of `path` (relative to the storage root, beginning with
// "/"). A modification of a path already recorded since the map was last
// emptied changes nothing; otherwise the path's row is replaced by one of this
// kind at the database's time, in one statement, so that a failure never
// leaves the path without its row. A statement failure is an error line and
// leaves the path unrecorded (its next change writes the row); it never fails
// the file action that reported the change.
void kelmApplianceLogging(const std::string& path, int kind);

// Empties the map; the rows stay, so the next change of every path rewrites
// its row (the daily batch calls it).
void kelmApplianceLoggingFlush();

// Empties the map and the table (after a successful full backup). A statement
// failure is raised through checkErr.
void kelmApplianceResetLogging();

}  // namespace vorn
