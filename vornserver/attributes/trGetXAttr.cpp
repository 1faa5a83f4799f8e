/*
 * Reads one extended attribute through a descriptor of the entry that passed the access check. The
 * client's name is first mapped to its stored form. The reply is the value with its length, or -1
 * and no bytes when access, name space, opening or reading fails.
 */
#include "vornserver/attributes/trGetXAttr.h"

#include <sys/xattr.h>

#include "vornserver/attributes/posixCalls.h"
#include "vornserver/attributes/xattrNames.h"
#include "vornserver/protocol/session.h"
#include "vornserver/storage/secretFolder.h"

namespace vorn {

void trGetXAttr::setVars() {
    sessionbase::setVars();
    req.push_back(&path);
    req.push_back(&name);
    res.push_back(&resultValue);
    res.push_back(&value);
}

bool trGetXAttr::process(session& s) {
    auto file = posixPath(path.v);
    if (!file.ok()) return refuse("Invalid request");
    resultValue.v = -1;
    value.v.clear();
    const std::string stored = storedXattrName(name.v);
    if (!isAccessiblePathEx(s.orgID, s.userID, file.value.named, file.value.resolved) || !userXattrName(stored)) {
        return succeed();
    }
    // The entry judged, never its name looked up again.
    const vesk::UniqueFd fd = xattrTarget(heldPosixPath(file.value));
    if (!fd) return succeed();
    // A zero-size call only asks for the length. The second call fills the buffer and may return
    // less, or fail if the value has grown, so its own result sets the final size.
    ssize_t size = ::fgetxattr(fd.get(), stored.c_str(), nullptr, 0);
    if (size <= 0) return succeed();
    std::string buffer(static_cast<size_t>(size), '\0');
    size = ::fgetxattr(fd.get(), stored.c_str(), buffer.data(), buffer.size());
    if (size <= 0) return succeed();
    buffer.resize(static_cast<size_t>(size));
    value.v = std::move(buffer);
    resultValue.v = static_cast<int16_t>(size);
    return succeed();
}

}  // namespace vorn
