/*
 * Fills the response head, the flag and the text that open a reply, and writes the log line that
 * goes with a failure. The fail helpers of the header all end in answer(), which gives reply and
 * log the same text, while the log-only helpers go straight to logAt.
 */
#include "vornserver/protocol/sessionbase.h"

#include "vornserver/core/loggers.h"
#include "vornserver/protocol/session.h"
#include "vornserver/state/userNames.h"

namespace vorn {

void sessionbase::setVars() {
    req.clear();
    // The order is that of the reply; derived types append behind these two.
    res = {&result, &resultText};
}

bool sessionbase::succeed() {
    result.set(true);
    resultText.v = "success";
    return true;
}

bool sessionbase::refuse(const std::string& text) {
    result.set(false);
    resultText.v = text;
    return true;
}

std::string sessionbase::userText(session& s, const std::string& message) {
    return fmt::sprintf("User[%s]: %s", getUserName(s.userID), message);
}

void sessionbase::logAt(int level, const std::source_location& where, const std::string& text) {
    switch (level) {
        case failLevelInfo:
            infolog.Output(where, text);
            break;
        case failLevelWarn:
            warnlog.Output(where, text);
            break;
        case failLevelErr:
            errlog.Output(where, text);
            break;
        case failLevelCritical:
            criticallog.Output(where, text);
            break;
        // failLevelNone and unknown levels write nothing.
        default:
            break;
    }
}

bool sessionbase::answerRaised(session& s) {
    result.set(false);
    resultText.v = userText(s, raisedFailureText);
    return true;
}

bool sessionbase::answer(int level, session& s, const std::source_location& where, const std::string& message) {
    const std::string text = userText(s, message);
    result.set(false);
    resultText.v = text;
    logAt(level, where, text);
    return true;
}

}  // namespace vorn
