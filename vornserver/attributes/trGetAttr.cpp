#include "vornserver/attributes/trGetAttr.h"

#include "vornserver/attributes/posixCalls.h"
#include "vornserver/protocol/session.h"
#include "vornserver/storage/secretFolder.h"
#include "vornserver/storage/storagePath.h"

namespace vorn {

void trGetAttr::setVars() {
    sessionbase::setVars();
    req = {&path};
    res.insert(res.end(), {&mode, &link, &lowSize, &highSize, &atime, &mtime, &ctime});
}

bool trGetAttr::process(session& s) {
    // An empty path names the storage root itself.
    auto resolved = serverPathsOf(path.v, true, true);
    if (resolved.err) return refuse(invalidRequestText);
    const std::string& file = resolved.value.named;
    // The status of a path tells about it as much as G101 does: the same
    // secret-folder rule.
    if (!isAccessiblePathEx(s.orgID, s.userID, file, resolved.value.resolved)) {
        return failInfo(s, "The path '%s' can't be accssed by the user", file);
    }

    FileInfo info;
    // Where the path led when it was judged: a folder on it turned into a
    // link since shows nothing of where the link leads.
    const vesk::HeldPath held = heldPosixPath(resolved.value);
    if (getFileInfo(held, info) == -1) return fail(s, "Can't get the information for '%s'", file);
    mode.v = static_cast<int32_t>(info.mode);
    link.v = static_cast<int32_t>(info.nlink);
    atime.v = static_cast<int32_t>(info.atime);
    mtime.v = static_cast<int32_t>(info.mtime);
    ctime.v = static_cast<int32_t>(info.ctime);
    const uint64_t size = static_cast<uint64_t>(logicalSize(held, info.size));
    lowSize.v = static_cast<int32_t>(static_cast<uint32_t>(size));
    highSize.v = static_cast<int32_t>(size >> 32);
    return succeed();
}

}  // namespace vorn
