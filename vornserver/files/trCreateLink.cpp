#include "vornserver/files/trCreateLink.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/printf.h>

#include "vesk/base/io.h"
#include "vesk/util/path.h"
#include "vornserver/core/common.h"
#include "vornserver/hq/sharedState.h"
#include "vornserver/protocol/logOnDB.h"
#include "vornserver/protocol/session.h"
#include "vornserver/storage/secretFolder.h"
#include "vornserver/storage/storagePath.h"

namespace vorn {

namespace {

createLinkAnswer refuse(int level, std::string text) { return {level, vesk::fail(std::move(text))}; }

}  // namespace

createLinkAnswer globalCreateLink(const std::string& sourcePath, const std::string& destPath,
                                  const std::string& orgID, const std::string& userID,
                                  const std::string& clientAddress, session* s) {
    if (s != nullptr) heartbeat(s->sessionID);
    if (sourcePath.empty() || destPath.empty()) return refuse(failLevelNone, "Invalid Request");
    const std::string& root = common.VornServerInfo.ServerInfo.ServicePath;
    vesk::Result<std::string> source = vesk::ConfinePath(root, sourcePath);
    // One walk gives the destination's forms for the decision and holds its folder.
    vesk::Result<vesk::ConfinedPath> dest = serverPathsOf(destPath, false, true);
    if (!source.ok() || !dest.ok()) return refuse(failLevelNone, "Invalid Request");
    const std::string& destination = dest.value.named;

    const auto refuseDestination = [&] {
        return refuse(failLevelErr, fmt::sprintf("The destination path '%s' can't be access by the user", destPath));
    };
    if (!isAccessiblePathEx(orgID, userID, destination, dest.value.resolved) ||
        (s != nullptr && s->isReadonlyFile(destination))) {
        return refuseDestination();
    }
    // A link is a way in: one into a place the user may not enter would open it.
    if (!isAccessiblePathEx(orgID, userID, source.value) || isSecretFolderEx(orgID, source.value)) {
        return refuse(failLevelErr, fmt::sprintf("The source path '%s' can't be access by the user", sourcePath));
    }

    // Made in the folder judged, never by the path again: a folder on the
    // way turned into a link since is not followed.
    auto held = vesk::HoldJudged(root, dest.value, dest.value.entry);
    const int heldErr = held.ok() ? 0 : errno;
    if (heldErr == EACCES) return refuseDestination();

    struct stat st {};
    if (::stat(source.value.c_str(), &st) != 0) {
        const std::string corp = s != nullptr ? s->corporationID : "0";
        const std::string folder = s != nullptr ? s->folderID : "0";
        logOnDBEx(userID, corp, folder, clientAddress, source.value, destination, "LF", 0, 0);
    }
    if (!held.ok() || ::symlinkat(source.value.c_str(), held.value.folder.get(), held.value.name.c_str()) != 0) {
        const int err = held.ok() ? errno : heldErr;
        // Something already standing at the destination is left as it is.
        if (err != EEXIST) {
            return refuse(failLevelErr,
                          fmt::sprintf("Failed to create the link '%s'. error: %s", destPath, vesk::io::ErrnoText(err)));
        }
    }
    return {};
}

void trCreateLink::setVars() {
    sessionbase::setVars();
    req = {&sourcePath, &destPath};
}

bool trCreateLink::process(session& s) {
    createLinkAnswer answer = globalCreateLink(sourcePath.v, destPath.v, s.orgID, s.userID, s.clientAddress, &s);
    if (answer.err) return failEx(answer.level, s, "%s", answer.err.text());
    return succeed();
}

}  // namespace vorn
