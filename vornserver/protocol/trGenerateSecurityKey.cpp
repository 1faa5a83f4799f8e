#include "vornserver/protocol/trGenerateSecurityKey.h"

#include "vesk/crypto/hash.h"
#include "vesk/crypto/random.h"
#include "vesk/crypto/rsa.h"
#include "vornserver/core/loggers.h"
#include "vornserver/protocol/session.h"

namespace vorn {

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
    encryptedSecurityKey.v = vesk::HexEncode(sealed.value);
    result.set(true);
    resultText.v = "success";
    return true;
}

}  // namespace vorn
