/*
 * Answers GWDA: setVars lists the fields in the order they travel, and process fills them from the
 * configuration and the measured mount folder, or refuses when no hub is published.
 */
#include "vornserver/usbhub/trGetWardlynApplianceInfo.h"

#include "vornserver/core/common.h"
#include "vornserver/usbhub/trGetWardlynApplianceDevices.h"
#include "vornserver/usbhub/trGetWardlynApplianceDiskInfo.h"

namespace vorn {

void trGetWardlynApplianceInfo::setVars() {
    base::setVars();
    req.push_back(&mountpoint);
    // The clients read the answer by position, so this order is part of the protocol.
    res.push_back(&result);
    res.push_back(&resultText);
    res.push_back(&wardlynApplianceMode);
    res.push_back(&diskSize);
    res.push_back(&accessDuration);
}

bool trGetWardlynApplianceInfo::process(session& s) {
    if (!common.applianceHub) {
        // The clients probe every server with it: no user prefix, no log line.
        result.set(false);
        resultText.v = notWardlynApplianceText;
        wardlynApplianceMode.set(false);
        return true;
    }
    wardlynApplianceMode.set(common.VornServerInfo.ServerInfo.WardlynApplianceMode);
    diskSize.v = mountFolderSizes(s, mountpoint.v).total;
    // Keeps the low 16 bits: 65543 goes out as 7.
    accessDuration.v = static_cast<int16_t>(common.VornServerInfo.WardlynAppliance.AccessDuration);
    result.set(true);
    resultText.v = "success";
    return true;
}

}  // namespace vorn
