#pragma once
// The block-cipher interface of the encrypted file container.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vesk {

// A cipher's working state for one task at a time: keyed once when made and
// reused by every call, so the hot paths neither key nor allocate per call.
class BlockWorker {
public:
    virtual ~BlockWorker() = default;
    // `len` bytes (whole blocks) from `in` to `out`; the two may be the same
    // buffer but must not overlap otherwise. False when the cipher fails.
    virtual bool Encrypt(const char* in, char* out, size_t len) = 0;
    virtual bool Decrypt(const char* in, char* out, size_t len) = 0;
};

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

    // A worker for one task at a time; null when the cipher has no usable key.
    // The default worker goes through Encrypt and Decrypt; ciphers that keep a
    // keyed context give their own.
    virtual std::unique_ptr<BlockWorker> NewWorker() const;
};

}  // namespace vesk
