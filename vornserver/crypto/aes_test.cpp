/*
 * Checks the AES helpers by round trips under 16, 24 and 32 byte keys, compares the cipher bytes
 * with the library's own EncryptAESEx, and pins how a refused key reaches the caller.
 */
#include "vornserver/crypto/aes.h"

#include <gtest/gtest.h>

#include "vesk/base/failure.h"
#include "vesk/crypto/aes.h"

namespace {

const std::string key16 = "0123456789abcdef";
const std::string key32 = "0123456789abcdef0123456789abcdef";

TEST(AesEx, PadsToWholeBlocks) {
    struct Case {
        size_t in, out;
    };
    for (const std::string& key : {key16, std::string(24, 'k'), key32}) {
        for (const Case c : {Case{0, 0}, Case{1, 16}, Case{16, 16}, Case{17, 32}, Case{32, 32}}) {
            const std::string data(c.in, 'd');
            const std::string cipher = vorn::encryptEx(key, data);
            EXPECT_EQ(cipher.size(), c.out) << key.size() << " " << c.in;
            EXPECT_EQ(cipher, vesk::EncryptAESEx(key, data));
            auto plain = vorn::decryptEx(key, cipher);
            ASSERT_TRUE(plain.ok());
            // For 17 bytes in and 32 out, the data must come back followed by 15 zero bytes.
            EXPECT_EQ(plain.value, data + std::string(c.out - c.in, '\0'));
        }
    }
}

TEST(AesEx, StringRoundTripDropsThePadding) {
    const std::string cipher = vorn::encryptEx(key32, "hello");
    EXPECT_EQ(vorn::decryptStringEx(key32, cipher), "hello");
    auto raw = vorn::decryptEx(key32, cipher);
    ASSERT_TRUE(raw.ok());
    // The 5 letters fill up to one block of 16, which leaves 11 zero bytes.
    EXPECT_EQ(raw.value, "hello" + std::string(11, '\0'));

    EXPECT_EQ(vorn::decryptStringEx(key32, ""), "");
    // Zero bytes only are kept whole; inner zeros stay.
    EXPECT_EQ(vorn::decryptStringEx(key32, vorn::encryptEx(key32, std::string(5, '\0'))), std::string(16, '\0'));
    // The explicit length 3 is needed, as a string built from the bare literal would end at its
    // inner zero byte.
    EXPECT_EQ(vorn::decryptStringEx(key32, vorn::encryptEx(key32, std::string("a\0b", 3))), std::string("a\0b", 3));
}

TEST(AesEx, RefusedKey) {
    // Ten bytes fit no AES key length, so decryptEx reports by value while the other two throw.
    const std::string key10 = "0123456789";
    auto plain = vorn::decryptEx(key10, std::string(16, 'x'));
    EXPECT_TRUE(plain.err);
    EXPECT_EQ(plain.value, "");
    EXPECT_THROW(vorn::encryptEx(key10, "data"), vesk::Failure);
    EXPECT_THROW(vorn::decryptStringEx(key10, std::string(16, 'x')), vesk::Failure);
}

}  // namespace
