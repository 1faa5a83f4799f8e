#include "vornserver/applianceusers/trKelmApplianceSetAdministrator.h"

#include <mutex>

#include "vesk/crypto/digest.h"
#include "vornserver/applianceusers/applianceUsers.h"
#include "vornserver/core/common.h"

namespace vorn {

namespace {

// Serialises the count of user_info and the insert of the administrator.
std::mutex setAdministratorSync;

// The outcome of the administrator's set-up; the settings are changed in
// memory only, the caller flushes them.
std::string setAdministrator(trKelmApplianceSetAdministrator& t) {
    if (!common.VornServerInfo.ServerInfo.KelmApplianceMode) return applianceText::notCompatible;
    {
        std::lock_guard lock(setAdministratorSync);
        auto [count, err] = common.db.QueryCol("select count(*) from user_info");
        // A count that cannot be read never lets a second administrator in.
        if (err) return applianceText::databaseError;
        if (count.Int64At(0) > 0) return applianceText::administratorSet;
        if (common.db
                .Exec("insert into user_info(ci_corpid, ui_ancestor, ui_userid, ui_passwd, ui_name, ui_level, "
                      "ui_regdate) values('', '', ?, ?, ?, 0, now())",
                      t.userID.v, vesk::SHA256String(t.password.v), t.name.v)
                .err) {
            return applianceText::databaseError;
        }
    }
    makePrivateFolder(t.userID.v);
    addImagingUser(t.userID.v);
    if (common.props) {
        common.props->SetString("kelm_appliance_server_name", t.serverName.v);
        common.props->SetBool("kelm_appliance_administrator_assigned", true);
        common.props->SetBool("file_encryption", t.fileEncryption.v == "1");
    }
    return applianceText::success;
}

}  // namespace

void trKelmApplianceSetAdministrator::setVars() {
    base::setVars();
    req = {&userID, &name, &password, &serverName, &fileEncryption};
    res = {&result, &resultText};
}

bool trKelmApplianceSetAdministrator::process(session&) {
    const std::string text = setAdministrator(*this);
    // Flushed on every way out, refusals included.
    if (common.props) common.props->Flush();
    const bool ok = text == applianceText::success;
    applianceAnswer(result, resultText, ok, text);
    if (ok) showApplianceInfo("Device configure changed");
    return true;
}

}  // namespace vorn
