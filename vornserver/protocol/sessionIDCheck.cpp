/*
 * Ties a session ID to its user: each check ends in the global session validation, reached only
 * with a non-empty user ID.
 */
#include "vornserver/protocol/sessionIDCheck.h"

namespace vorn {

sessionCheck checkSessionID(const std::string& userID, const std::string& sessionID) {
    if (userID.empty()) return {false, "Invalid session ID"};
    return globalSessionValidateCheck(sessionID, userID);
}

sessionCheck checkSessionID(const session& s, const std::string& sessionID) {
    return checkSessionID(s.userID, sessionID);
}

bool registeredSession(const std::string& sessionID, const std::string& userID) {
    // Refuses an empty session ID itself; checkSessionID leaves that case to the global
    // validation.
    return !sessionID.empty() && checkSessionID(userID, sessionID).valid;
}

}  // namespace vorn
