#include "vornserver/attributes/trListXAttr.h"

#include <sys/xattr.h>

#include "vornserver/attributes/posixCalls.h"
#include "vornserver/attributes/xattrNames.h"
#include "vornserver/protocol/session.h"
#include "vornserver/storage/secretFolder.h"

namespace vorn {

void trListXAttr::setVars() {
    sessionbase::setVars();
    req.push_back(&path);
    res.push_back(&resultValue);
    res.push_back(&list);
}

bool trListXAttr::process(session& s) {
    auto file = posixPath(path.v);
    if (!file.ok()) return refuse("Invalid request");
    resultValue.v = -1;
    list.v.clear();
    if (!isAccessiblePathEx(s.orgID, s.userID, file.value.named, file.value.resolved)) return succeed();
    // The entry judged, never its name looked up again.
    const vesk::UniqueFd fd = xattrTarget(heldPosixPath(file.value));
    if (!fd) return succeed();
    ssize_t size = ::flistxattr(fd.get(), nullptr, 0);
    if (size <= 0) return succeed();
    std::string names(static_cast<size_t>(size), '\0');
    size = ::flistxattr(fd.get(), names.data(), names.size());
    if (size <= 0) return succeed();
    names.resize(static_cast<size_t>(size));
    // A name counts when a NUL ends it; only the user name space is shown.
    size_t start = 0;
    for (size_t end = names.find('\0'); end != std::string::npos; end = names.find('\0', start)) {
        std::string stored = names.substr(start, end - start);
        start = end + 1;
        if (stored.empty() || !userXattrName(stored)) continue;
        list.v += shownXattrName(stored);
        list.v.push_back('\0');
    }
    // The count is 16 bits on the wire: lengths from 32768 wrap, as clients expect.
    resultValue.v = static_cast<int16_t>(list.v.size());
    return succeed();
}

}  // namespace vorn
