/*
 * Looks up the session user's own changes within the configured days, narrowed by accessibleTo,
 * and answers with the rows or a warning.
 */
#include "vornserver/history/trPersonalActivityHistory.h"

#include "vornserver/core/common.h"
#include "vornserver/protocol/session.h"

namespace vorn {

bool trPersonalActivityHistory::process(session& s) {
    // Comes first, so the failure path starts from a reset history too.
    history.reset();
    auto items = personalActHistory(s.userID, common.VornServerInfo.StatisticInfo.PersonalActivityHistoryDays, true,
                                    accessibleTo(s.orgID, s.userID));
    if (items.err) return failWarn(s, "Can't get a personal activity history.");
    return answerItems(items.value);
}

}  // namespace vorn
