/*
 * Changes the owner and group of a stored file for a client. Access, freeze state and drive type
 * are checked before the requested IDs are looked at, so a frozen file is refused with its message
 * even when the IDs would not be accepted either.
 */
#include "vornserver/metadata/trChown.h"

#include "vornserver/core/common.h"
#include "vornserver/metadata/posixCalls.h"
#include "vornserver/protection/freeze.h"
#include "vornserver/protection/secretFolder.h"
#include "vornserver/protocol/session.h"

namespace vorn {

void trChown::setVars() {
    sessionbase::setVars();
    req.push_back(&path);
    req.push_back(&owner);
    req.push_back(&group);
    res.push_back(&resultValue);
}

bool trChown::process(session& s) {
    auto file = posixPath(path.v);
    if (!file.ok()) return refuse("Invalid request");
    const std::string& p = file.value;
    if (!isAccessiblePathEx(s.orgID, s.userID, p)) {
        // Reported through the value, not as a failed request, so the client sees -1 without a
        // reason.
        resultValue.v = -1;
        return succeed();
    }
    if (common.VornServerInfo.ServerInfo.KelmWendalMode && s.freeze && s.freeze->IsFrozenFile(p))
        return failWarn(s,
                        "Requested changes a owner for '%s' rejected because of the folder where the place consists "
                        "the file has been frozen",
                        p);
    if (s.isReadonlyFile(p))
        return failWarn(s, "Requested an access for '%s' but the drive type is READONLY, so the request has been denied",
                        p);
    // A client never hands a stored file to the superuser (-1 still leaves one
    // of the two unchanged).
    if (owner.v == 0 || group.v == 0) {
        // One zero is enough: owner 1000 with group 0 ends here and setChown is not called, while
        // owner 1000 with group -1 goes on.
        resultValue.v = -1;
        return succeed();
    }
    resultValue.v = static_cast<int16_t>(setChown(p, owner.v, group.v));
    return succeed();
}

}  // namespace vorn
