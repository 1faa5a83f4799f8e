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
    vesk::Result<std::string> dest = vesk::ConfinePath(root, destPath);
    if (!source.ok() || !dest.ok()) return refuse(failLevelNone, "Invalid Request");

    if (!isAccessiblePathEx(orgID, userID, dest.value) || (s != nullptr && s->isReadonlyFile(dest.value))) {
        return refuse(failLevelErr, fmt::sprintf("The destination path '%s' can't be access by the user", destPath));
    }
    // A link is a way in: one into a place the user may not enter would open it.
    if (!isAccessiblePathEx(orgID, userID, source.value) || isSecretFolderEx(orgID, source.value)) {
        return refuse(failLevelErr, fmt::sprintf("The source path '%s' can't be access by the user", sourcePath));
    }

    struct stat st {};
    if (::stat(source.value.c_str(), &st) != 0) {
        const std::string corp = s != nullptr ? s->corporationID : "0";
        const std::string folder = s != nullptr ? s->folderID : "0";
        logOnDBEx(userID, corp, folder, clientAddress, source.value, dest.value, "LF", 0, 0);
    }
    if (::symlink(source.value.c_str(), dest.value.c_str()) != 0) {
        const int err = errno;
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
