/*
 * Turns the path a client sent into one that a revision request may work on, or answers the client
 * and returns nothing. judgedPath makes the shared checks; revisionServerPath then passes on only
 * the name, while revisionHeldPath also holds the judged folder, so that later work does not look
 * the path up again. When the result is empty the reply has already been given, so a caller just
 * stops.
 */
#include "vornserver/revision/revisionRequest.h"

#include <cerrno>

#include "vornserver/core/common.h"
#include "vornserver/core/loggers.h"
#include "vornserver/protocol/session.h"
#include "vornserver/protocol/sessionbase.h"
#include "vornserver/storage/secretFolder.h"
#include "vornserver/storage/storagePath.h"

namespace vorn {
namespace {

constexpr const char* notAccessible = "The path can't be accessed by the user";

std::optional<vesk::ConfinedPath> judgedPath(sessionbase& t, session& s, const std::string& clientPath, bool copyForm,
                                             bool holdFolder) {
    const auto& settings = common.VornServerInfo.ServerInfo;
    if (clientPath.empty()) {
        t.refuse(invalidRequestText);
        return std::nullopt;
    }
    if (settings.RevisionPath.empty()) {
        // copyForm only changes how this failure is reported: a log line and an error reply
        // instead of a warning reply.
        if (copyForm) {
            warnlog.Printf("The revision path doesn't provided");
            t.failErr(s, "The revision path doesn't provided");
        } else {
            t.failWarn(s, "The revision path doesn't provided");
        }
        return std::nullopt;
    }
    auto paths = serverPathsOf(clientPath, false, holdFolder);
    if (!paths.ok()) {
        t.refuse(invalidRequestText);
        return std::nullopt;
    }
    // Access is judged on the path as named and on where it resolves to, so a link is not judged
    // by its name alone.
    if (!isAccessiblePathEx(s.orgID, s.userID, paths.value.named, paths.value.resolved)) {
        t.failInfo(s, notAccessible);
        return std::nullopt;
    }
    return std::move(paths.value);
}

}  // namespace

std::optional<std::string> revisionServerPath(sessionbase& t, session& s, const std::string& clientPath,
                                              bool copyForm) {
    auto paths = judgedPath(t, s, clientPath, copyForm, false);
    if (!paths) return std::nullopt;
    return std::move(paths->named);
}

std::optional<revisionTarget> revisionHeldPath(sessionbase& t, session& s, const std::string& clientPath,
                                               bool copyForm, bool beside) {
    auto paths = judgedPath(t, s, clientPath, copyForm, true);
    if (!paths) return std::nullopt;
    // Where the named entry is a link, its own folder is not the one judged
    // with the file it leads to.
    if (beside && paths->entry != paths->resolved &&
        !isAccessiblePathEx(s.orgID, s.userID, paths->named, paths->entry)) {
        t.failInfo(s, notAccessible);
        return std::nullopt;
    }
    revisionTarget target{paths->named, {}};
    // With `beside` the folder of the named entry is held, otherwise that of the file it leads to.
    auto held = vesk::HoldJudged(common.VornServerInfo.ServerInfo.ServicePath, *paths,
                                 beside ? paths->entry : paths->resolved);
    // Only EACCES refuses the request. After another failure the target is returned with nothing
    // held, which createRevision, for one, answers with 0. errno is read right after HoldJudged,
    // so no call may come between them.
    if (held.ok()) {
        target.held = std::move(held.value);
    } else if (errno == EACCES) {
        t.failInfo(s, notAccessible);
        return std::nullopt;
    }
    return target;
}

}  // namespace vorn
