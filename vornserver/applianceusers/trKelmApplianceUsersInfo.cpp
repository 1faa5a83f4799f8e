/*
 * Turns the user_info table into one JSON text for the administrator. A refused caller gets the
 * refusal in result and resultText, with usersInfo not filled; a failed query or encoding goes to
 * checkErr instead.
 */
#include "vornserver/applianceusers/trKelmApplianceUsersInfo.h"

#include <nlohmann/json.hpp>

#include "vesk/json/json.h"
#include "vornserver/applianceusers/applianceUsers.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"

namespace vorn {

void trKelmApplianceUsersInfo::setVars() {
    base::setVars();
    res = {&result, &resultText, &usersInfo};
}

bool trKelmApplianceUsersInfo::process(session& s) {
    if (auto refusal = applianceRefusal(s, applianceRole::administrator)) {
        applianceAnswer(result, resultText, false, *refusal);
        return true;
    }
    // The user ID orders equal names, so the list is the same at every call.
    auto [rows, err] = common.db.Query("select ui_userid, ui_name from user_info order by ui_name, ui_userid");
    checkErr(err);
    // Made an array explicitly: a default json value is null, and an empty table must still encode
    // as an empty list.
    nlohmann::json users = nlohmann::json::array();
    while (rows.Next()) users.push_back({{"name", rows.StringAt(1)}, {"user_id", rows.StringAt(0)}});
    auto text = vesk::json::Encode({{"users", std::move(users)}});
    checkErr(text.err);
    usersInfo.v = std::move(text.value);
    applianceAnswer(result, resultText, true, applianceText::success);
    return true;
}

}  // namespace vorn
