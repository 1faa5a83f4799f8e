/*
 * Encrypts and decrypts whole 16-byte blocks with AES, either by vector instructions or through
 * OpenSSL contexts. AesEcb::Make settles which of the two an object uses, and Encrypt and Decrypt
 * branch on that choice for each call. The string helpers all pass through withKey, which
 * stretches the key if asked, makes a cipher for the one call, pads the data and works in place.
 * They report failure as an empty string, which is also the result for empty data.
 */
#include "vesk/crypto/aes.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

namespace vesk {

namespace {

constexpr size_t aesBlock = 16;

// Doubles as the test for a usable key length: null means that AES has no such key size.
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
    // Stretching can still miss: 33 bytes become 40, which Make refuses.
    return NormalizeKeySize(key);
}

// AES-ECB of the data zero-padded to whole blocks, with a cipher made for this call.
std::string withKey(std::string_view key, std::string_view data, bool stretch, bool encrypting) {
    auto aes = AesEcb::Make(stretch ? usableKey(key) : std::string(key));
    if (!aes) return "";
    std::string buf(data);
    buf.resize((data.size() + aesBlock - 1) / aesBlock * aesBlock, '\0');
    if (!(encrypting ? aes->Encrypt(buf) : aes->Decrypt(buf))) return "";
    return buf;
}

}  // namespace

void AesEcb::CtxFree::operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }

AesEcb::~AesEcb() = default;

std::optional<AesEcb> AesEcb::Make(std::string_view key) {
    const EVP_CIPHER* cipher = ecbFor(key.size());
    if (!cipher) return std::nullopt;
    // A null schedule means no vector support here, since the length has already passed; the
    // library contexts then take over.
    if (aesvector::SchedulePtr keys = aesvector::Expand(key)) return AesEcb(std::move(keys));
    const auto* keyBytes = reinterpret_cast<const unsigned char*>(key.data());
    auto keyed = [&](int encrypting) -> CtxPtr {
        CtxPtr ctx(EVP_CIPHER_CTX_new());
        // Padding is on by default in the library; left on, decryption would hold back the last
        // block and run would see a short outLen.
        if (!ctx || EVP_CipherInit_ex2(ctx.get(), cipher, keyBytes, nullptr, encrypting, nullptr) != 1 ||
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
            return nullptr;
        }
        return ctx;
    };
    CtxPtr enc = keyed(1);
    CtxPtr dec = keyed(0);
    if (!enc || !dec) return std::nullopt;
    return AesEcb(std::move(enc), std::move(dec));
}

// ECB without padding keeps no partial block between updates, so the keyed
// context serves call after call without being set up again.
bool AesEcb::run(EVP_CIPHER_CTX* ctx, const void* in, void* out, size_t len) {
    if (len % aesBlock != 0) return false;
    const auto* src = static_cast<const unsigned char*>(in);
    auto* dst = static_cast<unsigned char*>(out);
    // Chunks keep each length within the int that the library takes.
    constexpr size_t chunk = size_t{1} << 30;
    // The chunk size is a multiple of 16, so each chunk is again whole blocks and nothing is split
    // between updates.
    for (size_t at = 0; at < len; at += chunk) {
        const int n = static_cast<int>(std::min(chunk, len - at));
        int outLen = 0;
        if (EVP_CipherUpdate(ctx, dst + at, &outLen, src + at, n) != 1 || outLen != n) return false;
    }
    return true;
}

bool AesEcb::Encrypt(const void* in, void* out, size_t len) {
    if (!vector_) return run(enc_.get(), in, out, len);
    // Checked here because the vector code reports nothing and would leave a partial last block
    // untouched.
    if (len % aesBlock != 0) return false;
    aesvector::Encrypt(*vector_, in, out, len);
    return true;
}

bool AesEcb::Decrypt(const void* in, void* out, size_t len) {
    if (!vector_) return run(dec_.get(), in, out, len);
    if (len % aesBlock != 0) return false;
    aesvector::Decrypt(*vector_, in, out, len);
    return true;
}

Result<std::string> GenerateAESKey(int bits) {
    // Whole bytes only: 12 bits give 1 byte, 7 give none, and a negative count counts as zero.
    std::string key(bits > 0 ? static_cast<size_t>(bits / 8) : 0, '\0');
    if (!key.empty() && RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1) {
        return {"", fail("The secure random source failed")};
    }
    return {std::move(key), {}};
}

std::string NormalizeKeySize(std::string_view key) {
    // Rounded up to a multiple of 8, then raised to 16: 5 bytes give 8 and so 16, 20 give 24, 33
    // give 40.
    size_t size = (key.size() + 7) / 8 * 8;
    if (size < 16) size = 16;
    // Built by copies into a buffer of the final size: appending the key to a
    // copy of itself makes GCC 12 report a false overlap (-Wrestrict) at -O2.
    std::string out(size, '\0');
    const size_t once = std::min(key.size(), size);
    std::copy_n(key.data(), once, out.data());
    // The second copy takes what room is left: 4 bytes for a 20-byte key, all 5 for a 5-byte key,
    // whose last 6 bytes stay zero.
    std::copy_n(key.data(), std::min(key.size(), size - once), out.data() + once);
    return out;
}

std::string EncryptAES(std::string_view key, std::string_view data) { return withKey(key, data, true, true); }

std::string EncryptAESEx(std::string_view key, std::string_view data) { return withKey(key, data, false, true); }

std::string DecryptAES(std::string_view key, std::string_view data) { return withKey(key, data, true, false); }

std::string DecryptStringAES(std::string_view key, std::string_view data) {
    std::string plain = DecryptAES(key, data);
    // Finds nothing when the text is empty or all zeros, and it is then returned as it is.
    // Otherwise zeros at the very end go, whether padding or data.
    const size_t last = plain.find_last_not_of('\0');
    if (last != std::string::npos) plain.resize(last + 1);
    return plain;
}

}  // namespace vesk
