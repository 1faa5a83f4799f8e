/*
 * Computes and checks time-based passcodes with liboath, and limits guessing by counting recent
 * failures. A check enters through the gate, which forgets failures older than the window, refuses
 * at once when the limit is reached, and otherwise has the base32 secret decoded and the codes of
 * three neighbouring steps compared with the one given. All of this happens under the gate's lock,
 * while the pause after a refusal is a separate call.
 */
#include "vornserver/protection/passcode.h"

#include <liboath/oath.h>
#include <openssl/crypto.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "vesk/util/strutils.h"

namespace vorn {

namespace {

// liboath wants one initialisation per process before its first call.
bool oathReady() {
    // A static local is initialised once even when threads race for it. A failure is remembered as
    // well: later calls report it without trying again.
    static const bool ready = oath_init() == OATH_OK;
    return ready;
}

// liboath allocates its output with malloc, so it is released with free, not delete.
struct freeDeleter {
    void operator()(char* p) const { std::free(p); }
};

// The cast matters: std::isspace is undefined for a negative char.
bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

vesk::Result<std::string> totpCode(std::string_view secret, int64_t unixSeconds) {
    if (!oathReady()) return {{}, vesk::fail("The passcode library can't be initialised")};
    // One byte more than the digits, for the terminating NUL liboath writes.
    char out[passcodeDigits + 1] = {};
    // With a start offset of 0 the counter is unixSeconds / 30, so 30 to 59 all give the code of
    // step 1.
    int rc = oath_totp_generate(secret.data(), secret.size(), static_cast<time_t>(unixSeconds),
                                static_cast<unsigned>(passcodeStep.count()), 0, passcodeDigits, out);
    if (rc != OATH_OK) return {{}, vesk::fail("Can't compute a passcode")};
    return {std::string(out, passcodeDigits), {}};
}

vesk::Result<std::string> decodeTotpSecret(std::string_view base32) {
    if (!oathReady()) return {{}, vesk::fail("The passcode library can't be initialised")};
    std::string text(vesk::strutils::TrimSpace(base32));
    for (char& c : text) {
        // liboath skips inner blanks; a secret with them is not a secret we wrote.
        if (isBlank(c)) return {{}, vesk::fail("The passcode secret is not base32")};
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    while (text.size() % 8 != 0) text.push_back('=');
    char* raw = nullptr;
    size_t rawLen = 0;
    int rc = oath_base32_decode(text.data(), text.size(), &raw, &rawLen);
    // Takes ownership before the result is judged, so the error return frees the buffer too.
    std::unique_ptr<char, freeDeleter> owned(raw);
    if (rc != OATH_OK || rawLen == 0) return {{}, vesk::fail("The passcode secret is not base32")};
    std::string out(raw, rawLen);
    // Wipes the library's copy before it is freed; wiping the returned copy is left to the caller,
    // as validPasscode does.
    OPENSSL_cleanse(raw, rawLen);
    return {std::move(out), {}};
}

// Failure has no error of its own here: it shows only as an empty string.
std::string encodeTotpSecret(std::string_view secret) {
    if (!oathReady()) return {};
    char* text = nullptr;
    size_t len = 0;
    if (oath_base32_encode(secret.data(), secret.size(), &text, &len) != OATH_OK) return {};
    std::unique_ptr<char, freeDeleter> owned(text);
    std::string out(text, len);
    while (!out.empty() && out.back() == '=') out.pop_back();
    return out;
}

bool validPasscode(std::string_view passcode, std::string_view base32Secret, vesk::Clock::time_point now) {
    std::string_view code = vesk::strutils::TrimSpace(passcode);
    // CRYPTO_memcmp below reads code.size() bytes from both sides, so the lengths must already
    // agree.
    if (code.size() != static_cast<size_t>(passcodeDigits)) return false;
    auto secret = decodeTotpSecret(base32Secret);
    if (secret.err) return false;
    const int64_t t = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    const int64_t step = passcodeStep.count();
    bool match = false;
    // Current step, then the next, then the one before; all three are
    // computed and compared so that the time taken does not tell which matched.
    for (int64_t at : {t, t + step, t - step}) {
        auto expected = totpCode(secret.value, at);
        if (expected.err) continue;
        if (CRYPTO_memcmp(expected.value.data(), code.data(), code.size()) == 0) match = true;
        OPENSSL_cleanse(expected.value.data(), expected.value.size());
    }
    OPENSSL_cleanse(secret.value.data(), secret.value.size());
    return match;
}

// Expects sync_ to be held. The oldest failure is in front, so the loop can stop at the first one
// still inside; one aged exactly ten minutes is dropped.
void passcodeGate::dropOld(vesk::Clock::time_point now) {
    while (!failures_.empty() && now - failures_.front() >= passcodeFailureWindow) failures_.pop_front();
}

bool passcodeGate::check(std::string_view passcode, std::string_view base32Secret) {
    std::lock_guard lock(sync_);
    const auto now = vesk::Clock::current().now();
    dropOld(now);
    // Returns before the passcode is looked at: even a right one is refused, and no failure is
    // added that would prolong the closure.
    if (failures_.size() >= static_cast<size_t>(passcodeFailureLimit)) return false;
    // A success leaves earlier failures standing: after four wrong ones and a right one, the next
    // wrong one closes the gate.
    if (validPasscode(passcode, base32Secret, now)) return true;
    failures_.push_back(now);
    return false;
}

bool passcodeGate::closed() {
    std::lock_guard lock(sync_);
    dropOld(vesk::Clock::current().now());
    return failures_.size() >= static_cast<size_t>(passcodeFailureLimit);
}

void passcodeGate::reset() {
    std::lock_guard lock(sync_);
    failures_.clear();
}

passcodeGate& passcodes() {
    static passcodeGate gate;
    return gate;
}

void pauseAfterWrongPasscode() { vesk::Clock::current().sleepFor(wrongPasscodePause); }

}  // namespace vorn
