/*
 * Tells a client which folders to lay out as drives and how large they are, from the configuration
 * and the disk at the appliance's mount point; the request's language picks the labels and its
 * user ID completes the private path.
 */
#include "vornserver/appliancesetup/trKelmApplianceMountInfo.h"

#include <limits>

#include "vesk/command/command.h"
#include "vornserver/core/common.h"

namespace vorn {

int64_t gibBytes(int64_t gib) {
    // The largest count whose bytes still fit: 2^63 - 1 shifted right by 30 is 8589934591. The
    // comparison precedes the multiplication because signed overflow is undefined. 2 gives
    // 2147483648.
    constexpr int64_t limit = std::numeric_limits<int64_t>::max() >> 30;
    if (gib > limit) return std::numeric_limits<int64_t>::max();
    if (gib < -limit) return std::numeric_limits<int64_t>::min();
    return gib * (int64_t{1} << 30);
}

void trKelmApplianceMountInfo::setVars() {
    base::setVars();
    req = {&language, &userID};
    res = {&result,          &resultText,        &sharedFolderPath,   &sharedFolderBasePath, &sharedFolderLabel,
           &sharedFolderSize, &sharedFolderUsedSize, &privateFolderPath, &privateFolderLabel,   &privateFolderSize};
}

bool trKelmApplianceMountInfo::process(session&) {
    const bool english = language.v == 1;
    privateFolderPath.v = ".private/" + userID.v;
    if (common.VornServerInfo.Imaging.Enable) {
        privateFolderLabel.v = english ? "Imaging Kelm" : "이미징켈름";
    } else {
        sharedFolderPath.v = common.kelmApplianceSharedFolder;
        sharedFolderBasePath.v = "/";
        sharedFolderLabel.v = english ? "Shared" : "공유";
        privateFolderLabel.v = english ? "Private" : "개인";
    }
    // Measured at the mount point in both cases, so the shared sizes are filled with imaging too.
    const vesk::command::DiskSizes sizes = vesk::command::PathSizes(common.VornServerInfo.KelmAppliance.Mountpoint);
    sharedFolderSize.v = sizes.total;
    sharedFolderUsedSize.v = sizes.used;
    privateFolderSize.v = gibBytes(common.VornServerInfo.KelmAppliance.PrivateSize);
    result.set(true);
    resultText.v = "success";
    return true;
}

}  // namespace vorn
