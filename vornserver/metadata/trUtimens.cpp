/*
 * Sets the access and modification times of a stored file for a client. The path is converted,
 * then access, WORM or freeze state and drive type are checked in that order, and the times are
 * written only if none of them ends the request.
 */
#include "vornserver/metadata/trUtimens.h"

#include "vornserver/core/common.h"
#include "vornserver/hq/sharedState.h"
#include "vornserver/metadata/posixCalls.h"
#include "vornserver/protection/freeze.h"
#include "vornserver/protection/secretFolder.h"
#include "vornserver/protocol/session.h"

namespace vorn {

void trUtimens::setVars() {
    sessionbase::setVars();
    req.push_back(&path);
    req.push_back(&lastAccessSec);
    req.push_back(&lastAccessNsec);
    req.push_back(&lastModifySec);
    req.push_back(&lastModifyNsec);
    res.push_back(&resultValue);
}

bool trUtimens::process(session& s) {
    auto file = posixPath(path.v);
    if (!file.ok()) return refuse("Invalid request");
    const std::string& p = file.value;
    if (!isAccessiblePathEx(s.orgID, s.userID, p)) {
        // The client gets -1 in a successful reply here, whereas the protection checks below fail
        // the request with a message.
        resultValue.v = -1;
        return succeed();
    }
    if (common.VornServerInfo.ServerInfo.KelmWendalMode) {
        // NativeWORM replaces the freeze check and does not add to it: files created in this
        // session may still have their times set, others may not.
        if (common.VornServerInfo.KelmWendal.NativeWORM) {
            if (!isCreatedFile(s.sessionID, p))
                return failInfo(
                    s, "Requested set a file time for '%s' rejected because the server running as Native WORM mode", p);
        } else if (s.freeze && s.freeze->IsFrozenFile(p)) {
            return failInfo(s,
                            "Requested sets a file time for '%s' rejected because of the folder where the place "
                            "consists the file has been frozen",
                            p);
        }
    }
    if (s.isReadonlyFile(p))
        return failWarn(s,
                        "Requested an change a time for '%s' but the drive type is READONLY, so the request has been "
                        "denied",
                        p);
    // The access time goes before the modification time, each as seconds and then nanoseconds. A
    // failure of the call shows only in this value, since the request succeeds either way.
    resultValue.v = static_cast<int16_t>(
        setUtimens(p, lastAccessSec.v, lastAccessNsec.v, lastModifySec.v, lastModifyNsec.v));
    return succeed();
}

}  // namespace vorn
