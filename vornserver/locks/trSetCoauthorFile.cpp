#include "vornserver/locks/trSetCoauthorFile.h"

#include "vornserver/core/common.h"
#include "vornserver/hq/sharedState.h"
#include "vornserver/protocol/session.h"
#include "vornserver/storage/pathAccess.h"
#include "vornserver/storage/secretFolder.h"
#include "vornserver/storage/storagePath.h"

namespace vorn {

void trSetCoauthorFile::setVars() {
    sessionbase::setVars();
    req = {&dir, &sessionID};
    res.insert(res.end(), {&owner, &processed});
}

bool trSetCoauthorFile::process(session& s) {
    if (dir.v.empty() || sessionID.v.empty()) return refuse(invalidRequestText);
    auto file = serverPathsOf(dir.v, true, true);
    if (file.err) return refuse(invalidRequestText);
    const std::string& path = file.value.named;
    if (!isAccessiblePathEx(s.orgID, s.userID, path, file.value.resolved)) {
        return failInfo(s, "The path can't be accessed by the user");
    }
    // A folder's mark reaches every file below it: in one that holds a secret
    // folder the user may not enter, only the files he may access take it.
    const pathUser who{s.orgID, s.userID};
    const bool partly = judgePath(who, path, pathUse::readTree, file.value.resolved) != pathRefusal::none;
    // Reached from where it was judged: a folder walked below it is that one.
    auto held = vesk::HoldJudged(common.VornServerInfo.ServerInfo.ServicePath, file.value, file.value.resolved);

    if (!ownerCoauthorFile(path).empty()) {
        // A co-authoring file already: nothing changes, nothing is logged.
        owner.v.clear();
        processed.set(false);
        return succeed();
    }
    if (partly) {
        bool all = true;
        forEachAccessibleFile(who, held.value, path, [&](int folder, const std::string& name, const std::string& file) {
            if (ownerCoauthorFile(file).empty() && !setCoauthorFileAt(folder, name, file, s.userID, true)) all = false;
        });
        processed.set(all);
        owner.v = ownerText(all ? s.userID : "");
        infoL(s, "Set the file '%s' be a co-authoring file", path);
        return succeed();
    }
    processed.set(setCoauthorFileAt(held.value.folder.get(), held.value.name, path, s.userID, true));
    // Whose mark the file carries now: the caller after a new mark, "()" when
    // none could be set.
    owner.v = ownerText(ownerCoauthorFile(path));
    infoL(s, "Set the file '%s' be a co-authoring file", path);
    return succeed();
}

}  // namespace vorn
