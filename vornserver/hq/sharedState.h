#pragma once
// The shared-state operations: the only way any code reaches the state that
// client sessions share. Each call serves the in-process state (the `hq`
// twins of vornserver/state/) while vorn_hq `inproc` is on, and otherwise
// sends one command to the headquarters server, which must answer as the twin
// would. In headquarters mode a failed exchange, or an answer that does not
// decode, is raised through checkErr; nothing is retried.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vesk/base/error.h"
#include "vornserver/state/fileHandles.h"
#include "vornserver/state/sessionRegistry.h"

namespace vorn {

// One active client session as the web interface lists it.
struct sessionInfo {
    std::string userID;
    std::string sessionID;
    std::string macAddress;
    std::string machineName;
    uint64_t readBytes = 0;
    uint64_t wroteBytes = 0;
};

// Client sessions.
std::string registerClientSession(const std::string& userID, const std::string& clientAddress,
                                  const std::string& macAddress, const std::string& machineName);
bool unregisterClientSession(const std::string& sessionID);
bool updateClientSession(const std::string& sessionID, const std::string& clientAddress,
                         const std::string& macAddress, const std::string& machineName);
bool heartbeat(const std::string& sessionID);
bool reportClose(const std::string& sessionID, uint64_t readBytes, uint64_t wroteBytes);
std::vector<sessionInfo> getActiveSessionsInfo();
bool setClientMounted(const std::string& sessionID, const std::string& mountedLetter, const std::string& serverPath,
                      bool overrideManualLockMode);
bool setClientUnmounted(const std::string& sessionID, const std::string& mountedLetter);
// The values count only without an error.
clientMountAnswer getClientMountInfo(const std::string& sessionID, const std::string& mountedLetter);

// The session check of the protocol: whether the session is registered for
// the user, with the refusal's message.
sessionValidity sessionValidateCheck(const std::string& sessionID, const std::string& userID);

// Locks.
int64_t lockFile(const std::string& file, const std::string& userID, const std::string& sessionID, bool registerOnDB);
// lockFile of `file`, the entry `name` of the folder open on `folder` where a
// request judged it: in process the disk is asked there and a folder is walked
// from there, never through `file` again; the headquarters server is sent
// `file`.
int64_t lockFileAt(int folder, const std::string& name, const std::string& file, const std::string& userID,
                   const std::string& sessionID, bool registerOnDB);
int64_t unlockFile(const std::string& file, const std::string& userID, bool ignoreError);
bool unlockFileForcely(const std::string& file);
bool unlockAllFiles(const std::string& userID);
std::string whoisLockedFile(const std::string& file);
bool isLockedPath(const std::string& path, const std::string& userID);
bool isPairLockedFile(const std::string& sessionID, const std::string& file);
bool resetPairLockedFile(const std::string& sessionID, const std::string& file);
bool resetAllPairLockedFiles(const std::string& sessionID);
std::vector<std::string> getUsingFiles(const std::string& userID);

// Co-authoring and access marks.
bool setCoauthorFile(const std::string& file, const std::string& userID, bool registerOnDB);
// setCoauthorFile of the entry `name` of the folder open on `folder`, as lockFileAt.
bool setCoauthorFileAt(int folder, const std::string& name, const std::string& file, const std::string& userID,
                       bool registerOnDB);
bool releaseCoauthorFile(const std::string& file, const std::string& userID, bool ignoreError);
std::string ownerCoauthorFile(const std::string& file);
bool isCoauthorFile(const std::string& path);
bool setAccessFile(const std::string& path, const std::string& userID, const std::string& sessionID);
bool resetAccessFile(const std::string& path, const std::string& userID);
bool isAccessFile(const std::string& path, const std::string& userID);

// Holds.
bool holdFile(int64_t handle, int64_t holdType, const std::string& file, const std::string& userID,
              bool registerOnDB);
bool reserveWriteHoldFile(int64_t handle, const std::string& userID, const std::string& file);
void releaseHoldFile(int64_t handle);
bool releaseHoldFiles(const std::string& userID);
bool dropHoldFile(const std::string& file);
bool canWriteHoldFile(const std::string& userID, const std::string& file);
// Runs `commit` (the step that puts new content under `file`'s name) while
// `userID` holds the file for writing as an open for writing would hold it,
// so nobody opens it for writing meanwhile, and lets it go after. False,
// without running it, when another user holds the file; else its answer.
bool underWriteHold(const std::string& userID, const std::string& file, const std::function<bool()>& commit);

// Created files and file handles.
bool registerCreatedFile(const std::string& sessionID, const std::string& file, bool neededRemoveWhenClose,
                         int64_t timeoutSeconds);
bool unregisterCreatedFile(const std::string& sessionID, const std::string& file);
bool isCreatedFile(const std::string& sessionID, const std::string& file);
bool isCreatedFileToRemove(const std::string& sessionID, const std::string& file);
int64_t reserveFileHandle();
bool rollbackFileHandle(int64_t handle);
// `size`: the size of the file the open judged, when it is known here (the
// central server's own record stats the path).
bool setFileHandle(const std::string& sessionID, const std::string& path, int64_t flag, uint32_t mode,
                   uint32_t processHash, int64_t handle, std::optional<int64_t> size = std::nullopt);
// An empty path: the session or the handle is unknown.
fileHandleAnswer getFileHandle(const std::string& sessionID, int64_t handle);
bool removeFileHandle(const std::string& sessionID, int64_t handle);

// Writing and encryption-switching marks.
bool setWritingFile(const std::string& sessionID, const std::string& path);
bool resetWritingFile(const std::string& sessionID, const std::string& path);
bool isWritingFile(const std::string& sessionID, const std::string& path);
// Returns once the session has no writing mark on the path; at once while
// neither kelm_appliance_mode nor server-side encryption is on.
void waitForWritingFile(const std::string& sessionID, const std::string& path);
// True when the mark was taken: a path has one switching mark at a time.
bool setEncryptSwitchingFile(const std::string& path, bool encrypting);
void releaseEncryptSwitchingFile(const std::string& path);
bool isEncryptSwitchingFile(const std::string& path);
// Returns once the path has no encryption-switching mark; at once while
// neither kelm_appliance_mode nor server-side encryption is on.
void waitForEncryptSwitchingFile(const std::string& path);

// Trash.
bool isExistsTrashFolder(const std::string& sessionID, const std::string& basePath);
int64_t newTrashUID();
int64_t removeTrashFiles(const std::string& sessionID, const std::string& basePath, const std::string& newPath,
                         const std::string& trashPath, bool isDirectory);
int64_t vaultRemoveTrashFiles(const std::string& sessionID, const std::string& basePath, const std::string& newPath,
                              const std::string& trashPath, bool isDirectory);

}  // namespace vorn
