#pragma once
// The one test of a client-session ID that a request names: it counts only
// when the registry holds it for the connection's own logged-in user. It asks
// the registry every time: an ID unregistered by any connection, or on another
// server through headquarters, stops working for every request at once.

#include <string>

#include "vornserver/protocol/session.h"

namespace vorn {

// globalSessionValidateCheck of `sessionID` for `userID`; an empty user ID (no
// login) never owns a session ID ("Invalid session ID").
sessionCheck checkSessionID(const std::string& userID, const std::string& sessionID);

// The same for the session's user.
sessionCheck checkSessionID(const session& s, const std::string& sessionID);

// Whether a client-session ID from a request is registered for `userID`. An
// empty ID is not; one that fails the check counts as unregistered.
bool registeredSession(const std::string& sessionID, const std::string& userID);

}  // namespace vorn
