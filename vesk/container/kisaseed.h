#pragma once
// The SEED variant as a cipher of the encrypted file container: 32-byte
// blocks, each encrypted on its own, keyed by the hex text of the key bytes.

#include <memory>

#include "vesk/container/cipher.h"
#include "vesk/crypto/kisa_seed_ecb.h"

namespace vesk {

class kisaseed final : public Cipher {
public:
    kisaseed() : instance(newKisaSeedEcb()) {}

    int64_t BlockSize() const override { return seed::BlockBytes; }
    // Empty after Release.
    std::string Decrypt(std::string_view data) const override;
    std::string Encrypt(std::string_view data) const override;
    // The SEED key is the first 32 characters of the lower-case hex text of
    // `key`: for a 32-byte key, the hex digits of its first 16 bytes, so the
    // last 16 bytes take no part. A key under 16 bytes gives a shorter text,
    // which counts as zero-padded.
    void Init(std::string_view key) override;
    void Release() override;
    // A worker that transforms whole blocks without a copy of the data; null
    // after Release.
    std::unique_ptr<BlockWorker> NewWorker() const override;

private:
    KISA_INSTANCE instance;
};

std::unique_ptr<kisaseed> newKisaSeed();

}  // namespace vesk
