#pragma once
// The activity histories: the files recently changed below the folders of some
// organisations, or by one user, rebuilt at every call by replaying the
// file-action log of the last days. Nothing here writes to the database or disk.

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "vesk/base/error.h"
#include "vesk/database/value.h"

namespace vorn {

struct recentItem {
    std::string path;  // as logged; in the organisation history below the organisation's root
    std::string userID;  // of the last row that touched the file
    vesk::xsql::TimePoint lastIssueTime{};
    int64_t orgID = 0;  // whose root begins the path; 0 in the personal history
};

using SortedRecentItems = std::vector<recentItem>;

// Newest first: whether `a` changed later than `b`.
bool Less(const recentItem& a, const recentItem& b);

// The longest window, in days, that the histories take (either sign): its
// length in seconds, added to or taken from now, stays inside the clock's
// range. A window reaching back past 1970 starts there: the log holds
// nothing older.
inline constexpr int64_t maxHistoryDays = std::numeric_limits<int64_t>::max() / 86400 / 2;

// Whether a file, by its path as logged, may be listed; none lists every file.
using admitsPath = std::function<bool(const std::string& loggedPath)>;

// Admits the logged paths that the user may access: not one that leaves the
// storage, nor one in a secret folder the user is not let into (as named or
// as its links lead). The log names who changed and read every file, so no
// history shows a user the rows of a file he may not open.
admitsPath accessibleTo(const std::string& orgID, const std::string& userID);

// The files changed below the organisations' folders in the last `days` days,
// newest first when `doSort`, those `admits` refuses left out, cut to statistic
// max_record when that is above 0. An organisation without a folder, a window
// without any log row and a failed statement are errors.
vesk::Result<SortedRecentItems> orgActHistory(const std::vector<int64_t>& orgIDs, int64_t days, bool doSort,
                                              const admitsPath& admits = {});

// The files `userID` changed in the last `days` days, as above.
vesk::Result<SortedRecentItems> personalActHistory(const std::string& userID, int64_t days, bool doSort,
                                                   const admitsPath& admits = {});

}  // namespace vorn
