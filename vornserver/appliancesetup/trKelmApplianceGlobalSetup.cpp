#include "vornserver/appliancesetup/trKelmApplianceGlobalSetup.h"

#include "vesk/props/props.h"
#include "vornserver/applianceusers/applianceUsers.h"
#include "vornserver/core/common.h"
#include "vornserver/notify/appliancePush.h"

namespace vorn {

void trKelmApplianceGlobalSetup::setVars() {
    base::setVars();
    req = {&serverName, &fileEncryption};
    res = {&result, &resultText};
}

bool trKelmApplianceGlobalSetup::process(session& s) {
    const std::optional<std::string> refusal = applianceRefusal(s, applianceRole::administrator);
    if (!refusal) {
        common.props->SetString("kelm_appliance_server_name", serverName.v);
        common.props->SetBool("file_encryption", fileEncryption.v == "1");
    }
    // Flushed on every way out, refusals included, before the clients are
    // told to read the setup again.
    common.props->Flush();
    if (refusal) {
        applianceAnswer(result, resultText, false, *refusal);
        return true;
    }
    // A broadcast that fails is logged there; the settings stand and the answer goes out.
    kelmAppliancePushBroadcastEx("kelm_appliance_change_global_setup", "");
    applianceAnswer(result, resultText, true, applianceText::success);
    showApplianceInfo("Device configure changed");
    return true;
}

}  // namespace vorn
