/*
 * Holds the shared steps of the edition's transactions: one settings lock, the tests of the setup
 * state, and the way a passcode secret is stored and read back. Protecting and reading go through
 * a key file in the configuration folder, and the passcode check builds on the reading.
 */
#include "vornserver/protection/wendalSettings.h"

#include <openssl/crypto.h>

#include "vesk/util/path.h"
#include "vornserver/core/common.h"
#include "vornserver/core/loggers.h"
#include "vornserver/core/secretKey.h"
#include "vornserver/protection/passcode.h"

namespace vorn {

namespace {

std::string keyFilePath() { return vesk::JoinPath(common.configPath, keyEncryptionKeyFile); }

}  // namespace

std::mutex& wendalSettingsSync() {
    // Created on the first call and shared by the whole process; C++ makes that initialisation
    // thread-safe.
    static std::mutex sync;
    return sync;
}

bool protectSwitchIsOff(vesk::props::Props& props) { return props.StringEx(wendalKeys::protectSwitch, "") == "off"; }

bool setupSettled(vesk::props::Props& props) { return props.BoolEx(wendalKeys::settleSetup, false); }

vesk::Result<std::string> protectTotpSecret(const std::string& base32) {
    auto kek = loadOrCreateKeyEncryptionKey(keyFilePath());
    if (kek.err) return {{}, kek.err};
    auto stored = protectSecret(kek.value, base32);
    // The key is needed for this one call, so its bytes are wiped whether protecting worked or
    // not.
    OPENSSL_cleanse(kek.value.data(), kek.value.size());
    return stored;
}

vesk::Result<std::string> readTotpSecret(const std::string& stored) {
    if (!isProtectedSecret(stored)) return {stored, {}};
    // Loads without creating: a newly made key could not open a secret wrapped under an earlier
    // one.
    auto kek = loadKeyEncryptionKey(keyFilePath());
    if (kek.err) return {{}, kek.err};
    auto secret = unprotectSecret(kek.value, stored);
    OPENSSL_cleanse(kek.value.data(), kek.value.size());
    return secret;
}

bool passcodeOpens(const std::string& passcode, const std::string& storedKey) {
    auto secret = readTotpSecret(storedKey);
    if (secret.err) {
        errlog.Printf("Can't read the stored %s: %s", wendalKeys::totpKey, secret.err.text());
        // Counted as a wrong passcode, so that a broken secret is no way around the limit.
        return passcodes().check(passcode, "");
    }
    bool ok = passcodes().check(passcode, secret.value);
    OPENSSL_cleanse(secret.value.data(), secret.value.size());
    return ok;
}

}  // namespace vorn
