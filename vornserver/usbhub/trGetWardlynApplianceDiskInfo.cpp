#include "vornserver/usbhub/trGetWardlynApplianceDiskInfo.h"

#include "vornserver/appliance/wardlynApplianceHub.h"
#include "vornserver/core/common.h"
#include "vornserver/storage/storagePath.h"
#include "vornserver/usbhub/trGetWardlynApplianceDevices.h"

namespace vorn {

vesk::command::DiskSizes mountFolderSizes(const std::string& mountpoint) {
    auto folder = serverPathOf(mountpoint, false);
    if (folder.err) return {};
    return wardlynApplianceHub::mountpointSize(folder.value);
}

void trGetWardlynApplianceDiskInfo::setVars() {
    sessionbase::setVars();
    req.push_back(&mountpoint);
    res.push_back(&diskSize);
    res.push_back(&diskUsed);
}

bool trGetWardlynApplianceDiskInfo::process(session& s) {
    if (!common.applianceHub) return failErr(s, "%s", notWardlynApplianceText);
    const vesk::command::DiskSizes sizes = mountFolderSizes(mountpoint.v);
    diskSize.v = sizes.total;
    diskUsed.v = sizes.used;
    return succeed();
}

}  // namespace vorn
