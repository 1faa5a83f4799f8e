#include "vornserver/revision/trRemoveRevisionTempFile.h"

#include <unistd.h>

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
    if (!isAccessiblePathEx(s.orgID, s.userID, found->second)) {
        return failInfo(s, "The path can't be accessed by the user");
    }
    // The entry stays: a second request for the same name answers success too.
    ::unlink(found->second.c_str());
    return succeed();
}

}  // namespace vorn
