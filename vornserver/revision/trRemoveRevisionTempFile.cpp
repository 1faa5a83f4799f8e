#include "vornserver/revision/trRemoveRevisionTempFile.h"

#include <fcntl.h>
#include <unistd.h>

#include "vesk/util/path.h"
#include "vornserver/core/common.h"
#include "vornserver/protocol/session.h"
#include "vornserver/storage/secretFolder.h"

namespace vorn {

void trRemoveRevisionTempFile::setVars() {
    sessionbase::setVars();
    req = {&path};
}

bool trRemoveRevisionTempFile::process(session& s) {
    if (path.v.empty()) return refuse("Invalid request");
    auto found = s.revisionTempFiles.find(path.v);
    if (found == s.revisionTempFiles.end()) return failWarn(s, "Can't find the original file!");
    // Judged and removed in the folder the copy was made in, wherever that
    // folder lies now: a folder on the copy's path turned into a link since
    // leads the removal nowhere else.
    const std::shared_ptr<const vesk::HeldPath>& copy = found->second.where;
    auto folder = copy ? vesk::OpenedPath(common.VornServerInfo.ServerInfo.ServicePath, copy->folder.get())
                       : vesk::Result<std::string>{"", vesk::fail("not held")};
    if (!folder.ok() ||
        !isAccessiblePathEx(s.orgID, s.userID, found->second.path, vesk::JoinPath(folder.value, copy->name))) {
        return failInfo(s, "The path can't be accessed by the user");
    }
    // The entry stays: a second request for the same name answers success too.
    ::unlinkat(copy->folder.get(), copy->name.c_str(), 0);
    return succeed();
}

}  // namespace vorn
