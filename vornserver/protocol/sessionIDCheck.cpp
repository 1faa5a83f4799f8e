#include "vornserver/protocol/sessionIDCheck.h"

namespace vorn {

sessionCheck checkSessionID(const session& s, const std::string& sessionID) {
    if (s.userID.empty()) return {false, "Invalid session ID"};
    return globalSessionValidateCheck(sessionID, s.userID);
}

bool registeredSession(const std::string& sessionID, const std::string& userID) {
    return !sessionID.empty() && globalSessionValidateCheck(sessionID, userID).valid;
}

}  // namespace vorn
