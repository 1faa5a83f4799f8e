/*
 * Holds this process's token in a file-local string and computes keyed digests; instanceProof uses
 * the token it is given, not the stored one.
 */
#include "vornserver/core/instanceProof.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <utility>

#include "vesk/crypto/hash.h"

namespace vorn {

namespace {
std::string ownToken;
}  // namespace

void setInstanceToken(std::string token) { ownToken = std::move(token); }
const std::string& instanceToken() { return ownToken; }

std::string instanceProof(std::string_view token, std::string_view challenge) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()),
             reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size(), mac, &len) == nullptr) {
        // Empty means that HMAC failed; a success gives 32 bytes as 64 characters.
        return "";
    }
    return vesk::HexEncode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

}  // namespace vorn
