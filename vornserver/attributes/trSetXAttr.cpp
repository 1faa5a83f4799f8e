/*
 * Creates or replaces one extended attribute on the entry that passed the access check, storing it
 * under the mapped name. Failures after the path is resolved still answer as a handled request,
 * with -1 in resultValue; success gives 0.
 */
#include "vornserver/attributes/trSetXAttr.h"

#include <sys/xattr.h>

#include "vornserver/attributes/posixCalls.h"
#include "vornserver/attributes/xattrNames.h"
#include "vornserver/protocol/session.h"
#include "vornserver/storage/secretFolder.h"

namespace vorn {

void trSetXAttr::setVars() {
    sessionbase::setVars();
    req.push_back(&path);
    req.push_back(&name);
    req.push_back(&value);
    req.push_back(&flags);
    res.push_back(&resultValue);
}

bool trSetXAttr::process(session& s) {
    auto file = posixPath(path.v);
    if (!file.ok()) return refuse("Invalid request");
    resultValue.v = -1;
    const std::string stored = storedXattrName(name.v);
    // The test is on the stored name, since a configured name space such as com.apple passes only
    // once it carries the private prefix.
    if (!isAccessiblePathEx(s.orgID, s.userID, file.value.named, file.value.resolved) || !userXattrName(stored)) {
        return succeed();
    }
    // The entry judged, never its name looked up again.
    const vesk::UniqueFd fd = xattrTarget(heldPosixPath(file.value));
    if (!fd) return succeed();
    const bool set = ::fsetxattr(fd.get(), stored.c_str(), value.v.data(), value.v.size(), 0) == 0;
    resultValue.v = set ? 0 : -1;
    return succeed();
}

}  // namespace vorn
