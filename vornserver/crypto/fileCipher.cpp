/*
 * Turns a hex key and a method name into the container that seals stored files. makeEncryptFile
 * decodes the key before it looks at the method, so a bad key is an error even with an unknown
 * method. buildEncryptFile feeds it from the shared settings and publishes the result for other
 * tasks.
 */
#include "vornserver/crypto/fileCipher.h"

#include <optional>

#include "vesk/container/aes_cipher.h"
#include "vesk/container/kisaseed.h"
#include "vesk/crypto/hash.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"

namespace vorn {

namespace {

vesk::Result<std::string> hexKey(std::string_view hex) {
    std::optional<std::string> key = vesk::HexDecodeStrict(hex);
    if (!key) return {"", vesk::fail("The file encryption key is not valid hex")};
    return {std::move(*key), {}};
}

}  // namespace

vesk::Result<std::shared_ptr<const vesk::EncryptFile>> makeEncryptFile(std::string_view keyHex,
                                                                       std::string_view method) {
    auto key = hexKey(keyHex);
    if (!key.ok()) return {nullptr, key.err};
    std::unique_ptr<vesk::Cipher> cipher;
    if (method == "AES") cipher = std::make_unique<vesk::AES>();
    else if (method == "SEED") cipher = vesk::newKisaSeed();
    else return {nullptr, {}};
    cipher->Init(key.value);
    return {vesk::CreateEncryptFile(std::move(cipher), encryptHeadSignature), {}};
}

void buildEncryptFile() {
    auto made = makeEncryptFile(common.fileEncryptKey.get(), common.VornServerInfo.ServersideEncryption.EncryptMethod);
    checkErr(made.err);
    // Null without an error means an unknown method, and the container in use stays.
    if (made.value) common.encryptFile.store(std::move(made.value));
}

}  // namespace vorn
