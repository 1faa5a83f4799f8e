#include "vesk/container/aes_cipher.h"

namespace vesk {

namespace {

class AesWorker final : public BlockWorker {
public:
    explicit AesWorker(AesEcb ecb) : ecb_(std::move(ecb)) {}
    bool Encrypt(const char* in, char* out, size_t len) override { return ecb_.Encrypt(in, out, len); }
    bool Decrypt(const char* in, char* out, size_t len) override { return ecb_.Decrypt(in, out, len); }

private:
    AesEcb ecb_;
};

}  // namespace

void AES::Init(std::string_view k) {
    key = AesEcb::Make(k) ? std::string(k) : NormalizeKeySize(k);
    if (!AesEcb::Make(key)) key.clear();
    blockSize = key.empty() ? 0 : 16;
}

// The copying forms may run on many tasks at once, so each call keys a cipher
// of its own; the container's hot paths use workers instead.
std::string AES::Decrypt(std::string_view data) const { return key.empty() ? "" : DecryptAES(key, data); }

std::string AES::Encrypt(std::string_view data) const { return key.empty() ? "" : EncryptAESEx(key, data); }

std::unique_ptr<BlockWorker> AES::NewWorker() const {
    if (key.empty()) return nullptr;
    auto ecb = AesEcb::Make(key);
    if (!ecb) return nullptr;
    return std::make_unique<AesWorker>(std::move(*ecb));
}

}  // namespace vesk
