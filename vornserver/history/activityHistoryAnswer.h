#pragma once
// The answer that OAHS and PAHS share: the recently changed files as one array,
// a row per file with its path, the user who changed it last (ID and display
// name) and when, and in OAHS the organisation whose folder holds it.

#include "vornserver/history/activityHistory.h"
#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class activityHistoryAnswer : public sessionbase {
public:
    varArray history;
    varText path;           // element of a row
    varText userID;         // element of a row
    varText userName;       // element of a row
    varText lastIssueTime;  // element of a row
    varText orgID;          // element of a row in OAHS only

    // result, resultText, history of rows (path, userID, userName, lastIssueTime).
    void setVars() override;

protected:
    // One row per item in the list's order; answers success.
    bool answerItems(const SortedRecentItems& items);
};

}  // namespace vorn
