#include "vornserver/files/trFindFirstFile.h"

#include <cstdio>

#include "vesk/files/files.h"
#include "vesk/util/path.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/files/listingFilter.h"
#include "vornserver/protocol/session.h"

namespace vorn {

void trFindFirstFile::setVars() {
    sessionbase::setVars();
    req = {&dir, &find, &sessionID};
    res.push_back(&handle);
    res.push_back(&found);
    res.push_back(&name);
}

bool trFindFirstFile::process(session& s) {
    vesk::Result<std::string> folder = vesk::ConfinePath(common.VornServerInfo.ServerInfo.ServicePath, dir.v);
    if (dir.v.empty() || find.v.empty() || !folder.ok()) {
        return refuse("Invalid request");
    }

    vesk::Result<std::vector<std::string>> names = vesk::files::ReadNames(folder.value);
    if (isErr(names.err)) {
        std::fprintf(stdout, "%s\n", names.err.text().c_str());
        return failErr(s, "%s", names.err.text());
    }

    const findInfo info = s.generateFindInfoHandle(folder.value, find.v, names.value);
    for (size_t i = 0; i < info.name.size(); ++i) {
        if (!isListed(info.path, info.mask, info.name[i], s.orgID, s.userID)) continue;
        s.setFindInfoPos(info.handle, static_cast<int64_t>(i));
        handle.v = info.handle;
        found.set(true);
        name.v = info.name[i];
        return succeed();
    }
    s.releaseFindInfoHandle(info.handle);
    handle.v = 0;
    found.set(false);
    name.v.clear();
    return succeed();
}

}  // namespace vorn
