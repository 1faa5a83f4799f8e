#include "vornserver/protocol/trGenerateSecurityKey.h"

#include "vesk/crypto/rsa.h"
#include "vesk/crypto/random.h"
#include "vornserver/core/loggers.h"
#include "vornserver/protocol/session.h"

namespace vorn {

namespace {

std::string lowerHex(const std::string& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

}  // namespace

void trGenerateSecurityKey::setVars() {
    base::setVars();
    req.push_back(&publicKey);
    res.push_back(&result);
    res.push_back(&resultText);
    res.push_back(&encryptedSecurityKey);
}

bool trGenerateSecurityKey::process(session& s) {
    // The new key replaces the old one before the client's key is tried: after
    // a failed exchange the earlier key no longer deciphers anything.
    s.securityKey = vesk::GenerateRandomString(16);
    auto sealed = vesk::RSAEncrypt(s.securityKey, publicKey.v);
    if (!sealed.ok()) {
        errlog.Printf("GenerateSecurityKey has failed. %s", sealed.err.text());
        result.set(false);
        resultText.v = "Failed because of Encryption to key";
        encryptedSecurityKey.v.clear();
        return true;
    }
    encryptedSecurityKey.v = lowerHex(sealed.value);
    result.set(true);
    resultText.v = "success";
    return true;
}

}  // namespace vorn
