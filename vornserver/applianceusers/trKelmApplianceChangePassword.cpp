/*
 * Replaces the calling user's password. process checks the role, then the password, and rewrites
 * the row in one update. Failures are answered through result and resultText, with true returned
 * either way.
 */
#include "vornserver/applianceusers/trKelmApplianceChangePassword.h"

#include <fmt/printf.h>

#include "vesk/crypto/digest.h"
#include "vornserver/appliance/kelmApplianceKey.h"
#include "vornserver/applianceusers/applianceUsers.h"
#include "vornserver/core/common.h"
#include "vornserver/protocol/session.h"

namespace vorn {

void trKelmApplianceChangePassword::setVars() {
    base::setVars();
    req = {&password};
    res = {&result, &resultText};
}

bool trKelmApplianceChangePassword::process(session& s) {
    if (auto refusal = applianceRefusal(s, applianceRole::ordinaryUser)) {
        applianceAnswer(result, resultText, false, *refusal);
        return true;
    }
    // There is no separate test for an empty password here, unlike when a user is added.
    if (!wrappablePassword(password.v)) {
        applianceAnswer(result, resultText, false, applianceText::invalidParameters);
        return true;
    }
    // Both columns derive from the same password and change in one statement, so digest and
    // wrapped key cannot drift apart. The row is chosen by the session's user ID, not by a request
    // field.
    if (common.db
            .Exec("update user_info set ui_passwd = ?, ui_admin_passwd = ? where ui_userid = ?",
                  vesk::SHA256String(password.v), kelmApplianceEncryptAdminPassword(password.v), s.userID)
            .err) {
        applianceAnswer(result, resultText, false, applianceText::databaseError);
        return true;
    }
    applianceAnswer(result, resultText, true, applianceText::success);
    showApplianceInfo(fmt::sprintf("%s's password changed", s.userID));
    return true;
}

}  // namespace vorn
