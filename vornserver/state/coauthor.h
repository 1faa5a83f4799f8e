#pragma once
// Co-authoring marks and access marks of the in-process shared state. A
// co-authoring mark says several users edit a file (or a folder) at once:
// further lock requests are tolerated, holds are not recorded and a write hold
// is always granted. An access mark says a user was granted access to a file in
// manual access mode. Both tables live in memory under globalSync and in the
// tables coauthor_file and access_file, changed together.

#include <map>
#include <string>
#include <unordered_map>

#include "vesk/base/error.h"
#include "vornserver/state/globalSync.h"

namespace vorn {

struct coauthorFileInfo {
    std::string fileName;
    std::string userID;  // who set the mark, reported as the owner
};

struct accessFileInfo {
    std::string fileName;
    // User ID -> the client session given with the mark (empty for marks
    // restored at start-up). Never empty: the last user's removal removes the
    // path's entry.
    std::map<std::string, std::string> users;
};

extern std::unordered_map<std::string, coauthorFileInfo> coauthorFiles;  // by path; under globalSync
extern std::unordered_map<std::string, accessFileInfo> accessFiles;      // by path; under globalSync

// Marks a file, or a folder with every file below it. False for a missing
// path, a path already marked or a failed insert (the mark then is not kept).
bool hqSetCoauthorFile(const std::string& fileName, const std::string& userID, bool registerOnDB);
// The same of `fileName`, the entry `name` of the folder open on `folder`,
// walked from there as hqLockFileAt walks.
bool hqSetCoauthorFileAt(int folder, const std::string& name, const std::string& fileName, const std::string& userID,
                         bool registerOnDB);
// Marks every file at any depth below the folder; the folders themselves,
// this one and those inside it, get no mark. Stops at the first file that
// cannot be marked, keeping those marked before it.
vesk::Error hqSetCoauthorFolder(const std::string& path, const std::string& userID, bool registerOnDB);
// Removes the mark of a file, or of a folder and every file below it; the user
// serves the log lines only. A failed delete keeps the mark.
bool hqReleaseCoauthorFile(const std::string& fileName, const std::string& userID, bool ignoreError);
vesk::Error hqReleaseCoauthorFolder(const std::string& path, const std::string& userID, bool ignoreError);
bool hqIsCoauthorFile(const std::string& path);
std::string hqOwnerCoauthorFile(const std::string& fileName);  // empty when unmarked

// The same question for a caller that holds globalSync.
bool isCoauthorFile(const globalGuard& held, const std::string& path);

// Gives the user the access mark on the path (memory only). The caller holds
// globalSync (or runs before any other task). Always no error.
vesk::Error accessFile(const std::string& fileName, const std::string& userID, const std::string& sessionID);
// Removes the user's access mark (memory only); an error when the user had
// none. The caller holds globalSync.
vesk::Error releaseAccessFile(const std::string& fileName, const std::string& userID);

// Gives the mark only when the path has none of anybody, with its row; a
// failed insert takes the mark back (false).
bool hqSetAccessFile(const std::string& path, const std::string& userID, const std::string& sessionID);
// Removes every user's mark of the path with all its rows; false when the path
// has none or the delete fails (the marks then stay).
bool hqResetAccessFile(const std::string& path, const std::string& userID);
bool hqIsAccessFile(const std::string& path, const std::string& userID);

}  // namespace vorn
