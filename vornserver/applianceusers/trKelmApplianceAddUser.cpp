/*
 * Creates a level-1 user from a request. setVars binds the wire fields; process checks the
 * caller's role, then the fields, inserts the row and sets up the folders last. Every path returns
 * true, so the outcome travels in result and resultText.
 */
#include "vornserver/applianceusers/trKelmApplianceAddUser.h"

#include <fmt/printf.h>

#include "vesk/crypto/digest.h"
#include "vornserver/appliance/kelmApplianceKey.h"
#include "vornserver/applianceusers/applianceUsers.h"
#include "vornserver/core/common.h"

namespace vorn {

void trKelmApplianceAddUser::setVars() {
    base::setVars();
    req = {&userID, &name, &password};
    res = {&result, &resultText};
}

bool trKelmApplianceAddUser::process(session& s) {
    if (auto refusal = applianceRefusal(s, applianceRole::administrator)) {
        applianceAnswer(result, resultText, false, *refusal);
        return true;
    }
    // The password must pass wrappablePassword because the insert below wraps the file key under
    // it.
    if (userID.v.empty() || name.v.empty() || password.v.empty() || !wrappablePassword(password.v)) {
        applianceAnswer(result, resultText, false, applianceText::invalidParameters);
        return true;
    }
    // A user ID that exists already fails the insert on the primary key.
    if (common.db
            .Exec("insert into user_info(ci_corpid, ui_ancestor, ui_userid, ui_passwd, ui_name, ui_level, "
                  "ui_admin_passwd, ui_regdate) values('', '', ?, ?, ?, 1, ?, now())",
                  userID.v, vesk::SHA256String(password.v), name.v, kelmApplianceEncryptAdminPassword(password.v))
            .err) {
        applianceAnswer(result, resultText, false, applianceText::databaseError);
        return true;
    }
    // Runs only once the row exists, so a duplicate ID is answered with databaseError before the
    // existing user's folders are touched.
    makePrivateFolder(userID.v);
    addImagingUser(userID.v);
    applianceAnswer(result, resultText, true, applianceText::success);
    showApplianceInfo(fmt::sprintf("User '%s' added", userID.v));
    return true;
}

}  // namespace vorn
