/*
 * Small helpers for request handling: session and client version checks with their pushed notices,
 * statistics that do nothing when no collector is set, and flags for reopening a file.
 */
#include "vornserver/files/requestSession.h"

#include <fcntl.h>

#include "vornserver/core/common.h"
#include "vornserver/core/stringResource.h"
#include "vornserver/notify/notification.h"
#include "vornserver/protocol/session.h"
#include "vornserver/protocol/sessionIDCheck.h"

namespace vorn {

// Each failed check also pushes a report to the session's user; `message` is written only on
// failure and is then never empty.
bool requestSessionValid(const session& s, const std::string& sessionID, std::string& message) {
    const sessionCheck check = checkSessionID(s, sessionID);
    if (check.valid) return true;
    pushReportSessionRegistrationRequired(s.userID);
    message = check.message.empty() ? std::string("Invalid session ID") : check.message;
    return false;
}

bool wrongClientVersion(const session& s) { return s.clientVersion != common.clientVersion; }

void pushClientVersionNotice(const std::string& userID) {
    const auto text = stringResource("This client version no more uses with current service server.");
    // The English text stands in when there is no local one.
    pushReportEx(userID, text.Local.empty() ? text.English : text.Local, text.English, "");
}

void statCount(const char* name, bool up) {
    if (!common.stat) return;
    if (up) {
        (void)common.stat->IncreaseCount(name);
    } else {
        (void)common.stat->DecreaseCount(name);
    }
}

void statValue(const char* name, double value) {
    if (common.stat) (void)common.stat->AddValue(name, value);
}

void statString(const char* name, const std::string& text, bool add) {
    if (!common.stat) return;
    if (add) {
        (void)common.stat->AddString(name, text);
    } else {
        (void)common.stat->RemoveString(name, text);
    }
}

// Keeps the access mode but drops creation and truncation, since O_TRUNC would empty the file
// again: O_RDWR|O_CREAT|O_TRUNC becomes O_RDWR|O_CLOEXEC.
int reopenFlags(int handleFlags) { return (handleFlags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_CLOEXEC; }

}  // namespace vorn
