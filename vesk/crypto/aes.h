#pragma once
// AES in ECB mode over zero-padded data, the key stretching that stored files
// and clients depend on, and random keys.
//
// ECB and zero padding are weak, but values and files already stored and keys
// shared with clients are in this form, so it stays.

#include <openssl/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "vesk/base/error.h"

namespace vesk {

// The AES block cipher under one key of 16, 24 or 32 bytes, used as given.
// Encrypts or decrypts each 16-byte block on its own after zero-padding the
// input to a multiple of 16 bytes; the padding is never removed. Safe to use
// from many tasks at once.
class AesEcb {
public:
    // Empty when AES refuses the key (any other length).
    static std::optional<AesEcb> Make(std::string_view key);

    std::string encrypt(std::string_view data) const { return run(data, true); }
    std::string decrypt(std::string_view data) const { return run(data, false); }

private:
    AesEcb(std::string key, const EVP_CIPHER* cipher) : key_(std::move(key)), cipher_(cipher) {}
    std::string run(std::string_view data, bool encrypting) const;

    std::string key_;
    const EVP_CIPHER* cipher_;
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
