#pragma once
// The small appliance's backups onto the USB device that the device watcher
// recorded as backup storage (`kelm_appliance_backup_restore_storage`). A
// full run empties the device and copies every file of the storage root to
// the same relative path on it; an incremental run applies the changes the
// change log (kelmApplianceLog.h) recorded since the last full run. Progress
// and outcome go to the push server as broadcasts and to the screen.
//
// One run at a time: a run holds backingupSync from its start to its end, and
// common.kelmApplianceBackingup is true while it does, which the file
// transactions read to refuse deletes, moves and opens for writing.
//
// A run never ends the process: any failure on its task (a database error
// included) ends it as a failed run, and its finish steps (the "finished"
// broadcast, the flag, the lock) run once on every way out.
//
// Only the device counts: before every write to it and before it reports
// success, a run checks that the storage key still names its root, that df
// still lists a device mounted there and that the root is the folder it took.
// It never makes the root or a folder above it. A device pulled during a run
// ends it failed ("Backup has an error" and the reason) with nothing written
// to the data disk.
//
// Broadcasts never hold a run: they go out in order from a bounded queue on
// one sender task (see runPushes in the source), so a slow or silent push
// server costs a run nothing and the clients' writes are served again as soon
// as the run ends.
//
// Where nothing else may be touched: the backup root counts only when it lies
// below <service_path>/.backup_restore, where the watcher mounts devices;
// otherwise the run fails as with no device. Every destination is confined
// to the root and every source to the storage root, links included; walks and
// copies never follow a link into a folder, and leave out the device folder
// .backup_restore itself (other sticks, the run's own output). Waits go
// through vesk::Clock.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "vesk/base/error.h"

namespace vorn {

// Files a full run copies, and copied so far.
extern std::atomic<int64_t> kelmApplianceBackupCount;
extern std::atomic<int64_t> kelmApplianceBackedupCount;

// The body of one run, on the caller's task; never raises.
void kelmApplianceBackup(bool fullbackup);

// Starts kelmApplianceBackup on a task of its own and returns at once.
void startKelmApplianceBackup(bool fullbackup);
// Waits for every run started so far to end and for their broadcasts to be
// posted or given up (tests, shutdown).
void waitKelmApplianceBackups();
// Waits until every broadcast of the runs so far has been posted or given up.
void waitKelmApplianceBackupPushes();

// How many broadcasts of the runs wait for the push server at most.
inline constexpr size_t kelmApplianceBackupPushQueueSize = 16;

// <service_path>/.backup_restore: where backup devices are mounted.
std::string kelmApplianceBackupRestoreFolder();

// The recorded backup root, clean, when it lies below the device folder by
// whole path elements and leads out of the storage through no link; else "".
std::string kelmApplianceBackupRoot();

// The copying of a full run: resets both counters, counts, copies.
vesk::Error kelmApplianceBackupFolder(const std::string& baseFolder, const std::string& backupRestoreRoot);
// Adds the number of files below `baseFolder` to kelmApplianceBackupCount; an
// unreadable folder ends the count there (its error is returned).
vesk::Error kelmApplianceBackupFiles(const std::string& baseFolder);
// Copies every file below `baseFolder` to the same path below the root, with
// progress after each; the first failure ends it.
vesk::Error kelmApplianceBackupFolderInternal(const std::string& baseFolder, const std::string& backupRestoreRoot);
// Compares a copy with its source: equal sizes for a file, every entry for a folder.
vesk::Error kelmApplianceVerifyBackupFile(const std::string& source, const std::string& dest);

// A count as the log shows it: the shortest form of the number, in exponent
// form from a million on ("3", "123456", "1e+06", "1.234567e+06").
std::string kelmApplianceCountText(double count);

}  // namespace vorn
