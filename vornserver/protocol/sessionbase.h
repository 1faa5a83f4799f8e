#pragma once
// The head of most transaction types: `base` with the response head `result`
// and `resultText`, and the helpers that answer a refusal as
// "User[<display name>]: <message>" and log it by level.
//
// A message is built from a fixed format (a literal of the transaction's code)
// and its values through fmt::sprintf, so a "%s" inside a client's value stays
// literal. Warning, error and critical lines carry the position of the
// transaction code that called the helper.

#include <fmt/printf.h>

#include <source_location>
#include <string>

#include "vornserver/protocol/tr.h"

namespace vorn {

// Failure levels the file operations return, and failEx takes.
inline constexpr int failLevelNone = 0;
inline constexpr int failLevelInfo = 1;
inline constexpr int failLevelWarn = 2;
inline constexpr int failLevelErr = 3;
inline constexpr int failLevelCritical = 4;

// A format literal together with the position of the call that passed it.
struct trFormat {
    trFormat(const char* text, std::source_location where = std::source_location::current())
        : text(text), where(where) {}

    const char* text;
    std::source_location where;
};

class sessionbase : public base {
public:
    varBool result;      // "1" success, "0" failure
    varText resultText;  // "success", or the failure text

    // res = result, resultText; req empty. Types append their own after calling it.
    void setVars() override;
    // result "0", resultText "User[<name>]: " and raisedFailureText.
    bool answerRaised(session& s) override;

    // result "1", resultText "success"; returns true (the reply is sent).
    bool succeed();
    // result "0" with `text` as it stands (no user name, no log line); returns
    // true. For the plain refusals, e.g. "Invalid request".
    bool refuse(const std::string& text);

    // Fill the response head with the failure and return true, so that the
    // reply is still sent: fail logs nothing, the others log at their level.
    template <class... A>
    bool fail(session& s, trFormat f, const A&... a) {
        return answer(failLevelNone, s, f.where, message(f, a...));
    }
    template <class... A>
    bool failInfo(session& s, trFormat f, const A&... a) {
        return answer(failLevelInfo, s, f.where, message(f, a...));
    }
    template <class... A>
    bool failWarn(session& s, trFormat f, const A&... a) {
        return answer(failLevelWarn, s, f.where, message(f, a...));
    }
    template <class... A>
    bool failErr(session& s, trFormat f, const A&... a) {
        return answer(failLevelErr, s, f.where, message(f, a...));
    }
    template <class... A>
    bool failCritical(session& s, trFormat f, const A&... a) {
        return answer(failLevelCritical, s, f.where, message(f, a...));
    }

    // The same as failInfo .. failCritical; failEx picks one of them by level.
    template <class... A>
    bool failInfoEx(session& s, trFormat f, const A&... a) {
        return failInfo(s, f, a...);
    }
    template <class... A>
    bool failWarnEx(session& s, trFormat f, const A&... a) {
        return failWarn(s, f, a...);
    }
    template <class... A>
    bool failErrEx(session& s, trFormat f, const A&... a) {
        return failErr(s, f, a...);
    }
    template <class... A>
    bool failCriticalEx(session& s, trFormat f, const A&... a) {
        return failCritical(s, f, a...);
    }

    // Level 1 info, 2 warning, 3 error, 4 critical; any other level fills the
    // response head without a log line.
    template <class... A>
    bool failEx(int level, session& s, trFormat f, const A&... a) {
        switch (level) {
            case failLevelInfo:
                return failInfoEx(s, f, a...);
            case failLevelWarn:
                return failWarnEx(s, f, a...);
            case failLevelErr:
                return failErrEx(s, f, a...);
            case failLevelCritical:
                return failCriticalEx(s, f, a...);
            default:
                return fail(s, f, a...);
        }
    }

    // Log "User[%s]: %s" without touching the response.
    template <class... A>
    void infoL(session& s, trFormat f, const A&... a) {
        logAt(failLevelInfo, f.where, userText(s, message(f, a...)));
    }
    template <class... A>
    void warnL(session& s, trFormat f, const A&... a) {
        logAt(failLevelWarn, f.where, userText(s, message(f, a...)));
    }
    template <class... A>
    void errL(session& s, trFormat f, const A&... a) {
        logAt(failLevelErr, f.where, userText(s, message(f, a...)));
    }

private:
    // The formatted message; a format that does not fit its values gives the
    // format itself rather than an exception.
    template <class... A>
    static std::string message(const trFormat& f, const A&... a) {
        try {
            return fmt::sprintf(f.text, a...);
        } catch (const std::exception&) {
            return f.text;
        }
    }

    // "User[<display name of the session's user>]: <message>".
    static std::string userText(session& s, const std::string& message);
    static void logAt(int level, const std::source_location& where, const std::string& text);
    bool answer(int level, session& s, const std::source_location& where, const std::string& message);
};

}  // namespace vorn
