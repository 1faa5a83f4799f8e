#pragma once
// File locks of the in-process shared state: which user holds an edit lock on
// which file, in memory under globalSync and in lock_file, changed together;
// and the questions file operations ask about locks. A folder is never locked
// as such: its operations act on every file below it.
//
// Lock codes: 1 newly locked / unlocked, 0 tolerated (manual access mode or a
// co-authoring file), -1 session, ownership or (unlock) database failure,
// -2 already locked, -3 file missing, -4 database failure of a lock.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace vorn {

struct lockFileInfo {
    std::string fileName;
    std::string userID;
    std::string sessionID;  // empty for a lock restored at start-up
};

extern std::unordered_map<std::string, lockFileInfo> lockFiles;  // by exact path; under globalSync

int64_t hqLockFile(const std::string& fileName, const std::string& userID, const std::string& sessionID,
                   bool registerOnDB, bool useAccessMode);
// For a file the lock code; for a folder the number of files below it whose
// lock was tolerated (0). A failed insert leaves nothing of the request behind.
int64_t hqLockFileEx(const std::string& fileName, const std::string& userID, const std::string& sessionID,
                     bool registerOnDB, bool useAccessMode, bool sessionCheck);
int64_t hqLockFolder(const std::string& path, const std::string& userID, const std::string& sessionID,
                     bool registerOnDB, bool useAccessMode);
// hqLockFile of `fileName`, the entry `name` of the folder open on `folder`:
// what it is is asked there, and a folder is walked from there by descriptors
// with no link followed, so a folder on its path made a link since it was
// judged leads nowhere. The locks are named after `fileName`.
int64_t hqLockFileAt(int folder, const std::string& name, const std::string& fileName, const std::string& userID,
                     const std::string& sessionID, bool registerOnDB, bool useAccessMode);

// For a file the unlock code; for a folder the sum of its files' codes. A
// failed delete puts back what it had removed from memory.
int64_t hqUnlockFile(const std::string& fileName, const std::string& userID, bool ignoreError,
                     bool useAccessMode);
int64_t hqUnlockFolder(const std::string& path, const std::string& userID, bool ignoreError, bool useAccessMode);

// Removes the lock whoever holds it, with the path's rows and access marks.
bool hqUnlockFileForcely(const std::string& fileName, bool useAccessMode);
int64_t hqUnlockFolderForcely(const std::string& path, bool useAccessMode);

// Removes the user's locks that have rows (and, in access mode, the user's
// access marks with their rows); a failed statement changes nothing and
// answers false. A lock held in memory by another user stays, whatever a
// stale row of this user names.
bool hqUnlockAllFiles(const std::string& userID, bool useAccessMode);

// Whether a lock lies on `path` held by someone other than `userID` (empty:
// anyone), or on anything below `path` + "/" held by anyone. Whole path
// components compared without regard to case.
bool hqIsLockedPath(const std::string& path, const std::string& userID);

std::string hqWhoisLockedFile(const std::string& fileName);  // empty when unlocked

// Whether the session's user has a lock_file row for a file with the same path
// up to the last "." of the last component; a hit is remembered in the session.
bool hqIsPairLockedFile(const std::string& sessionID, const std::string& fileName);

// The files the user has locked or write-held, each once, less those a session
// of the user still counts as created.
std::vector<std::string> hqGetUsingFiles(const std::string& userID);

}  // namespace vorn
