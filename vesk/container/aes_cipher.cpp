#include "vesk/container/aes_cipher.h"

namespace vesk {

void AES::Init(std::string_view key) {
    enc = AesEcb::Make(key);
    if (!enc) enc = AesEcb::Make(NormalizeKeySize(key));
    blockSize = enc ? 16 : 0;
}

std::string AES::Decrypt(std::string_view data) const { return enc ? enc->decrypt(data) : ""; }

std::string AES::Encrypt(std::string_view data) const { return enc ? enc->encrypt(data) : ""; }

}  // namespace vesk
