/*
 * Prepares the key for server-side file encryption at start-up. setupFileEncryptionKey() reads the
 * stored value from the settings store: an empty one leads to generateKey(), anything else goes to
 * readStoredKey(), and both ways end with the key in common.fileEncryptKey as hex text. A wrapped
 * value depends on the key file in the configuration folder, so the two have to be kept together.
 */
#include "vornserver/startup/fileKey.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "vesk/crypto/aes.h"
#include "vesk/crypto/hash.h"
#include "vesk/util/path.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/core/loggers.h"
#include "vornserver/core/secretKey.h"

namespace vorn {

namespace {

constexpr const char* keyName = "file_encryption_key";
constexpr size_t keyBytes = 32;

// Upper-case digits pass too. The lambda takes unsigned char because std::isxdigit is undefined
// for negative values.
bool isPlainKey(const std::string& value) {
    return value.size() == 2 * keyBytes &&
           std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

std::string keyFilePath() { return vesk::JoinPath(common.configPath, keyEncryptionKeyFile); }

// The stored key as 64 hex digits; false (logged) when it cannot be had.
bool readStoredKey(const std::string& stored, std::string& key) {
    if (isPlainKey(stored)) {
        key = stored;
        return true;
    }
    if (!isProtectedSecret(stored)) {
        errlog.Printf("The stored %s is neither wrapped nor 64 hex digits; it is left as it is", keyName);
        return false;
    }
    std::string path = keyFilePath();
    // Loads without creating: a fresh wrapping key could not open a value wrapped under the old
    // one.
    auto kek = loadKeyEncryptionKey(path);
    if (kek.err) {
        errlog.Printf("Can't read the stored %s: %s", keyName, kek.err.text());
        return false;
    }
    auto raw = unprotectSecret(kek.value, stored);
    // The length is checked as well, so that 32 bytes always give the 64 digits expected of the
    // key.
    if (raw.err || raw.value.size() != keyBytes) {
        errlog.Printf("Can't read the stored %s: the key file '%s' does not unwrap it", keyName, path);
        return false;
    }
    key = vesk::HexEncode(raw.value);
    return true;
}

bool generateKey() {
    infolog.Println("The server running as Server side encryption with File encryption.");
    infolog.Println("The server requires the file encryption key, so we will generate it now");
    // 256 bits are the 32 bytes that readStoredKey() demands at the next start.
    auto raw = vesk::GenerateAESKey(256);
    checkErr(raw.err);
    std::string path = keyFilePath();
    auto kek = loadOrCreateKeyEncryptionKey(path);
    // Returns before anything is set or stored, so the next start finds no key and tries again.
    if (kek.err) {
        errlog.Printf("Can't store the new %s: %s", keyName, kek.err.text());
        return false;
    }
    auto stored = protectSecret(kek.value, raw.value);
    checkErr(stored.err);
    common.fileEncryptKey.set(vesk::HexEncode(raw.value));
    common.props->SetString(keyName, stored.value).Flush();
    return true;
}

}  // namespace

bool setupFileEncryptionKey() {
    const auto& info = common.VornServerInfo;
    if (!info.ServersideEncryption.UseServersideEncryption || info.ServerInfo.KelmApplianceMode) return true;
    std::string stored = common.props->StringEx(keyName, "");
    if (stored.empty()) {
        if (!generateKey()) return false;
    } else {
        std::string key;
        if (!readStoredKey(stored, key)) return false;
        common.fileEncryptKey.set(key);
    }
    // Also on the start that made the key: the policy holds before the first
    // client is served, so no file stored in that run stays plain.
    common.props->SetString("file_encryption", info.ServersideEncryption.FileEncrypt ? "true" : "false").Flush();
    return true;
}

}  // namespace vorn
