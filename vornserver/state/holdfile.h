#pragma once
// The hold-file registry: in memory only, which user has which file open
// through which file handle (a read hold or a write hold), and the questions
// that protect open files: does another user hold exactly this path, and does
// another user hold this path or anything below it.
//
// Every hold of a path counts, whatever its hash: two paths that share a
// 32-bit hash never mask each other, and several holds of one path are all
// seen until each is removed.
//
// The registry's own lock is taken after globalSync where both are needed and
// is never held while another lock is taken.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "vesk/base/clock.h"

namespace vorn::holdfile {

inline constexpr int ReadHold = 0;
inline constexpr int WriteHold = 1;

struct HoldFile {
    int64_t hash = 0;  // stringHash of the path, widened without sign
    int64_t handle = 0;
    std::string userID;
    std::string path;
    vesk::Clock::time_point since;
    int holdType = ReadHold;
};

// Empties the registry.
void Init();

// Records a hold; a hold already recorded under the same handle is replaced in
// every view. Checks nothing: the callers decide whether a hold may be taken.
void Add(int64_t handle, int holdType, const std::string& path, const std::string& userID);

// Records a write hold unless a user other than `userID` holds exactly `path`;
// the test and the addition are one step. Returns whether the hold was added.
bool AddWriteUnlessHeld(int64_t handle, const std::string& path, const std::string& userID);

// Removes exactly the hold of that handle; an unknown handle changes nothing.
void DeleteByHandle(int64_t handle);

// Removes every hold of exactly `path`.
void DeleteByHash(const std::string& path);

// Removes every hold of the user.
void DeleteByUserID(const std::string& userID);

// Removes the user's holds except those whose handle is in `keep`.
void DeleteByUserIDExcept(const std::string& userID, const std::set<int64_t>& keep);

// Holds on `path` itself and on paths below `path` + "/" (a trailing "/" of
// `path` does not matter), those of `leaveOut` not counted (empty: count all).
// Paths beside it that merely begin with its name (a/report.docx for a/report)
// do not count.
int CountSimPath(const std::string& path, const std::string& leaveOut);

// Whether a user other than `leaveOut` (empty: any user) holds exactly `path`.
bool ExistsHash(const std::string& path, const std::string& leaveOut);

// The paths the user holds with holds of `holdType`, in byte order, each once.
std::vector<std::string> PathsOfUser(const std::string& userID, int holdType);

// Every hold, ordered by path then handle (tests and listings).
std::vector<HoldFile> Snapshot();

}  // namespace vorn::holdfile
