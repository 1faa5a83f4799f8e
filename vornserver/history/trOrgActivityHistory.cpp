#include "vornserver/history/trOrgActivityHistory.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/protocol/session.h"

namespace vorn {

namespace {

// The organisations whose folders `userID` holds a permission on, by the
// user's own ID or the user's organisation, each once. An org ID that is
// missing, 0 or not a number names no organisation.
std::vector<int64_t> permittedOrgIDs(const std::string& userID) {
    auto [rows, err] = common.db.Query(
        "select distinct g.org_id from folder_perm p join general_folder_info g on g.folder_id = p.fi_folderid "
        "where g.group_type = 2 and (p.fp_targetid = ? or p.fp_targetid = (select oi_orgid from user_info where "
        "ui_userid = ?))",
        userID, userID);
    checkErr(err);
    std::vector<int64_t> out;
    while (rows.Next()) {
        if (!rows.IsValidAt(0)) continue;
        const std::optional<int64_t> id = vesk::xsql::ParseInt64(rows.StringAt(0));
        if (!id || *id == 0 || std::find(out.begin(), out.end(), *id) != out.end()) continue;
        out.push_back(*id);
    }
    return out;
}

}  // namespace

void trOrgActivityHistory::setVars() {
    activityHistoryAnswer::setVars();
    history.vars.push_back(&orgID);
}

bool trOrgActivityHistory::process(session& s) {
    history.reset();
    const std::vector<int64_t> orgIDs = permittedOrgIDs(s.userID);
    if (orgIDs.empty()) return failWarn(s, "Can't get a organize activity history.");
    auto items = orgActHistory(orgIDs, common.VornServerInfo.StatisticInfo.OrganizeActivityHistoryDays, true,
                               accessibleTo(s.orgID, s.userID));
    if (items.err) return failWarn(s, "Can't get a organize activity history.");
    return answerItems(items.value);
}

}  // namespace vorn
