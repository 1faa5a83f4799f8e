#pragma once
// RSA with PKCS#1 v1.5 padding for handing keys to clients, mobile apps and
// imaging devices. The padding is what those peers expect, so it stays.

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "vesk/base/error.h"

namespace vesk {

// Encrypts under the first PEM block of `publicKeyPem`, read as a PKIX
// (SubjectPublicKeyInfo) RSA public key whatever its label says. "public key
// error" when no PEM block is found; a key that is no RSA key is refused.
Result<std::string> RSAEncrypt(std::string_view data, std::string_view publicKeyPem);

// Decrypts with the first PEM block of `privateKeyPem`, read as a PKCS#1 RSA
// private key. "private key error" when no PEM block is found.
Result<std::string> RSADecrypt(std::string_view cipherText, std::string_view privateKeyPem);

// An RSA key pair made in this process, whose public key a peer seals a secret
// under. Immutable once made, so one pair may serve several tasks at once.
class RSAKeyPair {
public:
    // A new pair with a modulus of `bits` bits and two primes, from the
    // secure random source.
    static Result<std::shared_ptr<const RSAKeyPair>> Generate(int bits);

    RSAKeyPair(const RSAKeyPair&) = delete;
    RSAKeyPair& operator=(const RSAKeyPair&) = delete;
    ~RSAKeyPair();

    // The public key as DER of an X.509 SubjectPublicKeyInfo (PKIX).
    Result<std::string> PublicKeyDER() const;
    // Decrypts what was sealed under the public key with PKCS#1 v1.5 padding.
    Result<std::string> Decrypt(std::string_view cipherText) const;

private:
    explicit RSAKeyPair(EVP_PKEY* key) : key_(key) {}
    EVP_PKEY* key_;  // owned
};

}  // namespace vesk
