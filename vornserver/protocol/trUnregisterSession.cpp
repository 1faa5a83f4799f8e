/*
 * Ends a client session only after the ID is checked against the connection's user. An ID that
 * fails the check gets the same success reply as a real logoff, with only a trace line to tell
 * them apart; an empty ID is refused.
 */
#include "vornserver/protocol/trUnregisterSession.h"

#include "vornserver/core/auditLog.h"
#include "vornserver/core/loggers.h"
#include "vornserver/hq/sharedState.h"
#include "vornserver/protocol/session.h"
#include "vornserver/protocol/sessionIDCheck.h"
#include "vornserver/state/userNames.h"

namespace vorn {

void trUnregisterSession::setVars() {
    sessionbase::setVars();
    req = {&sessionID};
}

bool trUnregisterSession::process(session& s) {
    if (sessionID.v.empty()) {
        return refuse("Invalid request");
    }
    if (checkSessionID(s, sessionID.v).valid) {
        (void)unregisterClientSession(sessionID.v);
        infolog.Printf("Unregistered session %s", sessionID.v);
        // Written only on this branch, so an ignored request leaves no logoff in the audit log.
        auditLog(s.userID, s.isCollector ? "logoffCollector" : "logoff", s.userID, true);
    } else {
        tracelog.Printf("User[%s] requested unregister session has been ignored because the session seems invalid.",
                        getUserName(s.userID));
    }
    return succeed();
}

}  // namespace vorn
