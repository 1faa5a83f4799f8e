// The client session registry: registration, unregistration, updates,
// listings, the validity check, mounted drives and pair-lock resets, each under
// globalSync.

#include "vornserver/state/sessionRegistry.h"

#include <fmt/printf.h>

#include <set>

#include "vornserver/core/common.h"
#include "vornserver/core/loggers.h"
#include "vornserver/state/holdfile.h"

namespace vorn {

// Both maps change together: registration fills them under one guard and unregistration clears
// them under one guard, so an ID found in the index has a record here. Neither map is ordered, so
// listings come out in no particular order.
std::unordered_map<std::string, std::unique_ptr<clientSession>> clientSessions;
std::unordered_map<std::string, std::string> clientSessionIDs;

// The unnamed guard parameter is never read; it makes a caller show that it has a globalGuard at
// hand. The lookup uses find because operator[] would insert an empty pointer for an unknown ID.
clientSession* findClientSession(const globalGuard&, const std::string& sessionID) {
    auto it = clientSessions.find(sessionID);
    return it == clientSessions.end() ? nullptr : it->second.get();
}

std::unique_ptr<clientSession> newClientSession(const std::string& userID, const std::string& clientAddress,
                                                const std::string& macAddress, const std::string& machineName) {
    int64_t id = 0;
    {
        // The seed has its own mutex, held just for the increment. Registration arrives here with
        // globalSync already held, so the order is globalSync first, then commonSync; taking them
        // the other way round elsewhere could deadlock. With the seed at 0 the first ID is "1".
        std::lock_guard held(common.commonSync);
        id = ++common.sessionIDSeed;
    }
    auto s = std::make_unique<clientSession>();
    s->sessionID = std::to_string(id);
    s->userID = userID;
    s->clientAddress = clientAddress;
    s->macAddress = macAddress;
    s->machineName = machineName;
    // A new record counts as heard from at its creation, before any heartbeat call arrives.
    s->latestHeartbeat = vesk::Clock::current().now();
    return s;
}

std::string hqRegisterClientSession(const std::string& userID, const std::string& clientAddress,
                                    const std::string& macAddress, const std::string& machineName) {
    globalGuard held;
    // User "u1" with MAC "aa:bb" gives "u1:aa:bb". An empty MAC gives "u1:", so all registrations
    // of that user without a MAC share one session.
    const std::string key = fmt::sprintf("%s:%s", userID, macAddress);
    // A hit returns before the hold clean-up below and leaves the record as it is: the address and
    // machine name passed now are not stored. An entry with an empty ID counts as no session and
    // is overwritten further down.
    if (auto it = clientSessionIDs.find(key); it != clientSessionIDs.end() && !it->second.empty()) {
        if (!machineName.empty()) {
            tracelog.Printf(
                "The user '%s' (machine name: '%s') with MAC '%s' requested its client session and it will be "
                "used its previous session %s",
                userID, machineName, macAddress, it->second);
        } else {
            tracelog.Printf(
                "The user '%s' with MAC '%s' requested its client session and it will be used its previous "
                "session %s",
                userID, macAddress, it->second);
        }
        return it->second;
    }

    // Holds left over from sessions that are gone go; holds behind the open
    // handles of the user's other registered sessions (a desktop client
    // while the same user logs in on the web) stay.
    std::set<int64_t> openHandles;
    // One guard covers this collection, the deletion and the insertion, so no other registry call
    // can add or drop a session in between. The new session is not in the map yet and has no
    // handles to contribute.
    for (const auto& [id, s] : clientSessions) {
        if (s->userID != userID) continue;
        for (const auto& entry : s->fileHandleInfos) openHandles.insert(entry.first);
    }
    // When the user has no other session, or none with open handles, the set is empty and no hold
    // of the user is spared.
    holdfile::DeleteByUserIDExcept(userID, openHandles);

    auto session = newClientSession(userID, clientAddress, macAddress, machineName);
    // The ID is copied out first because the move into the map below leaves `session` null.
    const std::string id = session->sessionID;
    if (!machineName.empty()) {
        infolog.Printf("The new session %s has been registered as the user '%s' (machine name: '%s') with MAC '%s'",
                       id, userID, machineName, macAddress);
    } else {
        infolog.Printf("The new session %s has been registered as the user '%s' with MAC '%s'", id, userID,
                       macAddress);
    }
    clientSessions[id] = std::move(session);
    clientSessionIDs[key] = id;
    return id;
}

void hqUnregisterClientSession(const std::string& sessionID, bool /*releaseLocks*/) {
    if (sessionID.empty()) return;
    globalGuard held;
    // The iterator is kept, instead of calling findClientSession, because the final erase needs
    // it.
    auto it = clientSessions.find(sessionID);
    if (it == clientSessions.end()) {
        warnlog.Printf("Requested unregister session %s but can't find it in pool", sessionID);
        return;
    }
    // This refers to the record the map owns, so the hold deletion and the log line must come
    // before the record is erased.
    const clientSession& s = *it->second;
    for (const auto& entry : s.fileHandleInfos) holdfile::DeleteByHandle(entry.first);
    infolog.Printf("The session %s, user '%s' with MAC '%s' has been unregistered", sessionID, s.userID,
                   s.macAddress);
    // By value, not by key: an update may have changed the MAC address since
    // the session was registered under its key.
    for (auto k = clientSessionIDs.begin(); k != clientSessionIDs.end();) {
        // Erasing returns the next position, so the loop steps forward itself only when it keeps
        // an entry. A session registered under "u1:" and later updated to MAC "11:22" is still
        // found here by its ID.
        if (k->second == sessionID) {
            k = clientSessionIDs.erase(k);
        } else {
            ++k;
        }
    }
    clientSessions.erase(it);
}

bool hqUpdateClientSession(const std::string& sessionID, const std::string& clientAddress,
                           const std::string& macAddress, const std::string& machineName) {
    if (sessionID.empty()) return false;
    globalGuard held;
    clientSession* s = findClientSession(held, sessionID);
    if (s == nullptr) {
        warnlog.Printf("The session %s requests updates its information but can't find it in pool", sessionID);
        return false;
    }
    // All three values are overwritten, empty ones included. The index keeps the key from
    // registration, so a later registration finds this session by its first MAC, not by the new
    // one.
    s->clientAddress = clientAddress;
    s->macAddress = macAddress;
    s->machineName = machineName;
    return true;
}

bool hqHeartbeat(const std::string& sessionID) {
    globalGuard held;
    clientSession* s = findClientSession(held, sessionID);
    // An empty ID needs no check of its own: IDs are printed numbers, so it is simply not found.
    if (s == nullptr) return false;
    s->latestHeartbeat = vesk::Clock::current().now();
    return true;
}

void hqReportClose(const std::string& sessionID, uint64_t readBytes, uint64_t wroteBytes) {
    globalGuard held;
    clientSession* s = findClientSession(held, sessionID);
    if (s == nullptr) return;
    // The counters are unsigned, so a sum past the maximum wraps around instead of failing. A
    // report for an unknown session is dropped without a log line.
    s->readBytes += readBytes;
    s->wroteBytes += wroteBytes;
}

std::vector<sessionMap> hqGetActiveSessions() {
    globalGuard held;
    std::vector<sessionMap> list;
    list.reserve(clientSessions.size());
    for (const auto& [id, s] : clientSessions) {
        list.push_back(sessionMap{s->sessionID, s->userID, s->macAddress, s->machineName, s->readBytes,
                                  s->wroteBytes});
    }
    return list;
}

std::vector<std::string> hqGetSessionID(const std::string& userID) {
    globalGuard held;
    std::vector<std::string> ids;
    // The index is keyed by user and MAC together, so finding sessions by user alone takes a scan
    // of every record.
    for (const auto& [id, s] : clientSessions) {
        if (s->userID == userID) ids.push_back(id);
    }
    return ids;
}

sessionValidity hqSessionValidateCheck(const std::string& sessionID, const std::string& userID) {
    globalGuard held;
    clientSession* s = findClientSession(held, sessionID);
    // The unknown ID must be answered first, since the owner comparison below dereferences the
    // record.
    if (s == nullptr) return {false, "Invalid session ID"};
    if (s->userID != userID) return {false, "user ID mismatch"};
    return {true, ""};
}

bool hqSetClientMounted(const std::string& sessionID, const std::string& letter, const std::string& serverPath,
                        bool overrideManualLockMode) {
    if (sessionID.empty()) return false;
    globalGuard held;
    clientSession* s = findClientSession(held, sessionID);
    if (s == nullptr) {
        warnlog.Printf("The session %s requests set the client mounted but can't find it in pool", sessionID);
        return false;
    }
    s->setMountInfo(letter, serverPath, overrideManualLockMode);
    infolog.Printf("The session %s, user '%s' request set the client mounted a drive '%s'", sessionID, s->userID,
                   letter);
    return true;
}

bool hqSetClientUnmounted(const std::string& sessionID, const std::string& letter) {
    if (sessionID.empty()) return false;
    globalGuard held;
    clientSession* s = findClientSession(held, sessionID);
    if (s == nullptr) {
        warnlog.Printf("The session %s requests set the client unmounted but can't find it in pool", sessionID);
        return false;
    }
    // The result says that the session was found, not that the letter was mounted; an unknown
    // letter also ends in true.
    s->removeMountInfo(letter);
    infolog.Printf("The session %s, user '%s' request set the client unmounted a dirve '%s'", sessionID,
                   s->userID, letter);
    return true;
}

clientMountAnswer hqGetClientMountInfo(const std::string& sessionID, const std::string& letter) {
    if (sessionID.empty()) return {"", false, vesk::fail("SessionID required!")};
    globalGuard held;
    clientSession* s = findClientSession(held, sessionID);
    if (s == nullptr) {
        warnlog.Printf(
            "The session %s requests get a client mount information but can't find the session in pool",
            sessionID);
        return {"", false, vesk::fail("Can't find the session")};
    }
    auto it = s->mountInfos.find(letter);
    if (it == s->mountInfos.end()) {
        warnlog.Printf(
            "The session %s requests get a client mount information for the drive letter '%s' but can't find "
            "the mounted drive in pool",
            sessionID, letter);
        return {"", false, vesk::fail("Can't find the drive information")};
    }
    // The path is copied into the answer while the guard is held, so it stays usable after a later
    // unmount. The default error marks success.
    return {it->second.serverPath, it->second.overrideManualLockMode, {}};
}

bool hqResetPairLockedFile(const std::string& sessionID, const std::string& path) {
    globalGuard held;
    clientSession* s = findClientSession(held, sessionID);
    if (s == nullptr) return false;
    // False means an unknown session; whether the path was locked at all is not reported.
    s->resetPairLockedFile(path);
    return true;
}

bool hqResetAllPairLockedFiles(const std::string& sessionID) {
    globalGuard held;
    clientSession* s = findClientSession(held, sessionID);
    if (s == nullptr) return false;
    s->resetAllPairLockedFiles();
    return true;
}

}  // namespace vorn
