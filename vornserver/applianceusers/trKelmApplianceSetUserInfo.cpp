/*
 * Applies a new name and, when one is given, a new password to a single user_info row for the
 * appliance's administrator. The request passes the role check, a read of the stored row and the
 * password checks before the one update, so a refusal leaves the row untouched. Outcomes, database
 * errors included, go back through result and resultText while process returns true.
 */
#include "vornserver/applianceusers/trKelmApplianceSetUserInfo.h"

#include "vesk/crypto/digest.h"
#include "vornserver/appliance/kelmApplianceKey.h"
#include "vornserver/applianceusers/applianceUsers.h"
#include "vornserver/core/common.h"

namespace vorn {

void trKelmApplianceSetUserInfo::setVars() {
    base::setVars();
    req = {&userID, &name, &password};
    res = {&result, &resultText};
}

bool trKelmApplianceSetUserInfo::process(session& s) {
    if (auto refusal = applianceRefusal(s, applianceRole::administrator)) {
        applianceAnswer(result, resultText, false, *refusal);
        return true;
    }
    std::string storedName;
    bool administratorRow = false;
    {
        auto [rows, err] = common.db.Query("select ui_name, ui_level from user_info where ui_userid = ?", userID.v);
        if (err) {
            applianceAnswer(result, resultText, false, applianceText::databaseError);
            return true;
        }
        // Looked up first: an update whose where clause matches no row succeeds without an error,
        // so an unknown user would be answered with success.
        if (!rows.Next()) {
            applianceAnswer(result, resultText, false, applianceText::notFound);
            return true;
        }
        storedName = rows.StringAt(0);
        // Only the row the login takes for the administrator's: level 0 exactly.
        administratorRow = rows.IsValidAt(1) && rows.Int64At(1) == 0;
    }
    const std::string newName = name.v.empty() ? storedName : name.v;
    vesk::Error err;
    if (password.v.empty()) {
        err = common.db.Exec("update user_info set ui_name = ? where ui_userid = ?", newName, userID.v).err;
    } else {
        // Reached only with a password in the request, so the administrator can still be renamed;
        // a name and a password sent together change neither.
        if (administratorRow) {
            applianceAnswer(result, resultText, false, applianceText::cannotChangeAdministratorPassword);
            return true;
        }
        if (!wrappablePassword(password.v)) {
            applianceAnswer(result, resultText, false, applianceText::invalidParameters);
            return true;
        }
        // One statement writes both columns from the same text, so the hash and the encrypted copy
        // stay in step.
        err = common.db
                  .Exec("update user_info set ui_name = ?, ui_passwd = ?, ui_admin_passwd = ? where ui_userid = ?",
                        newName, vesk::SHA256String(password.v), kelmApplianceEncryptAdminPassword(password.v),
                        userID.v)
                  .err;
    }
    if (err) {
        applianceAnswer(result, resultText, false, applianceText::databaseError);
        return true;
    }
    applianceAnswer(result, resultText, true, applianceText::success);
    return true;
}

}  // namespace vorn
