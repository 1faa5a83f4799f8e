#include "vornserver/transfer/trCreateDirectUploadFile.h"

#include <cerrno>

#include "vesk/base/io.h"
#include "vesk/util/path.h"
#include "vornserver/core/common.h"
#include "vornserver/protocol/session.h"
#include "vornserver/storage/secretFolder.h"
#include "vornserver/storage/storagePath.h"
#include "vornserver/transfer/directTransfer.h"

namespace vorn {

void trCreateDirectUploadFile::setVars() {
    sessionbase::setVars();
    req = {&path, &size};
}

bool trCreateDirectUploadFile::process(session& s) {
    auto resolved = serverPathsOf(path.v, false, true);
    if (resolved.err) return refuse(invalidRequestText);
    const std::string& target = resolved.value.named;
    if (!isAccessiblePathEx(s.orgID, s.userID, target, resolved.value.resolved)) {
        return failInfo(s, "The path '%s' can't be accessed by the user", target);
    }
    const spaceAnswer space = s.isSpaceAvailable(size.v);
    if (!space.available) {
        return failWarn(s, "Disk full. Available space = %d, Required space %d", space.freeBytes, space.expectedBytes);
    }
    if (auto refusal = replaceRefusal(s, target)) return failWarn(s, "%s", *refusal);

    // An unfinished earlier upload is discarded; its target stays as it was.
    dropDirectUpload(s);
    // The upload lands in the folder judged here, wherever its path leads by
    // the time it is finished.
    auto held = vesk::HoldJudged(common.VornServerInfo.ServerInfo.ServicePath, resolved.value, resolved.value.resolved);
    const int heldErr = held.ok() ? 0 : errno;
    vesk::Error err = heldErr != 0 ? vesk::io::SystemError(heldErr) : startDirectUpload(s, target, held.value, size.v);
    if (err) return failErr(s, "Can't create a direct upload file '%s'. error: %s", path.v, err.text());
    return succeed();
}

}  // namespace vorn
