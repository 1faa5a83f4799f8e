/*
 * Makes a file or folder for a client, or probes for a file, and answers with a level, a small
 * info number and an error. The request object unpacks its fields and passes them to one function,
 * which runs its checks in a fixed order and returns at the first refusal. The path is resolved
 * once, and every later step works on that result: the checks read its two forms, and the making
 * goes through a descriptor of the folder they judged. A new file is then registered to the
 * session, indexed, given an encryption header if policy asks, and logged.
 */
#include "vornserver/files/trCreateFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/printf.h>

#include "vesk/base/fd.h"
#include "vesk/base/io.h"
#include "vesk/util/strutils.h"
#include "vornserver/background/fileSearch.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/core/loggers.h"
#include "vornserver/core/util.h"
#include "vornserver/crypto/encryptionSwitching.h"
#include "vornserver/files/requestSession.h"
#include "vornserver/hq/sharedState.h"
#include "vornserver/notify/notification.h"
#include "vornserver/protocol/logOnDB.h"
#include "vornserver/protocol/session.h"
#include "vornserver/state/userNames.h"
#include "vornserver/storage/freeze.h"
#include "vornserver/storage/secretFolder.h"
#include "vornserver/storage/storagePath.h"

namespace vorn {
namespace {

constexpr mode_t fileMode = 0666;
constexpr mode_t folderMode = 0766;

// A refusal carries an error; success is the default answer {}, whose empty err is what process
// tests for.
createFileAnswer refuse(int level, int info, std::string text) { return {level, info, vesk::fail(std::move(text))}; }

// The session's pending byte counts, then the action's own row.
void logAfterCounters(session* s, const fileAction& action) {
    // Without a session there are no pending counts to put first, so the row is written alone.
    if (s == nullptr) return logOnDBRows({action});
    s->rwlog->loggingThen(s->userID, s->clientAddress, action.apiType, s->corporationID, s->folderID, action);
}

}  // namespace

// The readonly argument is accepted but has no effect. A null s skips the session, freeze and disk
// space checks and the pushed reports; the path, hold and access checks still run. No descriptor
// outlives the call.
createFileAnswer globalCreateFile(const std::string& filePath, bool /*readonly*/, bool existOnly, bool directory,
                                  const std::string& sessionID, bool silenceCreate, const std::string& userID,
                                  const std::string& orgID, const std::string& clientAddress, int64_t accessDuration,
                                  int logAPI, session* s) {
    if (s != nullptr) {
        std::string message;
        // The heartbeat comes after this check, so a session ID that fails it is not refreshed by
        // the request. The message filled in here goes back as the refusal text.
        if (!requestSessionValid(*s, sessionID, message)) return refuse(failLevelWarn, -1, message);
        heartbeat(sessionID);
    }
    // One walk gives the path and its resolved form for every check below.
    auto confined = filePath.empty() ? vesk::Result<vesk::ConfinedPath>{{}, vesk::fail(invalidRequestText)}
                                     : serverPathsOf(filePath, false, true);
    // An empty path was turned into a failed result above, so it gets the same answer as a path
    // that leaves the storage.
    if (!confined.ok()) return refuse(failLevelWarn, -1, "Invalid Request");
    const std::string& path = confined.value.named;
    const std::string& resolved = confined.value.resolved;
    waitForEncryptSwitchingFile(path);

    const auto& conf = common.VornServerInfo;
    const bool nativeWorm = conf.ServerInfo.KelmWendalMode && conf.KelmWendal.NativeWORM;
    // Frozen folders are looked up here only in this mode without native WORM. Both forms of the
    // path are passed, the one named and the one with links resolved.
    if (s != nullptr && conf.ServerInfo.KelmWendalMode && !nativeWorm && s->freeze &&
        s->freeze->IsFrozenFile(path, resolved)) {
        return refuse(failLevelWarn, -1,
                      fmt::sprintf("Create a file(directory) '%s' has been failed because of the folder where the "
                                   "place consists the path has been frozen",
                                   path));
    }
    if (s != nullptr) {
        // Asked with 0 because a create brings no content of its own.
        const spaceAnswer space = s->isSpaceAvailable(0);
        if (!space.available) {
            return refuse(failLevelWarn, -1,
                          fmt::sprintf("Create a file(directory) '%s' has been failed because the disk full. "
                                       "Available space = %d, Required space %d",
                                       path, space.freeBytes, space.expectedBytes));
        }
    }
    if (!canWriteHoldFile(userID, path)) {
        if (s != nullptr) {
            pushReportEx(userID, fmt::sprintf("다른 사람이 '%s'를 사용 중 입니다", path),
                         fmt::sprintf("The path '%s' using by other user", path), "");
        }
        return refuse(failLevelInfo, -1,
                      fmt::sprintf("Create a file(directory) '%s' has been failed because the file held by the other "
                                   "process",
                                   path));
    }
    // With a session, its own organisation and user decide; the arguments count only when there is
    // none.
    const std::string& accessOrg = s != nullptr ? s->orgID : orgID;
    const std::string& accessUser = s != nullptr ? s->userID : userID;
    if (!isAccessiblePathEx(accessOrg, accessUser, path, resolved)) {
        return refuse(failLevelInfo, -1, fmt::sprintf("The path '%s' can't be accessed by the user", path));
    }
    // Made or opened in the folder judged, never by the path again: a folder
    // on the way turned into a link since is not followed. A missing folder
    // lets the calls below fail as they would.
    auto held = vesk::HoldJudged(conf.ServerInfo.ServicePath, confined.value, resolved);
    // errno is saved at once, before later calls can overwrite it. EACCES ends the request here;
    // another error, such as ENOENT for a missing parent, is kept and reported by the step that
    // would have used the folder.
    const int heldErr = held.ok() ? 0 : errno;
    if (heldErr == EACCES) {
        return refuse(failLevelInfo, -1, fmt::sprintf("The path '%s' can't be accessed by the user", path));
    }
    // Gives a folder that could not be held the same shape as a failed open, an empty descriptor
    // with errno set, so callers need only one error path.
    const auto openHeld = [&](int how) {
        if (!held.ok()) {
            errno = heldErr;
            return vesk::UniqueFd();
        }
        return held.value.OpenEntry(how, fileMode);
    };

    const std::string corpID = s != nullptr ? s->corporationID : "0";
    const std::string folderID = s != nullptr ? s->folderID : "0";

    // The folder's kept names are stamped by the folder held, unless a link lies on the way to it.
    const int namesFolder = held.ok() && held.value.real == path ? held.value.folder.get() : -1;
    // Asked before anything is made, because a new entry changes the folder itself. The new name
    // is entered below only if the kept names were current beforehand.
    const bool namesKnown = !existOnly && folderNamesCurrent(path, namesFolder);
    if (directory) {
        const bool made = held.ok() && ::mkdirat(held.value.folder.get(), held.value.name.c_str(), folderMode) == 0;
        // mkdirat did not run in this case, so errno is put back to the reason the folder could
        // not be held.
        if (!held.ok()) errno = heldErr;
        if (!made) {
            // An existing folder is what the client wanted; the request succeeds.
            isErr(vesk::io::SystemError(errno));
            errlog.Printf("User [%s] Create ad directory '%s' has been failed", getUserName(userID), path);
        } else {
            if (namesKnown) enteredName(path, namesFolder);
            // Folders get an "MD" row but are not registered to the session as files are.
            logAfterCounters(s, {userID, corpID, folderID, clientAddress, path, path, "MD", 0, logAPI});
            infolog.Printf("User [%s] Created the directory '%s'", getUserName(userID), path);
        }
        statValue(statNames::CreateAFile, 1);
        return {};
    }

    vesk::UniqueFd fd;
    bool madeNew = false;
    if (existOnly) {
        // No O_CREAT, so a probe cannot make the file. A miss is only logged and the answer stays
        // a success.
        fd = openHeld(O_RDWR);
        if (!fd) {
            errlog.Printf("User [%s] Open a file '%s' has been failed", getUserName(userID),
                          vesk::strutils::LogCut(path));
        }
    } else {
        // Only a file this call makes counts as created; an existing one keeps
        // its rules and gets neither a row nor a registration.
        fd = openHeld(O_RDWR | O_CREAT | O_EXCL);
        int err = fd ? 0 : errno;
        if (fd) {
            madeNew = true;
            if (namesKnown) enteredName(path, namesFolder);
        } else if (err == EEXIST) {
            // If the file vanished between the two opens, err changes from EEXIST to ENOENT and
            // the request is refused below.
            fd = openHeld(O_RDWR);
            if (!fd) err = errno;
        }
        if (!fd) {
            isErr(vesk::io::SystemError(err));
            errlog.Printf("User [%s] Create a file '%s' has been failed", getUserName(userID),
                          vesk::strutils::LogCut(path));
            // Nothing was made and nothing stands there: that is no success.
            if (!madeNew && err != EEXIST) {
                return refuse(failLevelErr, -1,
                              fmt::sprintf("Create a file '%s' has been failed", vesk::strutils::LogCut(path)));
            }
        }
        if (madeNew) {
            // Native WORM forces this to true; otherwise it is the opposite of silenceCreate, so a
            // silent create registers with false.
            const bool removeWhenClose = nativeWorm ? true : !silenceCreate;
            if (!registerCreatedFile(sessionID, path, removeWhenClose, accessDuration)) {
                // The empty file this call made, while its name still holds it.
                struct stat made {}, named {};
                // Device and inode of the open file must match those of the name. If another file
                // has taken the name meanwhile, it is left alone.
                if (::fstat(fd.get(), &made) == 0 && held.value.StatEntry(named) == 0 && made.st_dev == named.st_dev &&
                    made.st_ino == named.st_ino) {
                    ::unlinkat(held.value.folder.get(), held.value.name.c_str(), 0);
                }
                fd.reset();
                if (s != nullptr) pushReportSessionRegistrationRequired(userID);
                // -2 tells the client that the create itself worked and the registration did not,
                // unlike the -1 of the other refusals.
                return refuse(failLevelWarn, -2,
                              fmt::sprintf("Create the file '%s' has been failed because couldn't found the session "
                                           "ID",
                                           path));
            }
        }
        // Existing files are indexed too, not only new ones; the pointer is null when there is no
        // index.
        if (fileSearch* index = realtimeSearch()) index->fileIndexing(path);
        if (fd && fileEncryptionCheck(path).encryptPolicy) {
            struct stat st {};
            const auto container = common.encryptFile.load();
            // The header goes to offset 0 and would overwrite content, so an existing file gets
            // one only when its size is 0. One of 13 bytes is left as it is.
            if (container && (madeNew || (::fstat(fd.get(), &st) == 0 && st.st_size == 0))) {
                container->WriteHeader(fd.get(), 0);
            }
        }
        fd.reset();
        if (madeNew) {
            logAfterCounters(s, {userID, corpID, folderID, clientAddress, path, path, "CF", 0, logAPI});
            if (s != nullptr) s->sessionID = sessionID;
            infolog.Printf("User [%s] Create the file '%s'", getUserName(userID), path);
        }
    }
    // Probes and existing files arrive here as well, so this counts requests that were not
    // refused, not files made.
    statValue(statNames::CreateAFile, 1);
    return {};
}

void trCreateFile::setVars() {
    sessionbase::setVars();
    // The list follows the order of the request's fields. req is replaced while res is appended
    // to, so additionalInfo comes after whatever the base class put in the answer.
    req = {&path, &readonly, &existOnly, &directory, &sessionID, &silenceCreate, &ticketID};
    res.push_back(&additionalInfo);
}

bool trCreateFile::process(session& s) {
    const createFileAnswer a =
        globalCreateFile(path.v, readonly.get(), existOnly.get(), directory.get(), sessionID.v, silenceCreate.get(),
                         s.userID, s.orgID, s.clientAddress, s.accessDuration, 0, &s);
    // Set before the error test so that a refused reply carries its -1 or -2 too.
    additionalInfo.v = static_cast<int16_t>(a.additionalInfo);
    // The text goes through "%s" because it may hold a client's path, and a percent sign in it
    // must not be read as a format.
    if (a.err) return failEx(a.level, s, "%s", a.err.text());
    succeed();
    return true;
}

}  // namespace vorn
