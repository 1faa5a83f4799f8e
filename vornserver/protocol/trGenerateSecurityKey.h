#pragma once
// GSK1, the key exchange: the client sends its RSA public key; the server makes
// a fresh session key for the connection, keeps it in the session and returns
// it enciphered under the client's key. Enciphered transactions of the
// connection use the key from then on. The exchange itself travels in the
// clear.

#include "vornserver/protocol/tr.h"

namespace vorn {

class trGenerateSecurityKey : public base {
public:
    varText publicKey;             // request: PEM text of a SubjectPublicKeyInfo
    varBool result;                // response
    varText resultText;
    varText encryptedSecurityKey;  // lower-case hexadecimal RSA ciphertext; empty on failure

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
