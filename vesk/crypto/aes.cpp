#include "vesk/crypto/aes.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

namespace vesk {

namespace {

constexpr size_t aesBlock = 16;

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

const EVP_CIPHER* ecbFor(size_t keyLen) {
    switch (keyLen) {
        case 16: return EVP_aes_128_ecb();
        case 24: return EVP_aes_192_ecb();
        case 32: return EVP_aes_256_ecb();
        default: return nullptr;
    }
}

std::string usableKey(std::string_view key) {
    if (ecbFor(key.size())) return std::string(key);
    return NormalizeKeySize(key);
}

std::string withKey(std::string_view key, std::string_view data, bool stretch, bool encrypting) {
    auto aes = AesEcb::Make(stretch ? usableKey(key) : std::string(key));
    if (!aes) return "";
    return encrypting ? aes->encrypt(data) : aes->decrypt(data);
}

}  // namespace

std::optional<AesEcb> AesEcb::Make(std::string_view key) {
    const EVP_CIPHER* cipher = ecbFor(key.size());
    if (!cipher) return std::nullopt;
    return AesEcb(std::string(key), cipher);
}

std::string AesEcb::run(std::string_view data, bool encrypting) const {
    const size_t padded = (data.size() + aesBlock - 1) / aesBlock * aesBlock;
    std::string in(padded, '\0');
    data.copy(in.data(), data.size());
    std::string out(padded, '\0');
    if (padded == 0) return out;

    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    const auto* keyBytes = reinterpret_cast<const unsigned char*>(key_.data());
    if (!ctx || EVP_CipherInit_ex2(ctx.get(), cipher_, keyBytes, nullptr, encrypting ? 1 : 0, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
        return "";
    }
    // Chunks keep each length within the int that the library takes.
    constexpr size_t chunk = size_t{1} << 30;
    for (size_t at = 0; at < padded; at += chunk) {
        const int len = static_cast<int>(std::min(chunk, padded - at));
        int outLen = 0;
        if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data() + at), &outLen,
                             reinterpret_cast<const unsigned char*>(in.data() + at), len) != 1 ||
            outLen != len) {
            return "";
        }
    }
    return out;
}

Result<std::string> GenerateAESKey(int bits) {
    std::string key(bits > 0 ? static_cast<size_t>(bits / 8) : 0, '\0');
    if (!key.empty() && RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1) {
        return {"", fail("The secure random source failed")};
    }
    return {std::move(key), {}};
}

std::string NormalizeKeySize(std::string_view key) {
    size_t size = (key.size() + 7) / 8 * 8;
    if (size < 16) size = 16;
    std::string out(key);
    out += key;
    out.resize(size, '\0');
    return out;
}

std::string EncryptAES(std::string_view key, std::string_view data) { return withKey(key, data, true, true); }

std::string EncryptAESEx(std::string_view key, std::string_view data) { return withKey(key, data, false, true); }

std::string DecryptAES(std::string_view key, std::string_view data) { return withKey(key, data, true, false); }

std::string DecryptStringAES(std::string_view key, std::string_view data) {
    std::string plain = DecryptAES(key, data);
    const size_t last = plain.find_last_not_of('\0');
    if (last != std::string::npos) plain.resize(last + 1);
    return plain;
}

}  // namespace vesk
