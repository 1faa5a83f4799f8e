#include "vornserver/crypto/fileCipher.h"

#include "vesk/base/io.h"
#include "vesk/container/aes_cipher.h"
#include "vesk/container/kisaseed.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"

namespace vorn {

namespace {

vesk::Result<std::string> hexKey(std::string_view hex) {
    if (hex.size() % 2 != 0) return {"", vesk::fail("The file encryption key is not valid hex")};
    std::string key(hex.size() / 2, '\0');
    for (size_t i = 0; i < key.size(); ++i) {
        const int hi = vesk::io::HexValue(hex[2 * i]);
        const int lo = vesk::io::HexValue(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return {"", vesk::fail("The file encryption key is not valid hex")};
        key[i] = static_cast<char>(hi << 4 | lo);
    }
    return {std::move(key), {}};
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
    if (made.value) common.encryptFile.store(std::move(made.value));
}

}  // namespace vorn
