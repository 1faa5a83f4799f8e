#include "vesk/container/kisaseed.h"

#include <cstring>

#include "vesk/crypto/hash.h"

namespace vesk {

namespace {

template <class Block>
std::string eachBlock(std::string_view data, Block&& block) {
    const size_t b = seed::BlockBytes;
    std::string out((data.size() + b - 1) / b * b, '\0');
    data.copy(out.data(), data.size());
    auto* bytes = reinterpret_cast<seed::BYTE*>(out.data());
    for (size_t at = 0; at < out.size(); at += b) {
        const SeedBlock result = block(bytes + at);
        std::memcpy(bytes + at, result.data(), b);
    }
    return out;
}

}  // namespace

std::unique_ptr<kisaseed> newKisaSeed() { return std::make_unique<kisaseed>(); }

void kisaseed::Init(std::string_view key) {
    if (!instance) instance = newKisaSeedEcb();
    const std::string text = HexEncode(key);  // NUL-terminated for the SEED unit
    kisaSeedEcbInit(instance, text.c_str());
}

void kisaseed::Release() { kisaSeedEcbRelease(instance); }

std::string kisaseed::Encrypt(std::string_view data) const {
    if (!instance) return "";
    return eachBlock(data, [this](const seed::BYTE* block) { return kisaSeedEcbEncrypt(instance, block); });
}

std::string kisaseed::Decrypt(std::string_view data) const {
    if (!instance) return "";
    return eachBlock(data, [this](const seed::BYTE* block) { return kisaSeedEcbDecrypt(instance, block); });
}

}  // namespace vesk
