#pragma once
// File handles, created files and writing marks of the in-process shared
// state: the process-wide handle counter and, per client session, what each
// handle stands for, the paths the session has just created and the paths it
// is writing right now. All under globalSync; nothing touches the database.

#include <cstdint>
#include <optional>
#include <string>

#include "vesk/base/error.h"
#include "vornserver/state/globalSync.h"

namespace vorn {

inline constexpr int64_t maxFileHandle = 2147483646;

// The last handle issued, 1..maxFileHandle (0 before the first). Under
// globalSync; start-up sets its start value from hold_file.
extern int64_t fileHandleSeed;

// The next handle: after maxFileHandle comes 1. Handles still in use are not
// skipped.
int64_t hqReserveFileHandle();
// Gives the handle back when it is the last one issued, so the next
// reservation issues it again; any other handle changes nothing.
void hqRollbackFileHandle(int64_t handle);

// Records what the handle stands for in the session (`size`, or without it
// the size by stat now, 0 when that fails); false for an unknown session.
bool hqSetFileHandle(const std::string& sessionID, const std::string& path, int flag, uint32_t mode,
                     uint32_t processHash, int64_t handle, std::optional<int64_t> size = std::nullopt);

struct fileHandleAnswer {
    std::string path;  // empty: unknown session or handle
    int flag = 0;
    uint32_t mode = 0;
    uint32_t processHash = 0;
    int64_t size = 0;
    bool accessMode = false;  // the session's user has the access mark on the path
    bool selfLocked = false;  // the session's user holds the path's lock
    std::string whoisLocked;  // the lock holder, empty when not locked
};
fileHandleAnswer hqGetFileHandle(const std::string& sessionID, int64_t handle);
bool hqRemoveFileHandle(const std::string& sessionID, int64_t handle);

bool hqRegisterCreatedFile(const std::string& sessionID, const std::string& path, bool neededRemoveWhenClose,
                           int64_t timeoutSeconds);
bool hqUnregisterCreatedFile(const std::string& sessionID, const std::string& path);
// True while the session's entry for the path has not timed out; a timed-out
// entry is dropped on the way.
bool hqIsCreatedFile(const std::string& sessionID, const std::string& path);
// The same for a caller that already holds globalSync.
bool hqIsCreatedFile(const globalGuard& held, const std::string& sessionID, const std::string& path);
// The entry's remove-when-close flag, timed out or not.
bool hqIsCreatedFileToRemove(const std::string& sessionID, const std::string& path);

bool hqSetWritingFile(const std::string& sessionID, const std::string& path);
bool hqResetWritingFile(const std::string& sessionID, const std::string& path);

struct writingAnswer {
    bool writing = false;
    vesk::Error err;  // "Invalid session ID" for an unknown session
};
writingAnswer hqIsWritingFile(const std::string& sessionID, const std::string& path);

}  // namespace vorn
