// File handles, created files and writing marks under globalSync.

#include "vornserver/state/fileHandles.h"

#include "vornserver/core/loggers.h"
#include "vornserver/state/coauthor.h"
#include "vornserver/state/lockFiles.h"
#include "vornserver/state/sessionRegistry.h"

namespace vorn {

// Hands out handle numbers from one process-wide counter and keeps what belongs to a session
// inside its clientSession. Nearly every function takes globalSync, finds the session and gives a
// failure answer when there is none. A handle is reserved first and then recorded in the session;
// a caller that gives up in between can roll the number back.
int64_t fileHandleSeed = 0;

int64_t hqReserveFileHandle() {
    globalGuard held;
    // Counts 0, 1, 2 and so on; at 2147483646 the next value is 1, so 0 is not issued.
    fileHandleSeed = fileHandleSeed >= maxFileHandle ? 1 : fileHandleSeed + 1;
    return fileHandleSeed;
}

void hqRollbackFileHandle(int64_t handle) {
    globalGuard held;
    // With 7 issued last, rolling back 7 sets the seed to 6 and 7 is issued next. Had 8 gone out
    // meanwhile, 7 would no longer match and nothing changes, so 8 is not issued twice in a row.
    if (handle == fileHandleSeed) fileHandleSeed = handle - 1;
}

bool hqSetFileHandle(const std::string& sessionID, const std::string& path, int flag, uint32_t mode,
                     uint32_t processHash, int64_t handle, std::optional<int64_t> size) {
    globalGuard held;
    clientSession* s = findClientSession(held, sessionID);
    if (s == nullptr) return false;
    s->setFileHandle(handle, path, flag, mode, processHash, size);
    return true;
}

fileHandleAnswer hqGetFileHandle(const std::string& sessionID, int64_t handle) {
    fileHandleAnswer answer;
    std::string userID;
    {
        globalGuard held;
        clientSession* s = findClientSession(held, sessionID);
        if (s == nullptr) return answer;
        const fileHandleInfo* info = s->getFileHandle(handle);
        if (info == nullptr) return answer;
        // Copied field by field because info points into the session, which another thread may
        // change once the guard is released.
        answer.path = info->path;
        answer.flag = info->flag;
        answer.mode = info->mode;
        answer.processHash = info->processHash;
        answer.size = info->size;
        userID = s->userID;
    }
    // The lock and mark queries take globalSync themselves.
    answer.whoisLocked = hqWhoisLockedFile(answer.path);
    // The test for an empty holder keeps a session with an empty user ID from counting as owner of
    // an unlocked file. Lock and access state are read after the guard was released, so they can
    // be newer than the handle's fields.
    answer.selfLocked = !answer.whoisLocked.empty() && answer.whoisLocked == userID;
    answer.accessMode = hqIsAccessFile(answer.path, userID);
    return answer;
}

bool hqRemoveFileHandle(const std::string& sessionID, int64_t handle) {
    globalGuard held;
    clientSession* s = findClientSession(held, sessionID);
    if (s == nullptr) return false;
    // The answer tells whether the session is known, not whether it had this handle.
    s->removeFileHandle(handle);
    return true;
}

bool hqRegisterCreatedFile(const std::string& sessionID, const std::string& path, bool neededRemoveWhenClose,
                           int64_t timeoutSeconds) {
    if (sessionID.empty()) return false;
    globalGuard held;
    clientSession* s = findClientSession(held, sessionID);
    if (s == nullptr) {
        warnlog.Printf("The session %s requests register a created file '%s' but can't find it in pool", sessionID,
                       path);
        return false;
    }
    // Registering a path again replaces its entry, with a new flag and a new timeout.
    s->createdFiles[path] = newCreatedFile(neededRemoveWhenClose, timeoutSeconds);
    infolog.Printf("The session %s, user '%s' requests register a created file '%s'", sessionID, s->userID, path);
    return true;
}

bool hqUnregisterCreatedFile(const std::string& sessionID, const std::string& path) {
    if (sessionID.empty()) return false;
    globalGuard held;
    clientSession* s = findClientSession(held, sessionID);
    if (s == nullptr) {
        warnlog.Printf("The session %s requests unregister a created file '%s' but can't find it in pool",
                       sessionID, path);
        return false;
    }
    auto it = s->createdFiles.find(path);
    // Nothing to remove counts as success; false is left for an empty or unknown session.
    if (it == s->createdFiles.end()) return true;
    infolog.Printf("The session %s, user '%s' requests unregister a created file '%s'", sessionID, s->userID, path);
    s->createdFiles.erase(it);
    return true;
}

bool hqIsCreatedFile(const globalGuard& held, const std::string& sessionID, const std::string& path) {
    if (sessionID.empty()) return false;
    clientSession* s = findClientSession(held, sessionID);
    if (s == nullptr) return false;
    auto it = s->createdFiles.find(path);
    if (it == s->createdFiles.end()) return false;
    // Asking can change the session: a timed-out entry is erased here, which is why the lock is
    // needed even for this question.
    if (it->second.timeout()) {
        s->createdFiles.erase(it);
        return false;
    }
    return true;
}

bool hqIsCreatedFile(const std::string& sessionID, const std::string& path) {
    globalGuard held;
    // Passes its own guard on, so the lock is taken once.
    return hqIsCreatedFile(held, sessionID, path);
}

bool hqIsCreatedFileToRemove(const std::string& sessionID, const std::string& path) {
    if (sessionID.empty()) return false;
    globalGuard held;
    clientSession* s = findClientSession(held, sessionID);
    if (s == nullptr) return false;
    auto it = s->createdFiles.find(path);
    // The timeout is not checked, but an expired entry that hqIsCreatedFile has already dropped
    // answers false here. Ask for this flag first when it matters.
    return it != s->createdFiles.end() && it->second.removeWhenClose;
}

bool hqSetWritingFile(const std::string& sessionID, const std::string& path) {
    globalGuard held;
    clientSession* s = findClientSession(held, sessionID);
    if (s == nullptr) return false;
    s->setWritingFile(path);
    return true;
}

bool hqResetWritingFile(const std::string& sessionID, const std::string& path) {
    globalGuard held;
    clientSession* s = findClientSession(held, sessionID);
    if (s == nullptr) return false;
    s->resetWritingFile(path);
    return true;
}

writingAnswer hqIsWritingFile(const std::string& sessionID, const std::string& path) {
    globalGuard held;
    clientSession* s = findClientSession(held, sessionID);
    // The error tells an unknown session apart from a known one that is not writing the path; both
    // have writing set to false.
    if (s == nullptr) return {false, vesk::fail("Invalid session ID")};
    return {s->isWritingFile(path), {}};
}

}  // namespace vorn
