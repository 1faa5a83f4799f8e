#include "vornserver/files/trFindNextFile.h"

#include "vornserver/files/listingFilter.h"
#include "vornserver/protocol/session.h"

namespace vorn {

void trFindNextFile::setVars() {
    sessionbase::setVars();
    req = {&handle};
    res.push_back(&found);
    res.push_back(&name);
}

bool trFindNextFile::process(session& s) {
    // The cursor is scanned in place: a copy of its names per request would
    // make a long listing cost the square of its length.
    {
        std::lock_guard lock(s.sessionSync);
        auto it = s.findInfos.find(handle.v);
        if (it != s.findInfos.end()) {
            findInfo& info = it->second;
            for (size_t i = static_cast<size_t>(info.pos) + 1; i < info.name.size(); ++i) {
                if (!isListed(info.path, info.mask, info.name[i], s.orgID, s.userID)) continue;
                info.pos = static_cast<int64_t>(i);
                found.set(true);
                name.v = info.name[i];
                return succeed();
            }
            s.findInfos.erase(it);
            found.set(false);
            name.v.clear();
            return succeed();
        }
    }
    return failWarn(s, "Can't find the handle for getting a file information");
}

}  // namespace vorn
