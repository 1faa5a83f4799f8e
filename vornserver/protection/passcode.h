#pragma once
// One-time passcodes of the protect switch: time-based codes (HMAC-SHA-1, a
// 30-second step from the Unix epoch, 6 digits), their validation against a
// base32 secret, and the process-wide gate that makes passcode checks take
// turns and refuses every passcode for a while after too many wrong ones.
//
// Passcodes and secrets never reach a log line.

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "vesk/base/clock.h"
#include "vesk/base/error.h"

namespace vorn {

inline constexpr int passcodeDigits = 6;
inline constexpr std::chrono::seconds passcodeStep{30};
// What a wrong passcode costs its caller before the answer.
inline constexpr std::chrono::seconds wrongPasscodePause{2};
// Wrong passcodes tolerated within the window; one more closes the gate
// until the oldest of them has left the window.
inline constexpr int passcodeFailureLimit = 5;
inline constexpr std::chrono::minutes passcodeFailureWindow{10};

// The code of the time step that holds `unixSeconds`, for raw secret bytes.
vesk::Result<std::string> totpCode(std::string_view secret, int64_t unixSeconds);

// The raw bytes of a stored base32 secret: blanks at its ends removed, padded
// with "=" to a multiple of 8 characters and upper-cased. An error when it
// does not decode (inner blanks included) or decodes to nothing.
vesk::Result<std::string> decodeTotpSecret(std::string_view base32);

// The base32 text of raw secret bytes (upper case, no padding).
std::string encodeTotpSecret(std::string_view secret);

// Whether `passcode`, blanks at its ends ignored, is exactly 6 characters and
// equals, compared in constant time, the code of the current step at `now`,
// of the next or of the one before. A secret that does not decode matches
// nothing.
bool validPasscode(std::string_view passcode, std::string_view base32Secret, vesk::Clock::time_point now);

// The gate every passcode check of the server passes. Checks take turns on
// one lock; after `passcodeFailureLimit` wrong passcodes within the window
// every passcode is refused until the window has passed. The gate does not
// wait: a caller refused pauses `wrongPasscodePause` itself, after releasing
// its own locks, so that other connections are not held up.
class passcodeGate {
public:
    // Whether `passcode` opens for the secret at the clock's time now; a wrong
    // one counts against the limit, a refusal while the gate is closed does not.
    bool check(std::string_view passcode, std::string_view base32Secret);

    // Whether the gate is closed at the clock's time now.
    bool closed();

    // Forgets every wrong passcode (tests).
    void reset();

private:
    void dropOld(vesk::Clock::time_point now);

    std::mutex sync_;  // taken alone
    std::deque<vesk::Clock::time_point> failures_;  // times of wrong passcodes, oldest first
};

// The one gate of the process.
passcodeGate& passcodes();

// The pause after a refused passcode, through the clock.
void pauseAfterWrongPasscode();

}  // namespace vorn
