#include "vornserver/files/trClose.h"

#include "vesk/util/path.h"
#include "vornserver/core/common.h"
#include "vornserver/core/loggers.h"
#include "vornserver/core/stringResource.h"
#include "vornserver/files/handleFile.h"
#include "vornserver/files/requestSession.h"
#include "vornserver/hq/sharedState.h"
#include "vornserver/notify/notification.h"
#include "vornserver/protection/instantAccess.h"
#include "vornserver/protection/noentry.h"
#include "vornserver/protocol/session.h"
#include "vornserver/state/holdfile.h"
#include "vornserver/state/userNames.h"

namespace vorn {
namespace {

uint64_t total(uint32_t low, uint32_t high) { return (static_cast<uint64_t>(high) << 32) | low; }

// Whether the hold recorded under `handle` is the user's. In process the
// registry tells; headquarters has no request for it, but records each hold
// it is asked to register in `hold_file`, so the owner is read there. When
// neither can tell, nothing is released: another user's hold is never risked.
bool holdIsUsers(int64_t handle, const std::string& userID) {
    if (common.VornServerInfo.VornHQInfo.InProc) {
        for (const auto& hold : holdfile::Snapshot()) {
            if (hold.handle == handle) return hold.userID == userID;
        }
        return false;
    }
    std::string owner;
    const vesk::Error err = common.db.QueryRow("select user_id from hold_file where handle = ?", handle).Scan(owner);
    if (err && !err.Is(vesk::ErrKind::NoRows)) {
        errlog.Printf("Can't read the owner of the file handle %d. %s", handle, err.text());
    }
    return !err && owner == userID;
}

// A saved file of a blocked extension, closed through a drive the session has
// mounted, is recorded for removal and, where the rule says so, the user told.
// What is recorded is where the handle's open judged the file (`judged`), not
// its path: by the removal a folder on the path may lead elsewhere.
void noEntryCheck(const std::string& path, const judgedHandle* judged, const std::string& letter,
                  const std::string& sessionID, const std::string& userID) {
    if (letter.empty() || !common.noenrty) return;
    const noentry::match m = common.noenrty->isNoEntryFile(path);
    if (!m.matched) return;
    const clientMountAnswer mount = getClientMountInfo(sessionID, letter);
    if (mount.err) return;
    const std::string drivePath = clientDrivePath(path, mount.serverPath, letter);
    if (drivePath.empty()) return;  // a drive mounted elsewhere: no client path to speak of
    if (m.notify) {
        // The texts come from a file: one that does not take the path is
        // dropped, never thrown before the hold and the handle are released.
        const auto text = stringResource("The file '%s' has been blocked to save by policy.").Fill(drivePath);
        const std::string& eng = text.English;
        const std::string& local = text.Local.empty() ? eng : text.Local;
        pushReportEx(userID, local, eng, drivePath.substr(0, drivePath.rfind('\\') + 1));
    }
    if (judged != nullptr) common.noenrty->addNoEntryFile(userID, judged->where.real);
}

}  // namespace

std::string clientDrivePath(const std::string& path, const std::string& driveServerPath, const std::string& letter) {
    const std::string driveRoot = vesk::JoinPath(common.VornServerInfo.ServerInfo.ServicePath, driveServerPath);
    const std::string clean = vesk::CleanPath(path);
    if (!vesk::PathWithin(driveRoot, clean)) return {};
    std::string rest = clean.substr(driveRoot.size());
    for (char& c : rest) {
        if (c == '/') c = '\\';
    }
    if (rest.empty() || rest.front() != '\\') rest.insert(rest.begin(), '\\');
    return letter + ":" + rest;
}

closeAnswer globalClose(const std::string& clientMountedLetter, int64_t handle, uint32_t readAmountLow,
                        uint32_t readAmountHigh, uint32_t writeAmountLow, uint32_t writeAmountHigh,
                        const std::string& sessionID, int apiType, const std::string& userID,
                        const std::string& /*clientAddress*/, session* s) {
    if (s != nullptr) {
        std::string message;
        if (!requestSessionValid(*s, sessionID, message)) return {failLevelWarn, vesk::fail(message)};
    }
    if (s != nullptr) dropFile(*s, handle);
    const std::shared_ptr<const judgedHandle> judged = judgedFor(handle, sessionID);
    forgetJudged(handle, sessionID);
    const fileHandleAnswer fh = getFileHandle(sessionID, handle);
    if (fh.path.empty()) {
        warnlog.Printf("User [%s] Can't find the file handle", getUserName(userID));
        // A number this session does not know may be another user's open file.
        if (holdIsUsers(handle, userID)) releaseHoldFile(handle);
        return {};
    }
    const std::string& path = fh.path;
    unregisterInstantAccessMode(fh.processHash, path);
    const uint64_t readTotal = total(readAmountLow, readAmountHigh);
    const uint64_t writeTotal = total(writeAmountLow, writeAmountHigh);

    statString(statNames::OpenFileList, path, false);
    if (s != nullptr) {
        // Written now, not when the session next flushes: an acknowledged
        // close never leaves its counts behind in a session that may end
        // or be killed first.
        s->rwlog->add(path, readTotal, writeTotal);
        s->rwlog->logging(s->userID, s->clientAddress, apiType, s->corporationID, s->folderID);
    }
    reportClose(sessionID, readTotal, writeTotal);
    if (isCreatedFileToRemove(sessionID, path)) {
        tracelog.Printf("The file '%s' has been removed from the created files", path);
        unregisterCreatedFile(sessionID, path);
    }
    noEntryCheck(path, judged.get(), clientMountedLetter, s != nullptr ? s->sessionID : sessionID, userID);

    releaseHoldFile(handle);
    removeFileHandle(sessionID, handle);
    statCount(statNames::OpenFiles, false);
    return {};
}

void trClose::setVars() {
    sessionbase::setVars();
    req = {&handle,   &readAmountLow, &readAmountHigh, &writeAmountLow, &writeAmountHigh,
           &sessionID, &apiType,      &clientMountedLetter};
}

bool trClose::process(session& s) {
    if (wrongClientVersion(s)) {
        warnL(s, "Wrong client version");
        pushClientVersionNotice(s.userID);
    }
    const closeAnswer a =
        globalClose(clientMountedLetter.v, handle.v, static_cast<uint32_t>(readAmountLow.v),
                    static_cast<uint32_t>(readAmountHigh.v), static_cast<uint32_t>(writeAmountLow.v),
                    static_cast<uint32_t>(writeAmountHigh.v), sessionID.v, apiType.v, s.userID, s.clientAddress, &s);
    if (a.err) return failEx(a.level, s, "%s", a.err.text());
    succeed();
    return true;
}

}  // namespace vorn
