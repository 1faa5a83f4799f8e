/*
 * Runs SEED over container data in two ways that agree on whole blocks. Encrypt and Decrypt go
 * through eachBlock, which works on a zero-padded copy, while a seedWorker writes straight into
 * the caller's buffer. Both paths use the one instance that Init keys, so Init has to come first.
 * After Release, Encrypt, Decrypt and NewWorker give nothing until Init makes a new instance.
 */
#include "vesk/container/kisaseed.h"

#include <cstring>

#include "vesk/crypto/hash.h"

namespace vesk {

namespace {

template <class Block>
std::string eachBlock(std::string_view data, Block&& block) {
    const size_t b = seed::BlockBytes;
    // Rounded up to whole blocks: 33 bytes give (33 + 31) / 32 * 32 = 64, and empty data stays
    // empty.
    std::string out((data.size() + b - 1) / b * b, '\0');
    data.copy(out.data(), data.size());
    auto* bytes = reinterpret_cast<seed::BYTE*>(out.data());
    for (size_t at = 0; at < out.size(); at += b) {
        const SeedBlock result = block(bytes + at);
        std::memcpy(bytes + at, result.data(), b);
    }
    return out;
}

class seedWorker final : public BlockWorker {
public:
    explicit seedWorker(const KISA_INSTANCE& instance) : instance_(instance) {}
    bool Encrypt(const char* in, char* out, size_t len) override { return run(in, out, len, kisaSeedEcbEncrypt); }
    bool Decrypt(const char* in, char* out, size_t len) override { return run(in, out, len, kisaSeedEcbDecrypt); }

private:
    template <class Op>
    bool run(const char* in, char* out, size_t len, Op op) {
        if (len % seed::BlockBytes != 0) return false;
        for (size_t at = 0; at < len; at += seed::BlockBytes) {
            // The result is a separate value, copied out after the block has been read, so `in`
            // and `out` may be the same buffer.
            const SeedBlock result = op(instance_, reinterpret_cast<const seed::BYTE*>(in + at));
            std::memcpy(out + at, result.data(), result.size());
        }
        return true;
    }

    // Refers to the cipher's own member, so the cipher must outlive the worker.
    const KISA_INSTANCE& instance_;
};

}  // namespace

std::unique_ptr<kisaseed> newKisaSeed() { return std::make_unique<kisaseed>(); }

void kisaseed::Init(std::string_view key) {
    if (!instance) instance = newKisaSeedEcb();
    const std::string text = HexEncode(key);  // NUL-terminated for the SEED unit
    kisaSeedEcbInit(instance, text.c_str());
}

void kisaseed::Release() { kisaSeedEcbRelease(instance); }

std::unique_ptr<BlockWorker> kisaseed::NewWorker() const {
    if (!instance) return nullptr;
    return std::make_unique<seedWorker>(instance);
}

std::string kisaseed::Encrypt(std::string_view data) const {
    if (!instance) return "";
    return eachBlock(data, [this](const seed::BYTE* block) { return kisaSeedEcbEncrypt(instance, block); });
}

std::string kisaseed::Decrypt(std::string_view data) const {
    if (!instance) return "";
    return eachBlock(data, [this](const seed::BYTE* block) { return kisaSeedEcbDecrypt(instance, block); });
}

}  // namespace vesk
