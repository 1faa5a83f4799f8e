/*
 * Both directions of AES-ECB go through run, which returns a failure as a value; the public
 * functions differ in whether they hand that error on or raise it through orRaise.
 */
#include "vornserver/crypto/aes.h"

#include <fmt/printf.h>

#include <optional>

#include "vesk/crypto/aes.h"
#include "vornserver/core/errors.h"

namespace vorn {

namespace {

constexpr size_t aesBlock = 16;

vesk::Result<std::string> run(std::string_view key, std::string_view data, bool encrypting) {
    std::optional<vesk::AesEcb> aes = vesk::AesEcb::Make(key);
    if (!aes) return {"", vesk::fail(fmt::sprintf("The AES key must be 16, 24 or 32 bytes long, not %d", key.size()))};
    // Rounds up to whole blocks: 17 bytes give (17 + 15) / 16 * 16 = 32, and empty data stays at
    // 0. The zero fill is the padding.
    std::string blocks((data.size() + aesBlock - 1) / aesBlock * aesBlock, '\0');
    data.copy(blocks.data(), data.size());
    if (!(encrypting ? aes->Encrypt(blocks) : aes->Decrypt(blocks))) return {"", vesk::fail("The AES cipher failed")};
    return {std::move(blocks), {}};
}

std::string orRaise(vesk::Result<std::string> result) {
    checkErr(result.err);
    return std::move(result.value);
}

}  // namespace

std::string encryptEx(std::string_view key, std::string_view data) { return orRaise(run(key, data, true)); }

vesk::Result<std::string> decryptEx(std::string_view key, std::string_view data) { return run(key, data, false); }

std::string decryptStringEx(std::string_view key, std::string_view data) {
    std::string plain = orRaise(run(key, data, false));
    // Searching from the end leaves zero bytes inside the text alone.
    const size_t last = plain.find_last_not_of('\0');
    if (last != std::string::npos) plain.resize(last + 1);
    return plain;
}

}  // namespace vorn
