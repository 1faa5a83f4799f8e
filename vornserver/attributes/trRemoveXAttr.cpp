/*
 * Removes one extended attribute from the entry that passed the access check, using the stored
 * form of the client's name. A path that can't be resolved is refused; later failures still count
 * as a handled request and show only in resultValue.
 */
#include "vornserver/attributes/trRemoveXAttr.h"

#include <sys/xattr.h>

#include "vornserver/attributes/posixCalls.h"
#include "vornserver/attributes/xattrNames.h"
#include "vornserver/protocol/session.h"
#include "vornserver/storage/secretFolder.h"

namespace vorn {

void trRemoveXAttr::setVars() {
    sessionbase::setVars();
    req.push_back(&path);
    req.push_back(&name);
    res.push_back(&resultValue);
}

bool trRemoveXAttr::process(session& s) {
    auto file = posixPath(path.v);
    if (!file.ok()) return refuse("Invalid request");
    // Set before the checks so that each early return below answers -1; a successful removal turns
    // it into 0.
    resultValue.v = -1;
    const std::string stored = storedXattrName(name.v);
    if (!isAccessiblePathEx(s.orgID, s.userID, file.value.named, file.value.resolved) || !userXattrName(stored)) {
        return succeed();
    }
    // The entry judged, never its name looked up again.
    const vesk::UniqueFd fd = xattrTarget(heldPosixPath(file.value));
    if (!fd) return succeed();
    resultValue.v = ::fremovexattr(fd.get(), stored.c_str()) == 0 ? 0 : -1;
    return succeed();
}

}  // namespace vorn
