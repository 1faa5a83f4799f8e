/*
 * Registers the connection's user, address, MAC address and machine name, then keeps the returned
 * ID both in the reply and on the session.
 */
#include "vornserver/protocol/trRegisterSession.h"

#include "vornserver/core/loggers.h"
#include "vornserver/hq/sharedState.h"
#include "vornserver/protocol/session.h"

namespace vorn {

void trRegisterSession::setVars() {
    sessionbase::setVars();
    // Assignment replaces any request fields the head set up, while the response field is appended
    // after the head's.
    req = {&macAddress, &machineName};
    res.push_back(&sessionID);
}

bool trRegisterSession::process(session& s) {
    const std::string id = registerClientSession(s.userID, s.clientAddress, macAddress.v, machineName.v);
    sessionID.v = id;
    s.sessionID = id;
    {
        std::lock_guard lock(sessionsSync);
        s.macAddress = macAddress.v;
        s.machineName = machineName.v;
    }
    infolog.Printf("Registered session %s", id);
    return succeed();
}

}  // namespace vorn
