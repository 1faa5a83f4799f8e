#pragma once
// The client session registry of the in-process shared state: session IDs
// handed out per user and MAC address, the records found again when the same
// installation registers anew, mounted drives and pair-lock resets. Nothing of
// it is stored in the database; it is lost when the server stops.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "vesk/base/error.h"
#include "vornserver/state/clientSession.h"
#include "vornserver/state/globalSync.h"

namespace vorn {

// Session ID -> its record (owned). Under globalSync; the session check of the
// protocol reads it under globalSync.
extern std::unordered_map<std::string, std::unique_ptr<clientSession>> clientSessions;
// userMAC key -> session ID. Under globalSync.
extern std::unordered_map<std::string, std::string> clientSessionIDs;

// The registered session of that ID, null when there is none; the caller
// holds globalSync and must not keep the pointer past it.
clientSession* findClientSession(const globalGuard& held, const std::string& sessionID);

// A new record with the next session ID (common.sessionIDSeed under
// commonSync); it is not registered yet.
std::unique_ptr<clientSession> newClientSession(const std::string& userID, const std::string& clientAddress,
                                                const std::string& macAddress, const std::string& machineName);

// The session of this user and MAC address, made when there is none. A new
// session drops the user's holds that no registered session has among its
// file handles (holds behind another session's open handles stay).
std::string hqRegisterClientSession(const std::string& userID, const std::string& clientAddress,
                                    const std::string& macAddress, const std::string& machineName);

// Drops the session with the holds of the handles it recorded; its locks and
// marks stay. `releaseLocks` is passed false by every caller and changes
// nothing.
void hqUnregisterClientSession(const std::string& sessionID, bool releaseLocks);

bool hqUpdateClientSession(const std::string& sessionID, const std::string& clientAddress,
                           const std::string& macAddress, const std::string& machineName);
bool hqHeartbeat(const std::string& sessionID);
void hqReportClose(const std::string& sessionID, uint64_t readBytes, uint64_t wroteBytes);
std::vector<sessionMap> hqGetActiveSessions();
std::vector<std::string> hqGetSessionID(const std::string& userID);

struct sessionValidity {
    bool result = false;
    std::string message;  // "Invalid session ID", "user ID mismatch" or empty
};
sessionValidity hqSessionValidateCheck(const std::string& sessionID, const std::string& userID);

bool hqSetClientMounted(const std::string& sessionID, const std::string& letter, const std::string& serverPath,
                        bool overrideManualLockMode);
bool hqSetClientUnmounted(const std::string& sessionID, const std::string& letter);

struct clientMountAnswer {
    std::string serverPath;
    bool overrideManualLockMode = false;
    vesk::Error err;  // "SessionID required!", "Can't find the session", "Can't find the drive information"
};
clientMountAnswer hqGetClientMountInfo(const std::string& sessionID, const std::string& letter);

bool hqResetPairLockedFile(const std::string& sessionID, const std::string& path);
bool hqResetAllPairLockedFiles(const std::string& sessionID);

}  // namespace vorn
