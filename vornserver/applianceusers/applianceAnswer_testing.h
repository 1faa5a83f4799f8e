#pragma once
// Tests of the appliance's transactions: what a transaction answered, run as
// the connection handler would run it, beside the answers to expect.

#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>

#include "testing/serverTr.h"
#include "vornserver/protocol/session.h"

namespace vorn::appliancetest {

// The packet key every appliance test session uses.
inline constexpr const char* sessionKey = "abcdefghijklmnop";

struct answer {
    bool processed = false;  // false: the connection was closed
    std::string result;
    std::string text;
    friend bool operator==(const answer&, const answer&) = default;
    friend std::ostream& operator<<(std::ostream& out, const answer& a) {
        return out << (a.processed ? "" : "(closed) ") << a.result << " '" << a.text << "'";
    }
};
inline answer ok() { return {true, "1", "0:success"}; }
inline answer refused(const std::string& text) { return {true, "0", text}; }

// A connection logged in as `userID`, the appliance's administrator or not.
inline std::unique_ptr<session> loggedIn(const std::string& userID, bool administrator) {
    auto s = std::make_unique<session>();
    s->securityKey = sessionKey;
    s->userID = userID;
    s->logined = true;
    s->kelmApplianceAdministrator = administrator;
    return s;
}

// A connection that has not logged in.
inline std::unique_ptr<session> anonymous() {
    auto s = std::make_unique<session>();
    s->securityKey = sessionKey;
    return s;
}

template <class T>
answer run(T& t, session& s, const std::string& code, std::initializer_list<vtest::reqValue> values) {
    answer a;
    a.processed = vtest::runTr(t, s, code, values);
    a.result = t.result.v;
    a.text = t.resultText.v;
    return a;
}

}  // namespace vorn::appliancetest
