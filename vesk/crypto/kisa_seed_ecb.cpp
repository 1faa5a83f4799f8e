/*
 * Wraps the SEED block functions in an object that holds the round keys, with free functions that
 * forward to it through an owning handle. init must run before encrypt or decrypt, which both work
 * from the round keys it derives.
 */
#include "vesk/crypto/kisa_seed_ecb.h"

#include <cstring>

namespace vesk {

void KisaSeedEcb::init(const char* userKey) {
    std::array<seed::BYTE, seed::BlockBytes> key{};
    // The length stops at the NUL or at 32, so a 5-character key leaves 27 zero bytes behind it.
    std::memcpy(key.data(), userKey, ::strnlen(userKey, key.size()));
    seed::SeedRoundKey(roundKey.data(), key.data());
}

SeedBlock KisaSeedEcb::encrypt(const seed::BYTE* data) const {
    SeedBlock block;
    // The cipher works in place, so it is given a copy and the caller's data stays unchanged.
    std::memcpy(block.data(), data, block.size());
    seed::SeedEncrypt(block.data(), roundKey.data());
    return block;
}

SeedBlock KisaSeedEcb::decrypt(const seed::BYTE* data) const {
    SeedBlock block;
    std::memcpy(block.data(), data, block.size());
    seed::SeedDecrypt(block.data(), roundKey.data());
    return block;
}

KISA_INSTANCE newKisaSeedEcb() { return std::make_unique<KisaSeedEcb>(); }

void kisaSeedEcbInit(const KISA_INSTANCE& instance, const char* userKey) { instance->init(userKey); }

SeedBlock kisaSeedEcbEncrypt(const KISA_INSTANCE& instance, const seed::BYTE* data) { return instance->encrypt(data); }

SeedBlock kisaSeedEcbDecrypt(const KISA_INSTANCE& instance, const seed::BYTE* data) { return instance->decrypt(data); }

void kisaSeedEcbRelease(KISA_INSTANCE& instance) { instance.reset(); }

}  // namespace vesk
