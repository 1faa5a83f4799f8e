#pragma once
// The record of one client installation (one user on one machine) and the
// per-session state other operations hang on it: trash moves, created files,
// file handles, writing marks, pair-locked paths, mounted drives and byte
// counters.
// Every field is read and changed under globalSync.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "vesk/base/clock.h"
#include "vornserver/state/trash.h"

namespace vorn {

// A drive the client has mounted: the server folder its letter shows.
struct clientMountInfo {
    std::string serverPath;
    bool overrideManualLockMode = false;  // manual lock mode is not applied on this drive
};

// A path the session has just created; it counts as the session's own while
// the entry lasts.
struct createdFile {
    bool removeWhenClose = false;
    vesk::Clock::mono_point registered;  // monotonic: setting the wall clock moves no time-out
    int64_t timeoutSeconds = 0;  // 0: no time-out

    // True once more than timeoutSeconds have passed since `registered` (at
    // exactly the limit the entry still counts); never with no time-out.
    bool timeout() const;
};

// A created-file entry registered now.
createdFile newCreatedFile(bool removeWhenClose, int64_t timeoutSeconds);

// What a file handle of the session stands for.
struct fileHandleInfo {
    int flag = 0;       // the open flags
    uint32_t mode = 0;  // the permission bits passed with the open
    std::string path;
    int64_t size = 0;  // by stat when the handle was recorded; 0 when that failed
    uint32_t processHash = 0;
};

// One element of the active-session list.
struct sessionMap {
    std::string sessionID;
    std::string userID;
    std::string macAddress;
    std::string machineName;
    uint64_t readBytes = 0;
    uint64_t wroteBytes = 0;
};

struct clientSession {
    std::string sessionID;
    std::string userID;
    std::string clientAddress;
    std::string macAddress;
    std::string machineName;
    vesk::Clock::time_point latestHeartbeat;  // nothing reads it; sessions never expire
    std::map<int64_t, trashFile> trashFiles;  // this session's trash moves, by trash UID
    std::map<std::string, createdFile> createdFiles;
    std::unordered_map<int64_t, fileHandleInfo> fileHandleInfos;
    std::set<std::string> pairLockedFiles;
    std::set<std::string> writingFiles;
    uint64_t readBytes = 0;
    uint64_t wroteBytes = 0;
    std::map<std::string, clientMountInfo> mountInfos;  // by drive letter

    // The key of clientSessionIDs: "<user ID>:<MAC address>".
    std::string userMAC() const;

    void setMountInfo(const std::string& letter, const std::string& serverPath, bool overrideManualLockMode);
    void removeMountInfo(const std::string& letter);
    void resetPairLockedFile(const std::string& path);
    void resetAllPairLockedFiles();

    // Records the handle with `size`, the size of the file its open judged;
    // without it, the size stat reports for `path` now (0 when it fails).
    // A record already there is replaced.
    void setFileHandle(int64_t handle, const std::string& path, int flag, uint32_t mode, uint32_t processHash,
                       std::optional<int64_t> size = std::nullopt);
    const fileHandleInfo* getFileHandle(int64_t handle) const;  // null when unknown
    void removeFileHandle(int64_t handle);

    // Records a trash move of this session under a new trash UID and returns
    // it; a folder first takes back into its copy in the trash what this
    // session trashed earlier from below it (trash_info rows, vault_trash rows
    // for the vault form). Defined with the trash bookkeeping.
    int64_t removeTrashFiles(const std::string& servicePath, const std::string& basePath, const std::string& newPath,
                             const std::string& trashPath, bool isDirectory);
    int64_t vaultRemoveTrashFiles(const std::string& servicePath, const std::string& basePath,
                                  const std::string& newPath, const std::string& trashPath, bool isDirectory);

    void setWritingFile(const std::string& path);
    void resetWritingFile(const std::string& path);
    bool isWritingFile(const std::string& path) const;
};

}  // namespace vorn
