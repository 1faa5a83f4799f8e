#pragma once
// AES in ECB mode over zero-padded data, the key stretching that stored files
// and clients depend on, and random keys.
//
// ECB and zero padding are weak, but values and files already stored and keys
// shared with clients are in this form, so it stays.

#include <openssl/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vesk/base/error.h"
#include "vesk/crypto/aes_vector.h"

namespace vesk {

// The AES block cipher under one key of 16, 24 or 32 bytes, used as given,
// each 16-byte block on its own (ECB). The cipher contexts are made and keyed
// once and reused by every call, so an object serves one task at a time: keep
// one per connection, per container worker or per call site. It pads nothing:
// callers hand it whole blocks. Where the processor has vector AES
// instructions, they do the work instead of the library (aes_vector.h).
class AesEcb {
public:
    // Empty when AES refuses the key (any other length) or the library fails.
    static std::optional<AesEcb> Make(std::string_view key);

    AesEcb(AesEcb&&) noexcept = default;
    AesEcb& operator=(AesEcb&&) noexcept = default;
    ~AesEcb();

    // `len` bytes (a multiple of 16) from `in` to `out`; the two may be the
    // same buffer but must not overlap otherwise. False for a length that is
    // not whole blocks or a failure of the library.
    bool Encrypt(const void* in, void* out, size_t len);
    bool Decrypt(const void* in, void* out, size_t len);
    // Whole blocks in place.
    bool Encrypt(std::string& data) { return Encrypt(data.data(), data.data(), data.size()); }
    bool Decrypt(std::string& data) { return Decrypt(data.data(), data.data(), data.size()); }

private:
    struct CtxFree {
        void operator()(EVP_CIPHER_CTX* ctx) const;
    };
    using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;
    AesEcb(CtxPtr enc, CtxPtr dec) : enc_(std::move(enc)), dec_(std::move(dec)) {}
    explicit AesEcb(aesvector::SchedulePtr keys) : vector_(std::move(keys)) {}
    static bool run(EVP_CIPHER_CTX* ctx, const void* in, void* out, size_t len);

    CtxPtr enc_;
    CtxPtr dec_;
    aesvector::SchedulePtr vector_;  // set in place of the contexts
};

// bits / 8 bytes from the secure random source; an error when the source fails.
Result<std::string> GenerateAESKey(int bits);

// The key stretched to 8 * ceil(len / 8) bytes, at least 16: the key, the key
// once more, then zero bytes, cut to that size.
std::string NormalizeKeySize(std::string_view key);

// AES-ECB of the zero-padded data. A key of 16, 24 or 32 bytes is used as
// given, any other is stretched by NormalizeKeySize first; empty when AES
// refuses the (stretched) key.
std::string EncryptAES(std::string_view key, std::string_view data);

// As EncryptAES, with the key always used as given.
std::string EncryptAESEx(std::string_view key, std::string_view data);

// The plain bytes, padding kept; key handling as EncryptAES.
std::string DecryptAES(std::string_view key, std::string_view data);

// The plain text with trailing zero bytes removed (a plain text of zero bytes
// only is returned whole); key handling as EncryptAES.
std::string DecryptStringAES(std::string_view key, std::string_view data);

}  // namespace vesk
