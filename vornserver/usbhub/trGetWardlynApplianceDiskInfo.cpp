/*
 * Reports the total and used size of the file system behind a mount folder the client names. The
 * request is refused without a hub; otherwise the name is resolved, judged for reading and held,
 * and the measuring goes through a descriptor of that held folder.
 */
#include "vornserver/usbhub/trGetWardlynApplianceDiskInfo.h"

#include <fcntl.h>

#include "vesk/util/path.h"

#include "vornserver/appliance/wardlynApplianceHub.h"
#include "vornserver/core/common.h"
#include "vornserver/protocol/session.h"
#include "vornserver/storage/pathAccess.h"
#include "vornserver/storage/storagePath.h"
#include "vornserver/usbhub/trGetWardlynApplianceDevices.h"

namespace vorn {

vesk::command::DiskSizes mountFolderSizes(const session& s, const std::string& mountpoint) {
    auto folder = serverPathsOf(mountpoint, false, true);
    if (folder.err) return {};
    const pathUser who{s.orgID, s.userID};
    if (judgePath(who, folder.value.named, pathUse::read, folder.value.resolved) != pathRefusal::none) return {};
    // df runs in the folder judged: a folder on the path turned into a link
    // meanwhile leads it nowhere else.
    auto held = vesk::HoldJudged(common.VornServerInfo.ServerInfo.ServicePath, folder.value, folder.value.resolved);
    if (!held.ok()) return {};
    // O_PATH gives a handle on the folder without opening it for reading, and O_DIRECTORY fails on
    // anything else. The descriptor has to stay open until the measuring returns.
    const vesk::UniqueFd in = held.value.OpenEntry(O_PATH | O_DIRECTORY);
    if (!in) return {};
    return wardlynApplianceHub::mountpointSize(in.get());
}

void trGetWardlynApplianceDiskInfo::setVars() {
    sessionbase::setVars();
    req.push_back(&mountpoint);
    res.push_back(&diskSize);
    res.push_back(&diskUsed);
}

bool trGetWardlynApplianceDiskInfo::process(session& s) {
    if (!common.applianceHub) return failErr(s, "%s", notWardlynApplianceText);
    // A folder that can't be measured is no error here: both sizes are 0 and the request still
    // succeeds.
    const vesk::command::DiskSizes sizes = mountFolderSizes(s, mountpoint.v);
    diskSize.v = sizes.total;
    diskUsed.v = sizes.used;
    return succeed();
}

}  // namespace vorn
