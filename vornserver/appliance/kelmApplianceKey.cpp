/*
 * Wraps the server's file-encryption key under a user's password as hex text, and unwraps it
 * again.
 */
#include "vornserver/appliance/kelmApplianceKey.h"

#include "vesk/base/io.h"
#include "vesk/crypto/aes.h"
#include "vesk/crypto/hash.h"
#include "vornserver/core/common.h"

namespace vorn {

namespace {

bool isHex(const std::string& text) {
    if (text.size() % 2 != 0) return false;
    for (char c : text) {
        if (vesk::io::HexValue(c) < 0) return false;
    }
    return true;
}

}  // namespace

std::string kelmApplianceEncryptAdminPassword(const std::string& password) {
    const std::string key = common.fileEncryptKey.get();
    if (key.empty()) return "";
    return vesk::HexEncode(vesk::EncryptAES(password, key));
}

std::string kelmApplianceDecryptAdminPassword(const std::string& password, const std::string& wrapped) {
    // Empty text passes isHex, its size 0 being even, so it is tested separately; "abc" fails on
    // its length and "zz" on its characters.
    if (wrapped.empty() || !isHex(wrapped)) return "";
    return vesk::DecryptStringAES(password, vesk::HexDecode(wrapped));
}

}  // namespace vorn
