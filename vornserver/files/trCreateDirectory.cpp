/*
 * Makes one folder below the storage root, for a client request or, with a null session, for a
 * caller that brings its own identity. process() passes the request's fields and the session's
 * identity to globalCreateDirectory(), which confines and resolves the path once and runs its
 * tests on that result. A refusal before mkdirat leaves nothing on disk; the log row and the
 * registration come after it. Failures travel back as a level and a text, from which process()
 * makes the reply.
 */
#include "vornserver/files/trCreateDirectory.h"

#include <sys/stat.h>

#include <fmt/printf.h>

#include "vesk/base/io.h"
#include "vesk/util/path.h"
#include "vornserver/core/common.h"
#include "vornserver/hq/sharedState.h"
#include "vornserver/notify/notification.h"
#include "vornserver/protocol/logOnDB.h"
#include "vornserver/protocol/session.h"
#include "vornserver/protocol/sessionIDCheck.h"
#include "vornserver/storage/freeze.h"
#include "vornserver/storage/secretFolder.h"

namespace vorn {

namespace {

// The process umask still applies: under umask 022 the folder ends up as 0744.
constexpr mode_t newFolderMode = 0766;

createDirectoryAnswer refuse(int level, std::string text) { return {level, vesk::fail(std::move(text))}; }

}  // namespace

createDirectoryAnswer globalCreateDirectory(const std::string& dir, const std::string& sessionID,
                                            const std::string& orgID, const std::string& userID,
                                            const std::string& clientAddress, int apiID, int64_t accessDuration,
                                            session* s) {
    if (s != nullptr) {
        // An empty ID skips only this check: the request runs on, makes the folder and is refused
        // at the registration.
        if (!sessionID.empty()) {
            sessionCheck check = checkSessionID(*s, sessionID);
            if (!check.valid) {
                pushReportSessionRegistrationRequired(s->userID);
                return refuse(failLevelWarn, check.message);
            }
        }
        heartbeat(sessionID);
    }
    if (dir.empty()) return refuse(failLevelNone, "Invalid Request");
    const config::server& server = common.VornServerInfo.ServerInfo;
    // One walk gives the path and its resolved form for every check below.
    vesk::Result<vesk::ConfinedPath> confined = vesk::ConfineAndResolve(server.ServicePath, dir, true);
    if (!confined.ok()) return refuse(failLevelNone, "Invalid Request");
    // `named` is what gets logged and registered; `resolved` goes beside it into the tests, so a
    // link on the way can't hide a frozen or secret folder.
    const std::string& path = confined.value.named;
    const std::string& resolved = confined.value.resolved;

    if (s != nullptr && server.KelmWendalMode && s->freeze && s->freeze->IsFrozenFile(path, resolved)) {
        return refuse(failLevelNone,
                      fmt::sprintf("Create a directory '%s' has been failed because of the folder where the place "
                                   "consists the directory has been frozen",
                                   dir));
    }
    if (s != nullptr) {
        spaceAnswer space = s->isSpaceAvailable(0);
        if (!space.available) {
            return refuse(failLevelInfo, fmt::sprintf("Create a directory '%s' has been failed because the disk full. "
                                                      "Available space = %d, Required space %d",
                                                      dir, space.freeBytes, space.expectedBytes));
        }
    }
    if (!isAccessiblePathEx(orgID, userID, path, resolved)) {
        return refuse(failLevelNone, fmt::sprintf("The path '%s' can't be access by the user", dir));
    }
    // Made in the folder judged, never by the path again.
    auto held = vesk::HoldJudged(server.ServicePath, confined.value, confined.value.entry);
    // errno is still HoldJudged's here. Other failures fall through to the mkdirat test, whose
    // !held.ok() branch prints the same errno, so no call that may change it belongs in between.
    if (!held.ok() && errno == EACCES) {
        return refuse(failLevelNone, fmt::sprintf("The path '%s' can't be access by the user", dir));
    }
    struct stat st {};
    // Any entry of that name counts, a file too. One that appears after this test makes mkdirat
    // fail with EEXIST, answered at the error level.
    if (held.ok() && held.value.StatEntry(st) == 0) {
        return refuse(failLevelWarn, fmt::sprintf("Can't create a directory '%s', it's exists already", dir));
    }
    if (!held.ok() || ::mkdirat(held.value.folder.get(), held.value.name.c_str(), newFolderMode) != 0) {
        return refuse(failLevelErr, fmt::sprintf("Failed to creating the directory '%s'. error: %s", dir,
                                                 vesk::io::ErrnoText(errno)));
    }

    if (s != nullptr) {
        s->rwlog->loggingThen(userID, clientAddress, apiID, s->corporationID, s->folderID,
                              {userID, s->corporationID, s->folderID, clientAddress, path, path, "MD", 0, apiID});
    } else {
        logOnDBEx(userID, "0", "0", clientAddress, path, path, "MD", 0, apiID);
    }
    // A failure here undoes nothing: the folder and its "MD" row stay, so a repeated request is
    // told that the folder exists.
    if (!registerCreatedFile(sessionID, path, false, accessDuration)) {
        if (s != nullptr) pushReportSessionRegistrationRequired(s->userID);
        return refuse(failLevelErr,
                      fmt::sprintf("Created the directory '%s' has been failed because couldn't found the session ID",
                                   dir));
    }
    return {};
}

void trCreateDirectory::setVars() {
    sessionbase::setVars();
    req = {&dir, &sessionID, &ticketID};
}

bool trCreateDirectory::process(session& s) {
    createDirectoryAnswer answer =
        globalCreateDirectory(dir.v, sessionID.v, s.orgID, s.userID, s.clientAddress, 0, s.accessDuration, &s);
    // The text goes through "%s" because it may hold the client's path, where a '%' would
    // otherwise be read as a format.
    if (answer.err) return failEx(answer.level, s, "%s", answer.err.text());
    return succeed();
}

}  // namespace vorn
