/*
 * Changes the permission bits of a stored file for a client. The path is converted first, then the
 * user's access, the WORM or freeze state and the drive type are checked in turn, and setChmod is
 * reached only when all of them let the request through. A mode of 04755 is applied as 0755.
 */
#include "vornserver/metadata/trChmod.h"

#include "vornserver/core/common.h"
#include "vornserver/hq/sharedState.h"
#include "vornserver/metadata/posixCalls.h"
#include "vornserver/protection/freeze.h"
#include "vornserver/protection/secretFolder.h"
#include "vornserver/protocol/session.h"

namespace vorn {

void trChmod::setVars() {
    sessionbase::setVars();
    req.push_back(&path);
    req.push_back(&mode);
    res.push_back(&resultValue);
}

bool trChmod::process(session& s) {
    auto file = posixPath(path.v);
    if (!file.ok()) return refuse("Invalid request");
    const std::string& p = file.value;
    if (!isAccessiblePathEx(s.orgID, s.userID, p)) {
        // A path closed to the user gets no message: the request succeeds and carries -1 as its
        // value.
        resultValue.v = -1;
        return succeed();
    }
    if (common.VornServerInfo.ServerInfo.KelmWendalMode) {
        // The two protections exclude each other. Under NativeWORM only a file created in this
        // session may change and the freeze state is not asked; otherwise a frozen file is
        // refused.
        if (common.VornServerInfo.KelmWendal.NativeWORM) {
            if (!isCreatedFile(s.sessionID, p))
                return failInfo(
                    s, "Requested changes a mode for '%s' rejected because of the server running as Native WORM mode",
                    p);
        } else if (s.freeze && s.freeze->IsFrozenFile(p)) {
            return failInfo(s,
                            "Requested changes a mode for '%s' rejected because of the folder where the place "
                            "consists the file has been frozen",
                            p);
        }
    }
    if (s.isReadonlyFile(p))
        return failWarn(s, "Requested an access for '%s' but the drive type is READONLY, so the request has been denied",
                        p);
    // Only the permission bits: no client sets set-user-ID, set-group-ID or
    // sticky bits on a server that runs as root.
    resultValue.v = static_cast<int16_t>(setChmod(p, static_cast<uint32_t>(mode.v) & 0777));
    return succeed();
}

}  // namespace vorn
