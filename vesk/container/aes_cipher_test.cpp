/*
 * Checks how the container's AES class picks its key and pads data, by comparing its output with
 * that of the library's own encryption function under the key it is expected to use.
 */
#include "vesk/container/aes_cipher.h"

#include <gtest/gtest.h>

namespace {

TEST(AesCipher, KeyHandlingAndBlockSize) {
    struct Case {
        std::string key;
        std::string usedKey;  // "" when no cipher can be made
    };
    const std::string k16(16, 'a'), k24(24, 'b'), k32(32, 'c');
    const Case cases[] = {
        {k16, k16},
        {k24, k24},
        {k32, k32},
        {"short", vesk::NormalizeKeySize("short")},
        {std::string(20, 'd'), vesk::NormalizeKeySize(std::string(20, 'd'))},
        {"", std::string(16, '\0')},
        {std::string(33, 'e'), ""},
        {std::string(64, 'f'), ""},
    };
    const std::string data = "seventeen bytes!!";
    for (const Case& c : cases) {
        vesk::AES aes;
        aes.Init(c.key);
        if (c.usedKey.empty()) {
            EXPECT_EQ(aes.BlockSize(), 0) << c.key.size();
            // A key that cannot be used causes no error at Init; it shows only as block size 0 and
            // empty output.
            EXPECT_EQ(aes.Encrypt(data), "") << c.key.size();
            continue;
        }
        EXPECT_EQ(aes.BlockSize(), 16) << c.key.size();
        EXPECT_EQ(aes.Encrypt(data), vesk::EncryptAESEx(c.usedKey, data)) << c.key.size();
    }
}

TEST(AesCipher, PadsToWholeBlocksAndKeepsThePadding) {
    vesk::AES aes;
    aes.Init(std::string(32, 'x'));
    EXPECT_EQ(aes.Encrypt("").size(), 0u);
    EXPECT_EQ(aes.Encrypt("abc").size(), 16u);
    EXPECT_EQ(aes.Encrypt(std::string(33, 'q')).size(), 48u);
    // "abc" fills 3 of 16 bytes, so 13 zero bytes are added. Decrypt keeps them, and callers must
    // know the true length themselves.
    EXPECT_EQ(aes.Decrypt(aes.Encrypt("abc")), "abc" + std::string(13, '\0'));
    EXPECT_EQ(aes.Decrypt("").size(), 0u);
    aes.Release();
}

}  // namespace
