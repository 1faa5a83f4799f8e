/*
 * Answers whether the user may use a path in a given mode, combining the system's own access call
 * with the server's rules on writing. The path is confined and held first, so the status and the
 * access call concern the same entry. The rules can only turn a yes into -1, never a no into 0.
 */
#include "vornserver/attributes/trAccess.h"

#include <sys/stat.h>

#include "vornserver/attributes/posixCalls.h"
#include "vornserver/core/common.h"
#include "vornserver/hq/sharedState.h"
#include "vornserver/protocol/session.h"
#include "vornserver/storage/freeze.h"
#include "vornserver/storage/secretFolder.h"

namespace vorn {
namespace {

// Whether the protection rules forbid writing `file` (st: its status).
bool writeForbidden(session& s, const std::string& file, const struct stat& st) {
    const auto& settings = common.VornServerInfo;
    const bool folder = S_ISDIR(st.st_mode);
    if (settings.ServerInfo.KelmWendalMode) {
        // Both returns end the test here, so holds and manual locks count only outside this mode.
        // A folder passes under native WORM but not when frozen.
        if (settings.KelmWendal.NativeWORM) return !folder && !isCreatedFile(s.sessionID, file);
        return s.freeze && s.freeze->IsFrozenFile(file);
    }
    if (folder) return false;
    if (!canWriteHoldFile(s.userID, file)) return true;
    if (!settings.ServerInfo.ManualLockMode) return false;
    const std::string owner = whoisLockedFile(file);
    // A file locked by "other" is closed to "kim" unless kim's session created it or it is being
    // co-authored.
    return !owner.empty() && owner != s.userID && !isCreatedFile(s.sessionID, file) && !isCoauthorFile(file);
}

}  // namespace

void trAccess::setVars() {
    sessionbase::setVars();
    req.push_back(&path);
    req.push_back(&mode);
    res.push_back(&resultValue);
}

bool trAccess::process(session& s) {
    auto file = posixPath(path.v);
    if (!file.ok()) return refuse("Invalid request");
    struct stat st {};
    const vesk::HeldPath held = heldPosixPath(file.value);
    // A path the user may not reach and one that is missing get the same answer. Past this line st
    // is filled in, as the write test needs.
    if (!isAccessiblePathEx(s.orgID, s.userID, file.value.named, file.value.resolved) || held.StatEntry(st) != 0) {
        resultValue.v = -1;
        return succeed();
    }
    int r = setAccess(held, mode.v);
    if (mode.v == 2 && writeForbidden(s, file.value.named, st)) r = -1;
    resultValue.v = static_cast<int16_t>(r);
    return succeed();
}

}  // namespace vorn
