#include "vornserver/files/trFindFirstFile.h"

#include <fcntl.h>

#include <cstdio>

#include "vesk/base/io.h"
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
    const std::string& root = common.VornServerInfo.ServerInfo.ServicePath;
    const vesk::Result<vesk::ConfinedPath> folder = vesk::ConfineAndResolve(root, dir.v);
    if (dir.v.empty() || find.v.empty() || !folder.ok()) {
        return refuse("Invalid request");
    }

    // Listed through the folder held where its path led, and each entry judged
    // where that folder lies: a folder on the path turned into a link
    // meanwhile shows nothing of where the link leads.
    auto held = vesk::HoldJudged(root, folder.value.resolved);
    const vesk::UniqueFd listed = held.ok() ? held.value.OpenEntry(O_RDONLY | O_DIRECTORY) : vesk::UniqueFd();
    vesk::Result<std::vector<std::string>> names =
        listed ? vesk::files::ReadNamesAt(listed.get())
               : vesk::Result<std::vector<std::string>>{{}, vesk::fail(vesk::io::ErrnoText(errno))};
    if (isErr(names.err)) {
        std::fprintf(stdout, "%s\n", names.err.text().c_str());
        return failErr(s, "%s", names.err.text());
    }

    // The server's unfinished files are its own: no client sees them.
    std::erase_if(names.value, [](const std::string& n) { return vesk::ServerTemporaryName(n); });
    const findInfo info = s.generateFindInfoHandle(held.value.real, find.v, names.value);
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
