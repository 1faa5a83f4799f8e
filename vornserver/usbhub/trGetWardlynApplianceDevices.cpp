/*
 * Answers with the device list the hub returns; a null hub pointer in common is what tells that
 * the server is not in appliance mode.
 */
#include "vornserver/usbhub/trGetWardlynApplianceDevices.h"

#include "vornserver/appliance/wardlynApplianceHub.h"
#include "vornserver/core/common.h"

namespace vorn {

void trGetWardlynApplianceDevices::setVars() {
    sessionbase::setVars();
    res.push_back(&devices);
}

bool trGetWardlynApplianceDevices::process(session& s) {
    const std::shared_ptr<wardlynApplianceHub>& hub = common.applianceHub;
    if (!hub) return failErr(s, "%s", notWardlynApplianceText);
    devices.v = hub->newDevices();
    return succeed();
}

}  // namespace vorn
