#pragma once
// The block-cipher interface of the encrypted file container.

#include <cstdint>
#include <string>
#include <string_view>

namespace vesk {

// Encrypt and Decrypt take any length, zero-pad a copy of it to the next
// multiple of BlockSize(), transform each block on its own and return the
// padded length; padding is never removed and an empty input gives an empty
// output. Once Init has run they only read the cipher, so one cipher may
// serve many tasks at once.
class Cipher {
public:
    virtual ~Cipher() = default;

    // Bytes per block; 0 when the key could not be used.
    virtual int64_t BlockSize() const = 0;
    virtual std::string Decrypt(std::string_view data) const = 0;
    virtual std::string Encrypt(std::string_view data) const = 0;
    virtual void Init(std::string_view key) = 0;
    // Frees what Init took.
    virtual void Release() = 0;
};

}  // namespace vesk
