/*
 * Gives the rest of the server one set of calls for sessions, locks, holds, file handles, marks
 * and trash, wherever that state is kept. Each operation tests the in-process setting: when it is
 * set, the call goes straight to the local state tables, and otherwise it becomes a named JSON
 * command sent through ask and hqcall. In headquarters mode, transport and decoding failures are
 * raised as exceptions, so a returned false is an answer and not a lost connection. On top of
 * these calls sit underWriteHold, which reserves a write hold around a commit, and two waits that
 * poll until a mark is cleared.
 */
#include "vornserver/hq/sharedState.h"

#include <chrono>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "vesk/base/clock.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/core/loggers.h"
#include "vornserver/hq/hqAnswer.h"
#include "vornserver/hq/hqcall.h"
#include "vornserver/state/coauthor.h"
#include "vornserver/state/encryptSwitching.h"
#include "vornserver/state/fileHandles.h"
#include "vornserver/state/holds.h"
#include "vornserver/state/lockFiles.h"
#include "vornserver/state/sessionRegistry.h"
#include "vornserver/state/trash.h"

namespace vorn {

namespace {

using json = nlohmann::json;

// Read afresh by each operation instead of being cached, so a changed setting takes effect with
// the next call.
bool inproc() { return common.VornServerInfo.VornHQInfo.InProc; }
// Goes along with the lock and unlock operations in both modes, so the tables don't have to look
// up the setting of the server that asks.
bool useAccessMode() { return common.VornServerInfo.ServerInfo.ManualAccessMode; }
const std::string& servicePath() { return common.VornServerInfo.ServerInfo.ServicePath; }

// One command and its answer record; a failed exchange and an undecodable
// answer are raised, each with its own failure.
template <class R>
R ask(const char* cmd, std::optional<json> params) {
    // hqcall refuses in-process mode with an error, which would be raised here, so callers must
    // test inproc() first.
    auto body = hqcall(cmd, params);
    // Checked before decoding: a failed exchange leaves an empty body, and decoding that would
    // hide the real cause behind a JSON error.
    checkErr(body.err);
    auto record = hqDecode<R>(body.value);
    checkErr(record.err);
    return record.value;
}

void countSessions(bool up) {
    // The statistics object may be absent, and then sessions are simply not counted. A failure to
    // count is ignored, since it must not fail the session call.
    if (!common.stat) return;
    (void)(up ? common.stat->IncreaseCount(statNames::ClientSessions)
              : common.stat->DecreaseCount(statNames::ClientSessions));
}

// Polls `marked` until it answers false. The first re-checks come at once (a
// mark is usually held for a moment); then the pause grows to 10 ms, so a long
// wait neither spins a core nor floods the headquarters server. There is no
// limit: only the holder can clear the mark, but a wait past a minute is
// reported once.
template <class F>
void waitWhile(F marked, const std::string& what) {
    // Five checks of the mark are made before the first sleep, with a yield after each of the
    // first four. The pauses then run 20, 40, 80 and so on up to 5120 microseconds, about 10 ms in
    // total, after which each pause is 10 ms.
    constexpr int immediate = 4;
    constexpr std::chrono::nanoseconds firstPause{20000};
    constexpr std::chrono::nanoseconds longestPause = std::chrono::milliseconds(10);
    // Both the pauses and the elapsed time come from the same replaceable clock, so a substituted
    // clock sees one consistent time.
    auto& clock = vesk::Clock::current();
    const auto started = clock.now();
    bool warned = false;
    std::chrono::nanoseconds pause = firstPause;
    // In headquarters mode each call of `marked` is a full exchange, which is why the pauses grow.
    // A failure raised by it ends the wait.
    for (int round = 0; marked(); ++round) {
        if (round < immediate) {
            std::this_thread::yield();
            continue;
        }
        clock.sleepFor(pause);
        // Doubling would go from 5120 to 10240 microseconds; the minimum cuts that to 10000.
        pause = std::min(pause * 2, longestPause);
        // Tested only after a pause, so a mark cleared during the quick re-checks costs no clock
        // reading here. The flag keeps the warning to one per wait.
        if (!warned && clock.now() - started >= std::chrono::minutes(1)) {
            warned = true;
            warnlog.Printf("Still waiting for the mark on '%s' to be cleared after a minute", what);
        }
    }
}

bool marksInUse() {
    // Either setting is enough. With both off, the two wait functions return at once and spare a
    // query on each call.
    const auto& info = common.VornServerInfo;
    return info.ServerInfo.KelmApplianceMode || info.ServersideEncryption.UseServersideEncryption;
}

}  // namespace

// Returns the session ID that the other session calls take as their key.
std::string registerClientSession(const std::string& userID, const std::string& clientAddress,
                                  const std::string& macAddress, const std::string& machineName) {
    if (inproc()) {
        countSessions(true);
        return hqRegisterClientSession(userID, clientAddress, macAddress, machineName);
    }
    auto r = ask<sessionResult>("registerClientSession", json{{"userId", userID},
                                                              {"clientAddress", clientAddress},
                                                              {"macAddress", macAddress},
                                                              {"machineName", machineName}});
    // Counted only after the answer has arrived, so a raised failure leaves the counter as it was.
    countSessions(true);
    return r.sessionId;
}

// Both paths pass false for releasing locks, so ending a session here does not ask for its locks
// to be released; that takes a separate call.
bool unregisterClientSession(const std::string& sessionID) {
    if (inproc()) {
        countSessions(false);
        hqUnregisterClientSession(sessionID, false);
        return true;
    }
    auto r = ask<sessionResult>("unregisterClientSession", json{{"sessionId", sessionID}, {"releaseLocks", false}});
    // As in registration, an exchange that raises doesn't reach the counter.
    countSessions(false);
    return r.result;
}

bool updateClientSession(const std::string& sessionID, const std::string& clientAddress,
                         const std::string& macAddress, const std::string& machineName) {
    if (inproc()) return hqUpdateClientSession(sessionID, clientAddress, macAddress, machineName);
    return ask<simpleResult>("updateClientSession", json{{"sessionId", sessionID},
                                                         {"clientAddress", clientAddress},
                                                         {"macAddress", macAddress},
                                                         {"machineName", machineName}})
        .result;
}

// The result comes from `processed`. False is an ordinary answer, given for instance for a session
// ID that headquarters doesn't know, while a lost connection raises.
bool heartbeat(const std::string& sessionID) {
    if (inproc()) return hqHeartbeat(sessionID);
    return ask<processResult>("heartbeat", json{{"sessionId", sessionID}}).processed;
}

// The in-process call has no result to pass on, so this path returns true; in headquarters mode
// the server's own answer is returned. The byte counts travel as JSON integers and keep their full
// 64 bits.
bool reportClose(const std::string& sessionID, uint64_t readBytes, uint64_t wroteBytes) {
    if (inproc()) {
        hqReportClose(sessionID, readBytes, wroteBytes);
        return true;
    }
    return ask<returnResult>("reportClose",
                             json{{"sessionId", sessionID}, {"readBytes", readBytes}, {"wroteBytes", wroteBytes}})
        .ret;
}

std::vector<sessionInfo> getActiveSessionsInfo() {
    if (inproc()) {
        std::vector<sessionInfo> out;
        for (const sessionMap& s : hqGetActiveSessions()) {
            // The fields are filled by position, and several neighbours are strings, so a changed
            // order in sessionInfo would still compile and mix them up.
            out.push_back({s.userID, s.sessionID, s.macAddress, s.machineName, s.readBytes, s.wroteBytes});
        }
        return out;
    }
    // The command takes no arguments; nullopt leaves the "params" key out of the request
    // altogether.
    return ask<activeSessionsResult>("getActiveSessions", std::nullopt).sessions;
}

// The manual-lock override is stored with the mount, and getClientMountInfo hands it back together
// with the server path.
bool setClientMounted(const std::string& sessionID, const std::string& mountedLetter, const std::string& serverPath,
                      bool overrideManualLockMode) {
    if (inproc()) return hqSetClientMounted(sessionID, mountedLetter, serverPath, overrideManualLockMode);
    return ask<simpleResult>("setClientMounted", json{{"sessionId", sessionID},
                                                      {"mountedLetter", mountedLetter},
                                                      {"serverPath", serverPath},
                                                      {"overrideManualLockMode", overrideManualLockMode}})
        .result;
}

bool setClientUnmounted(const std::string& sessionID, const std::string& mountedLetter) {
    if (inproc()) return hqSetClientUnmounted(sessionID, mountedLetter);
    return ask<simpleResult>("setClientUnmounted", json{{"sessionId", sessionID}, {"mountedLetter", mountedLetter}})
        .result;
}

// Callers must look at the error member before they use the path. In headquarters mode only a
// negative answer is reported that way; transport failures are raised instead.
clientMountAnswer getClientMountInfo(const std::string& sessionID, const std::string& mountedLetter) {
    if (inproc()) return hqGetClientMountInfo(sessionID, mountedLetter);
    auto r = ask<mountResult>("getClientMountInfo", json{{"sessionId", sessionID}, {"mountedLetter", mountedLetter}});
    // The wire answer carries just a flag, so a fixed text stands for the reason and the path is
    // left empty.
    if (!r.result) return {"", false, vesk::fail("Failed")};
    return {r.serverPath, r.overrideManualLockMode, {}};
}

sessionValidity sessionValidateCheck(const std::string& sessionID, const std::string& userID) {
    if (inproc()) return hqSessionValidateCheck(sessionID, userID);
    auto r = ask<validationResult>("sessionValidateCheck", json{{"sessionId", sessionID}, {"userId", userID}});
    // The message is kept only for a refusal. On success it is emptied, whatever the server sent,
    // so callers never see a text beside a valid session.
    return {r.result, r.result ? std::string() : r.message};
}

// The number is passed on unchanged from either side. The access mode is added here from the
// settings, so callers neither know nor choose it.
int64_t lockFile(const std::string& file, const std::string& userID, const std::string& sessionID, bool registerOnDB) {
    if (inproc()) return hqLockFile(file, userID, sessionID, registerOnDB, useAccessMode());
    return ask<integerResult>("lockFile", json{{"fileName", file},
                                               {"userId", userID},
                                               {"sessionId", sessionID},
                                               {"registerOnDB", registerOnDB},
                                               {"useAccessMode", useAccessMode()}})
        .ret;
}

int64_t lockFileAt(int folder, const std::string& name, const std::string& file, const std::string& userID,
                   const std::string& sessionID, bool registerOnDB) {
    // The folder and the name within it are of use only to the in-process table.
    if (inproc()) return hqLockFileAt(folder, name, file, userID, sessionID, registerOnDB, useAccessMode());
    // Only the full path goes to headquarters, so `file` must identify the file by itself and
    // agree with `folder` and `name`; otherwise the two modes would lock different files.
    return lockFile(file, userID, sessionID, registerOnDB);
}

// The caller's ignoreError is handed down and not acted on here, so the number must still be read
// as the answer of the lock table.
int64_t unlockFile(const std::string& file, const std::string& userID, bool ignoreError) {
    if (inproc()) return hqUnlockFile(file, userID, ignoreError, useAccessMode());
    return ask<integerResult>("unlockFile", json{{"fileName", file},
                                                 {"userId", userID},
                                                 {"ignoreError", ignoreError},
                                                 {"useAccessMode", useAccessMode()}})
        .ret;
}

// Takes no user, in contrast to unlockFile: the request doesn't say who asks, so any permission
// check has to happen before this call.
bool unlockFileForcely(const std::string& file) {
    if (inproc()) return hqUnlockFileForcely(file, useAccessMode());
    return ask<processResult>("unlockFileForcely", json{{"fileName", file}, {"useAccessMode", useAccessMode()}})
        .processed;
}

// Works by user and not by session, so the request covers the user's locks whichever session is
// calling.
bool unlockAllFiles(const std::string& userID) {
    if (inproc()) return hqUnlockAllFiles(userID, useAccessMode());
    return ask<simpleResult>("unlockAllFiles", json{{"userId", userID}, {"useAccessMode", useAccessMode()}}).result;
}

std::string whoisLockedFile(const std::string& file) {
    if (inproc()) return hqWhoisLockedFile(file);
    return ask<stringResult>("whoisLockedFile", json{{"fileName", file}}).ret;
}

bool isLockedPath(const std::string& path, const std::string& userID) {
    if (inproc()) return hqIsLockedPath(path, userID);
    return ask<returnResult>("isLockedPath", json{{"path", path}, {"userId", userID}}).ret;
}

// Pair locks are looked up by session, while isLockedPath asks by user; the two IDs are both
// strings, so a mix-up would compile.
bool isPairLockedFile(const std::string& sessionID, const std::string& file) {
    if (inproc()) return hqIsPairLockedFile(sessionID, file);
    return ask<returnResult>("isPairLockedFile", json{{"sessionId", sessionID}, {"fileName", file}}).ret;
}

bool resetPairLockedFile(const std::string& sessionID, const std::string& file) {
    if (inproc()) return hqResetPairLockedFile(sessionID, file);
    return ask<simpleResult>("resetPairLockedFile", json{{"sessionId", sessionID}, {"file", file}}).result;
}

// Needs only the session ID, which lets a caller clear up without keeping its own list of files.
bool resetAllPairLockedFiles(const std::string& sessionID) {
    if (inproc()) return hqResetAllPairLockedFiles(sessionID);
    return ask<simpleResult>("resetAllPairLockedFiles", json{{"sessionId", sessionID}}).result;
}

std::vector<std::string> getUsingFiles(const std::string& userID) {
    if (inproc()) return hqGetUsingFiles(userID);
    return ask<usingFilesResult>("getUsingFiles", json{{"userId", userID}}).files;
}

bool setCoauthorFile(const std::string& file, const std::string& userID, bool registerOnDB) {
    if (inproc()) return hqSetCoauthorFile(file, userID, registerOnDB);
    return ask<processResult>("setCoauthorFile", json{{"file", file}, {"userId", userID}, {"registerOnDB", registerOnDB}})
        .processed;
}

bool setCoauthorFileAt(int folder, const std::string& name, const std::string& file, const std::string& userID,
                       bool registerOnDB) {
    // As with lockFileAt, the folder and name serve the in-process table alone, and headquarters
    // gets the full path.
    if (inproc()) return hqSetCoauthorFileAt(folder, name, file, userID, registerOnDB);
    return setCoauthorFile(file, userID, registerOnDB);
}

// Takes the same file and user as setCoauthorFile, with no folder and name variant, so one release
// call serves both ways of setting.
bool releaseCoauthorFile(const std::string& file, const std::string& userID, bool ignoreError) {
    if (inproc()) return hqReleaseCoauthorFile(file, userID, ignoreError);
    return ask<processResult>("releaseCoauthorFile",
                              json{{"file", file}, {"userId", userID}, {"ignoreError", ignoreError}})
        .processed;
}

std::string ownerCoauthorFile(const std::string& file) {
    if (inproc()) return hqOwnerCoauthorFile(file);
    return ask<stringResult>("ownerCoauthorFile", json{{"fileName", file}}).ret;
}

bool isCoauthorFile(const std::string& path) {
    if (inproc()) return hqIsCoauthorFile(path);
    return ask<returnResult>("isCoauthorFile", json{{"path", path}}).ret;
}

// The session is given only when the mark is set; resetAccessFile and isAccessFile find it by path
// and user.
bool setAccessFile(const std::string& path, const std::string& userID, const std::string& sessionID) {
    if (inproc()) return hqSetAccessFile(path, userID, sessionID);
    return ask<returnResult>("setAccessFile", json{{"path", path}, {"userId", userID}, {"sessionId", sessionID}}).ret;
}

bool resetAccessFile(const std::string& path, const std::string& userID) {
    if (inproc()) return hqResetAccessFile(path, userID);
    return ask<returnResult>("resetAccessFile", json{{"path", path}, {"userId", userID}}).ret;
}

bool isAccessFile(const std::string& path, const std::string& userID) {
    if (inproc()) return hqIsAccessFile(path, userID);
    return ask<returnResult>("isAccessFile", json{{"path", path}, {"userId", userID}}).ret;
}

// The handle should come from reserveFileHandle, and it is the only key releaseHoldFile needs
// later, so the caller has to keep it.
bool holdFile(int64_t handle, int64_t holdType, const std::string& file, const std::string& userID,
              bool registerOnDB) {
    if (inproc()) {
        // The type is 64 bits wide for the wire and narrowed to int for the local table, so values
        // must fit an int. The local call reports nothing, hence the fixed true.
        hqHoldFile(handle, static_cast<int>(holdType), file, userID, registerOnDB);
        return true;
    }
    return ask<returnResult>("holdFile", json{{"handle", handle},
                                              {"type", holdType},
                                              {"fileName", file},
                                              {"userId", userID},
                                              {"registerOnDB", registerOnDB}})
        .ret;
}

// A false answer means that no hold was taken, and the caller still owns the handle and has to
// give it back, as underWriteHold does.
bool reserveWriteHoldFile(int64_t handle, const std::string& userID, const std::string& file) {
    if (inproc()) return hqReserveWriteHoldFile(handle, userID, file);
    return ask<returnResult>("reserveWriteHoldFile", json{{"handle", handle}, {"userId", userID}, {"fileName", file}})
        .ret;
}

// The answer is dropped, yet in headquarters mode a failed exchange still raises, so this void
// function can throw.
void releaseHoldFile(int64_t handle) {
    if (inproc()) {
        hqReleaseHoldFile(handle);
        return;
    }
    (void)ask<simpleResult>("releaseHoldFile", json{{"handle", handle}});
}

// Releases by user where releaseHoldFile goes by handle, for callers that no longer have the
// individual handles.
bool releaseHoldFiles(const std::string& userID) {
    if (inproc()) {
        hqReleaseHoldFiles(userID);
        return true;
    }
    return ask<simpleResult>("releaseHoldFiles", json{{"userId", userID}}).result;
}

// Goes by file name alone, so neither a handle nor a user limits what is dropped.
bool dropHoldFile(const std::string& file) {
    if (inproc()) {
        hqDropHoldFile(file);
        return true;
    }
    return ask<simpleResult>("dropHoldFile", json{{"fileName", file}}).result;
}

// A question only: no handle is involved and nothing needs releasing afterwards. Code that goes on
// to write should use underWriteHold, which takes a hold for the duration.
bool canWriteHoldFile(const std::string& userID, const std::string& file) {
    if (inproc()) return hqCanWriteHoldFile(userID, file);
    return ask<returnResult>("canWriteHoldFile", json{{"userId", userID}, {"fileName", file}}).ret;
}

bool underWriteHold(const std::string& userID, const std::string& file, const std::function<bool()>& commit) {
    // The hold needs a handle of its own, reserved first because both the hold and its release are
    // identified by it.
    const int64_t handle = reserveFileHandle();
    // A refused hold leaves the handle unused, so it is given back, and `commit` is not run at
    // all. The caller sees false both for a refusal and for a commit that returned false.
    if (!reserveWriteHoldFile(handle, userID, file)) {
        rollbackFileHandle(handle);
        return false;
    }
    // The result is kept so that the hold covers the whole commit and is released before the
    // caller learns the outcome, whether that is true or false.
    const bool done = commit();
    releaseHoldFile(handle);
    return done;
}

// The removal flag and the timeout in seconds are handed on as given; nothing in this function
// starts a timer or deletes the file.
bool registerCreatedFile(const std::string& sessionID, const std::string& file, bool neededRemoveWhenClose,
                         int64_t timeoutSeconds) {
    if (inproc()) return hqRegisterCreatedFile(sessionID, file, neededRemoveWhenClose, timeoutSeconds);
    return ask<processResult>("registerCreatedFile", json{{"sessionId", sessionID},
                                                          {"file", file},
                                                          {"neededRemoveWhenClose", neededRemoveWhenClose},
                                                          {"timeoutSeconds", timeoutSeconds}})
        .processed;
}

bool unregisterCreatedFile(const std::string& sessionID, const std::string& file) {
    if (inproc()) return hqUnregisterCreatedFile(sessionID, file);
    return ask<processResult>("unregisterCreatedFile", json{{"sessionId", sessionID}, {"file", file}}).processed;
}

// Asks whether the session registered the file at all; isCreatedFileToRemove is the separate
// question for removal, so a true here is no permission to delete.
bool isCreatedFile(const std::string& sessionID, const std::string& file) {
    if (inproc()) return hqIsCreatedFile(sessionID, file);
    return ask<returnResult>("isCreatedFile", json{{"sessionId", sessionID}, {"file", file}}).ret;
}

bool isCreatedFileToRemove(const std::string& sessionID, const std::string& file) {
    if (inproc()) return hqIsCreatedFileToRemove(sessionID, file);
    return ask<returnResult>("isCreatedFileToRemove", json{{"sessionId", sessionID}, {"file", file}}).ret;
}

// A reserved handle that ends up unused should go back through rollbackFileHandle. The number
// comes from the same side that keeps the tables, local or headquarters.
int64_t reserveFileHandle() {
    if (inproc()) return hqReserveFileHandle();
    return ask<integerResult>("reserveFileHandle", std::nullopt).ret;
}

// Meant for a handle that never came into use; removeFileHandle, which also needs the session, is
// the counterpart of setFileHandle.
bool rollbackFileHandle(int64_t handle) {
    if (inproc()) {
        hqRollbackFileHandle(handle);
        return true;
    }
    return ask<simpleResult>("rollbackFileHandle", json{{"handle", handle}}).result;
}

// Fills in a handle number that the caller already has, and does not allocate one. The flag is 64
// bits wide on the wire and narrowed to int for the local table, as getFileHandle does with the
// answer.
bool setFileHandle(const std::string& sessionID, const std::string& path, int64_t flag, uint32_t mode,
                   uint32_t processHash, int64_t handle, std::optional<int64_t> size) {
    if (inproc()) return hqSetFileHandle(sessionID, path, static_cast<int>(flag), mode, processHash, handle, size);
    return ask<simpleResult>("setFileHandle", json{{"sessionId", sessionID},
                                                   {"path", path},
                                                   {"flag", flag},
                                                   {"mode", mode},
                                                   {"processHash", processHash},
                                                   {"handle", handle}})
        .result;
}

fileHandleAnswer getFileHandle(const std::string& sessionID, int64_t handle) {
    if (inproc()) return hqGetFileHandle(sessionID, handle);
    auto r = ask<fileHandleResult>("getFileHandle", json{{"sessionId", sessionID}, {"handle", handle}});
    // An unknown handle is no error here: the caller gets a default-made answer and has to
    // recognise it by its contents.
    if (!r.result) return {};
    // Built by position, so the order must follow the members of fileHandleAnswer; besides the
    // stored values it carries the access mode and the lock state from the same answer, which
    // saves further queries.
    return {r.path, static_cast<int>(r.flag), r.mode, r.processHash, r.size, r.accessMode, r.selfLocked, r.whoisLocked};
}

bool removeFileHandle(const std::string& sessionID, int64_t handle) {
    if (inproc()) return hqRemoveFileHandle(sessionID, handle);
    return ask<simpleResult>("removeFileHandle", json{{"sessionId", sessionID}, {"handle", handle}}).result;
}

// Each mark needs a matching resetWritingFile with the same session and path, because
// waitForWritingFile has no time limit and would go on polling.
bool setWritingFile(const std::string& sessionID, const std::string& path) {
    if (inproc()) return hqSetWritingFile(sessionID, path);
    return ask<simpleResult>("setWritingFile", json{{"sessionID", sessionID}, {"path", path}}).result;
}

bool resetWritingFile(const std::string& sessionID, const std::string& path) {
    if (inproc()) return hqResetWritingFile(sessionID, path);
    return ask<simpleResult>("resetWritingFile", json{{"sessionID", sessionID}, {"path", path}}).result;
}

// Two facts are kept apart: whether the file is being written, and whether the question could be
// answered for this session. An unanswerable question is logged and not raised, and the writing
// flag is returned as it came.
bool isWritingFile(const std::string& sessionID, const std::string& path) {
    bool writing = false;
    bool known = true;
    if (inproc()) {
        writingAnswer a = hqIsWritingFile(sessionID, path);
        writing = a.writing;
        // In process, an error in the answer marks the question as unanswered.
        known = !a.err;
    } else {
        // Here `result` carries the writing flag and `processed` tells whether the question could
        // be answered, so swapping them would turn an invalid session into a false "not writing"
        // without a warning.
        auto r = ask<processResult>("isWritingFile", json{{"sessionID", sessionID}, {"path", path}});
        writing = r.result;
        known = r.processed;
    }
    if (!known) {
        warnlog.Printf("Can't perform isWritingFile('%s') by the session ID '%s'. Maybe the session ID is invalid",
                       path, sessionID);
    }
    return writing;
}

void waitForWritingFile(const std::string& sessionID, const std::string& path) {
    // Skips the query as well as the wait, so servers without these modes pay nothing per call.
    if (!marksInUse()) return;
    // The state is asked for again on each round, and the path is passed a second time only for
    // the warning text. A caller must not wait for a mark that it has to clear itself, or it would
    // never return.
    waitWhile([&] { return isWritingFile(sessionID, path); }, path);
}

// The mark belongs to a path alone, with no session or user, and releaseEncryptSwitchingFile needs
// just that path to clear it.
bool setEncryptSwitchingFile(const std::string& path, bool encrypting) {
    if (inproc()) return hqSetEncryptSwitchingFile(path, encrypting);
    return ask<simpleResult>("setEncryptSwitchingFile", json{{"path", path}, {"encrypting", encrypting}}).result;
}

void releaseEncryptSwitchingFile(const std::string& path) {
    if (inproc()) {
        hqReleaseEncryptSwitchingFile(path);
        return;
    }
    (void)ask<simpleResult>("releaseEncryptSwitchingFile", json{{"path", path}});
}

bool isEncryptSwitchingFile(const std::string& path) {
    if (inproc()) return hqIsEncryptSwitchingFile(path);
    auto r = ask<switchingResult>("isEncryptSwitchingFile", json{{"path", path}});
    // A negative answer counts as "not switching" whatever the other field says, so a waiter stops
    // instead of polling on an answer that has no valid state.
    return r.result && r.switching;
}

void waitForEncryptSwitchingFile(const std::string& path) {
    if (!marksInUse()) return;
    // The mark has no owner in the query, so this waits for whoever set it, including the calling
    // code itself if it holds the mark.
    waitWhile([&] { return isEncryptSwitchingFile(path); }, path);
}

bool isExistsTrashFolder(const std::string& sessionID, const std::string& basePath) {
    if (inproc()) return hqIsExistsTrashFolder(sessionID, basePath);
    return ask<processResult>("isExistsTrashFolder", json{{"sessionId", sessionID}, {"basePath", basePath}})
        .processed;
}

int64_t newTrashUID() {
    // The local numbers come from the trash state directly; in headquarters mode they come from
    // one server for all that ask it.
    if (inproc()) return makeNewTrashUID();
    return ask<uidResult>("newTrashUid", std::nullopt).uid;
}

int64_t removeTrashFiles(const std::string& sessionID, const std::string& basePath, const std::string& newPath,
                         const std::string& trashPath, bool isDirectory) {
    // The service path is taken from this server's settings on both paths. Headquarters gets it
    // with each request, so it needn't know how the asking server is set up.
    if (inproc()) return hqRemoveTrashFiles(sessionID, servicePath(), basePath, newPath, trashPath, isDirectory);
    return ask<uidResult>("removeTrashFiles", json{{"sessionId", sessionID},
                                                   {"servicePath", servicePath()},
                                                   {"basePath", basePath},
                                                   {"newPath", newPath},
                                                   {"trashPath", trashPath},
                                                   {"isDirectory", isDirectory}})
        .uid;
}

int64_t vaultRemoveTrashFiles(const std::string& sessionID, const std::string& basePath, const std::string& newPath,
                              const std::string& trashPath, bool isDirectory) {
    // Takes the same arguments as removeTrashFiles but goes to a separate operation, so a change
    // to one of them has to be weighed for the other.
    if (inproc()) return hqVaultRemoveTrashFiles(sessionID, servicePath(), basePath, newPath, trashPath, isDirectory);
    // The answer has its own record type, although only the uid is used here as well, so the
    // decoding of the two commands can differ.
    return ask<vaultUidResult>("vaultRemoveTrashFiles", json{{"sessionId", sessionID},
                                                             {"servicePath", servicePath()},
                                                             {"basePath", basePath},
                                                             {"newPath", newPath},
                                                             {"trashPath", trashPath},
                                                             {"isDirecyory", isDirectory}})
        .uid;
}

}  // namespace vorn
