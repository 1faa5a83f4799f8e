/*
 * Turns a list of recent items into the rows of one answer array, through element fields that
 * every row reuses.
 */
#include "vornserver/history/activityHistoryAnswer.h"

#include "vornserver/core/errors.h"
#include "vornserver/core/timeText.h"
#include "vornserver/state/userNames.h"

namespace vorn {

void activityHistoryAnswer::setVars() {
    sessionbase::setVars();
    history.vars = {&path, &userID, &userName, &lastIssueTime};
    res.push_back(&history);
}

bool activityHistoryAnswer::answerItems(const SortedRecentItems& items) {
    history.reset();
    for (const recentItem& item : items) {
        path.v = item.path;
        userID.v = item.userID;
        userName.v = getUserName(item.userID);
        lastIssueTime.v = timeText(item.lastIssueTime);
        // Filled for every item, although setVars leaves orgID out of the row's elements.
        orgID.v = std::to_string(item.orgID);
        checkErr(history.push());
    }
    return succeed();
}

}  // namespace vorn
