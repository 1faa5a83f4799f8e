/*
 * Updates the MAC address and machine name both on the session and in the shared registry. Without
 * a registered session ID there is no entry to update, so the report is only traced and still
 * answered with success.
 */
#include "vornserver/protocol/trReportClientIdentity.h"

#include "vornserver/core/loggers.h"
#include "vornserver/hq/sharedState.h"
#include "vornserver/protocol/session.h"

namespace vorn {

void trReportClientIdentity::setVars() {
    sessionbase::setVars();
    req = {&macAddress, &machineName};
}

bool trReportClientIdentity::process(session& s) {
    if (s.sessionID.empty()) {
        tracelog.Println("Request TRReportClientIdentity with no sessionID that we has been ignored");
    } else {
        // Both values are checked before either is stored, so a refused report leaves the session
        // and the registry as they were.
        if (macAddress.v.empty()) {
            return fail(s, "%s", "Request TRReportClientIdentity but it doesn't includes its MAC address");
        }
        if (machineName.v.empty()) {
            return fail(s, "%s", "Request TRReportClientIdentity but it doesn't includes its machine name");
        }
        {
            // The two fields change together under the lock that registration also takes when it
            // writes them.
            std::lock_guard lock(sessionsSync);
            s.macAddress = macAddress.v;
            s.machineName = machineName.v;
        }
        tracelog.Printf("session Info. ID:%s, clientAddress:%s, macAddress:%s, machineName:%s", s.sessionID,
                        s.clientAddress, s.macAddress, s.machineName);
        (void)updateClientSession(s.sessionID, s.clientAddress, s.macAddress, s.machineName);
    }
    return succeed();
}

}  // namespace vorn
