#pragma once
// RSA with PKCS#1 v1.5 padding for handing keys to clients, mobile apps and
// imaging devices. The padding is what those peers expect, so it stays.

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

}  // namespace vesk
