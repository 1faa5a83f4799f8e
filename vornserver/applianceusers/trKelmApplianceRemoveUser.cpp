#include "vornserver/applianceusers/trKelmApplianceRemoveUser.h"

#include <fmt/printf.h>

#include "vornserver/applianceusers/applianceUsers.h"
#include "vornserver/core/common.h"
#include "vornserver/notify/appliancePush.h"

namespace vorn {

void trKelmApplianceRemoveUser::setVars() {
    base::setVars();
    req = {&userID};
    res = {&result, &resultText};
}

bool trKelmApplianceRemoveUser::process(session& s) {
    if (auto refusal = applianceRefusal(s, applianceRole::administrator)) {
        applianceAnswer(result, resultText, false, *refusal);
        return true;
    }
    // The ID as stored: the table compares IDs without regard to case, so
    // "KIM" finds kim's row, and what goes with the row is kim's.
    std::string user;
    {
        auto [rows, err] = common.db.Query("select ui_userid, ui_level from user_info where ui_userid = ?", userID.v);
        if (err) {
            applianceAnswer(result, resultText, false, applianceText::databaseError);
            return true;
        }
        // No row, or a row without a level, counts as the administrator's.
        const bool ordinary = rows.Next() && rows.IsValidAt(1) && rows.Int64At(1) != 0;
        if (!ordinary) {
            applianceAnswer(result, resultText, false, applianceText::cannotRemoveAdministrator);
            return true;
        }
        user = rows.StringAt(0);
    }
    if (common.db.Exec("delete from user_info where ui_userid = ?", user).err) {
        applianceAnswer(result, resultText, false, applianceText::databaseError);
        return true;
    }
    logoutUser(user);
    removePrivateFolder(user);
    removeImagingUser(user);
    kelmAppliancePush("kelm_appliance_remove_user", user);
    applianceAnswer(result, resultText, true, applianceText::success);
    showApplianceInfo(fmt::sprintf("User '%s' removed", user));
    return true;
}

}  // namespace vorn
