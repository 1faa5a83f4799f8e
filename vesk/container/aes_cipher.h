#pragma once
// The library's AES cipher for the encrypted file container: 16-byte blocks,
// each encrypted on its own (ECB), as stored files expect.

#include <string>

#include "vesk/container/cipher.h"
#include "vesk/crypto/aes.h"

namespace vesk {

class AES final : public Cipher {
public:
    int64_t BlockSize() const override { return blockSize; }
    std::string Decrypt(std::string_view data) const override;
    std::string Encrypt(std::string_view data) const override;
    // A key of 16, 24 or 32 bytes is used as given, any other is stretched by
    // NormalizeKeySize; a key that stretches beyond 32 bytes leaves the cipher
    // unusable (block size 0).
    void Init(std::string_view key) override;
    void Release() override {}
    // A worker holding its own keyed AES contexts.
    std::unique_ptr<BlockWorker> NewWorker() const override;

private:
    std::string key;  // the key in use; empty when unusable
    int64_t blockSize = 0;
};

}  // namespace vesk
