/*
 * Pins the bytes that the AES code has to produce. The key stretching is checked case by case, and
 * the helpers and AesEcb against published vectors. The vector instructions are compared with
 * OpenSSL on random data, since AesEcb::Make uses them wherever they are available and either path
 * must give the same result. Refusals matter as much: wrong key lengths and partial blocks have to
 * fail visibly.
 */
#include "vesk/crypto/aes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <random>

#include "vesk/crypto/aes_vector.h"
#include "vesk/crypto/hash.h"

namespace {

// The bytes 0, 1, 2 and so on; at 16, 24 and 32 bytes these are the keys of the FIPS-197 vectors
// used below.
std::string bytesUpTo(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>(i);
    return s;
}

TEST(NormalizeKeySize, RepeatsTheKeyOnceThenPadsWithZeros) {
    const std::string k40 = bytesUpTo(40);
    struct Case {
        std::string key, want;
    };
    // The sizes cover each branch: up to 8 bytes the 16-byte minimum decides and zeros remain, 12
    // round up to 16 with four bytes repeated, 33 round up to 40 with seven repeated, and exact
    // multiples of 8 from 16 up stay as they are.
    const Case cases[] = {
        {"", std::string(16, '\0')},
        {"abc", "abcabc" + std::string(10, '\0')},
        {"12345", "1234512345" + std::string(6, '\0')},
        {"abcdefghijkl", "abcdefghijklabcd"},
        {k40.substr(0, 16), k40.substr(0, 16)},
        {k40.substr(0, 20), k40.substr(0, 20) + k40.substr(0, 4)},
        {k40.substr(0, 24), k40.substr(0, 24)},
        {k40.substr(0, 32), k40.substr(0, 32)},
        {k40.substr(0, 33), k40.substr(0, 33) + k40.substr(0, 7)},
        {k40, k40},
    };
    for (const Case& c : cases) EXPECT_EQ(vesk::NormalizeKeySize(c.key), c.want) << c.key.size();
}

TEST(AesHelpers, KnownAnswersInEcb) {
    // FIPS-197 appendix C vectors; two equal plaintext blocks give two equal
    // cipher blocks, since stored values use no chaining.
    const std::string plain = vesk::HexDecode("00112233445566778899aabbccddeeff");
    struct Case {
        int keyLen;
        std::string cipherHex;
    };
    const Case cases[] = {
        {16, "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {24, "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {32, "8ea2b7ca516745bfeafc49904b496089"},
    };
    for (const Case& c : cases) {
        const std::string key = bytesUpTo(c.keyLen);
        // These lengths are used as given, so EncryptAES and EncryptAESEx must agree on them.
        EXPECT_EQ(vesk::HexEncode(vesk::EncryptAES(key, plain + plain)), c.cipherHex + c.cipherHex) << c.keyLen;
        EXPECT_EQ(vesk::EncryptAESEx(key, plain), vesk::HexDecode(c.cipherHex)) << c.keyLen;
        EXPECT_EQ(vesk::DecryptAES(key, vesk::HexDecode(c.cipherHex)), plain) << c.keyLen;
    }
}

TEST(AesHelpers, ZeroPaddingAndSizes) {
    const std::string key = bytesUpTo(16);
    EXPECT_EQ(vesk::EncryptAES(key, std::string(16, 'x')).size(), 16u);
    EXPECT_EQ(vesk::EncryptAES(key, std::string(17, 'x')).size(), 32u);
    EXPECT_EQ(vesk::EncryptAES(key, ""), "");
    // Zero padding leaves no mark of its length: "abc" and "abc" followed by 13 zero bytes give
    // the same cipher text.
    EXPECT_EQ(vesk::EncryptAES(key, "abc"), vesk::EncryptAES(key, "abc" + std::string(13, '\0')));
}

TEST(AesHelpers, KeyStretching) {
    const std::string data = "stored value";
    // None of these lengths is an AES key size; 5 bytes stretch to 16, 20 to 24 and 30 to 32, so
    // each reaches a valid one.
    for (const std::string& key : {std::string("12345"), std::string(""), bytesUpTo(20), bytesUpTo(30)}) {
        const std::string stretched = vesk::NormalizeKeySize(key);
        EXPECT_EQ(vesk::EncryptAES(key, data), vesk::EncryptAESEx(stretched, data)) << key.size();
        // DecryptAES keeps the padding: the 12 data bytes come back as 16, hence the cut before
        // comparing.
        EXPECT_EQ(vesk::DecryptAES(key, vesk::EncryptAES(key, data)).substr(0, data.size()), data);
        EXPECT_EQ(vesk::EncryptAESEx(key, data), "") << "never stretched: " << key.size();
    }
    // Keys that stretch beyond 32 bytes give no cipher.
    for (int len : {33, 40, 64}) {
        EXPECT_EQ(vesk::EncryptAES(bytesUpTo(len), data), "") << len;
        EXPECT_EQ(vesk::DecryptAES(bytesUpTo(len), std::string(16, 'x')), "") << len;
        EXPECT_EQ(vesk::DecryptStringAES(bytesUpTo(len), std::string(16, 'x')), "") << len;
    }
}

TEST(AesHelpers, DecryptStringCutsTrailingZeros) {
    const std::string key = "secret";
    const std::string sealed = vesk::EncryptAES(key, "abc");
    EXPECT_EQ(vesk::DecryptStringAES(key, sealed), "abc");
    EXPECT_EQ(vesk::DecryptAES(key, sealed), "abc" + std::string(13, '\0'));

    // The explicit length keeps the zero byte inside the string, where a bare literal would end at
    // it. Only zeros at the end are cut, so this one survives.
    const std::string inner("a\0b", 3);
    EXPECT_EQ(vesk::DecryptStringAES(key, vesk::EncryptAES(key, inner)), inner);
    // A full block gets no padding, so there is nothing to cut.
    const std::string full(16, 'z');
    EXPECT_EQ(vesk::DecryptStringAES(key, vesk::EncryptAES(key, full)), full);
    // Only zero bytes: returned whole.
    const std::string zeros(16, '\0');
    EXPECT_EQ(vesk::DecryptStringAES(key, vesk::EncryptAES(key, zeros)), zeros);
    EXPECT_EQ(vesk::DecryptStringAES(key, ""), "");
}

// One keyed object serves call after call, in both directions, in place or
// into another buffer, and refuses anything but whole blocks.
TEST(AesEcb, KeyedOnceReusedForEveryCall) {
    const std::string plain = vesk::HexDecode("00112233445566778899aabbccddeeff");
    const std::string cipherText = vesk::HexDecode("69c4e0d86a7b0430d8cdb78070b4c55a");
    auto aes = vesk::AesEcb::Make(bytesUpTo(16));
    ASSERT_TRUE(aes.has_value());
    // Three rounds with one object: state left over from an earlier call would change the bytes of
    // a later one.
    for (int round = 0; round < 3; ++round) {
        std::string buf = plain + plain;
        ASSERT_TRUE(aes->Encrypt(buf)) << round;
        EXPECT_EQ(buf, cipherText + cipherText) << round;
        std::string back(buf.size(), '\0');
        ASSERT_TRUE(aes->Decrypt(buf.data(), back.data(), buf.size())) << round;
        EXPECT_EQ(back, plain + plain) << round;
    }
    // Zero bytes count as whole blocks, so this succeeds with nothing to do.
    std::string empty;
    EXPECT_TRUE(aes->Encrypt(empty));
    std::string partial(17, 'x');
    EXPECT_FALSE(aes->Encrypt(partial));
    EXPECT_FALSE(aes->Decrypt(partial));

    // Moved objects keep their key.
    vesk::AesEcb moved = std::move(*aes);
    std::string buf = plain;
    ASSERT_TRUE(moved.Encrypt(buf));
    EXPECT_EQ(buf, cipherText);

    for (size_t len : {0, 15, 17, 33}) EXPECT_FALSE(vesk::AesEcb::Make(bytesUpTo(static_cast<int>(len))).has_value()) << len;
    for (size_t len : {16, 24, 32}) EXPECT_TRUE(vesk::AesEcb::Make(bytesUpTo(static_cast<int>(len))).has_value()) << len;
}

TEST(GenerateAESKey, SecureRandomBytesOfTheAskedSize) {
    auto a = vesk::GenerateAESKey(256);
    auto b = vesk::GenerateAESKey(256);
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(a.value.size(), 32u);
    // Two random 32-byte keys are equal with a chance of 1 in 2^256, so a match means that the
    // source is not random.
    EXPECT_NE(a.value, b.value);
    EXPECT_EQ(vesk::GenerateAESKey(128).value.size(), 16u);
    // Bits that do not fill a byte are dropped: 12 / 8 is 1 and 7 / 8 is 0.
    EXPECT_EQ(vesk::GenerateAESKey(12).value.size(), 1u);
    EXPECT_EQ(vesk::GenerateAESKey(7).value.size(), 0u);
    EXPECT_EQ(vesk::GenerateAESKey(0).value.size(), 0u);
}

}  // namespace

// The processor's vector instructions give the library's bytes, for every key
// size, both ways, in place and into another buffer, for lengths that end in
// the eight-block loop, in the block-by-block tail or in both.
TEST(AesVector, SameBytesAsTheLibrary) {
    // Without vector support Expand returns null, and the checks below would have nothing to run.
    if (!vesk::aesvector::Available()) GTEST_SKIP() << "this processor has no vector AES";
    // A fixed seed gives the same keys and data on each run, so a failure can be repeated.
    std::mt19937 gen(2026);
    const auto randomBytes = [&](size_t n) {
        std::string s(n, '\0');
        for (char& c : s) c = static_cast<char>(gen());
        return s;
    };
    // Calls OpenSSL directly, because AesEcb::Make would pick the vector code on this processor
    // and the comparison would be of that code with itself.
    const auto library = [](const std::string& key, const std::string& in, bool encrypting) {
        const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_ecb()
                                   : key.size() == 24 ? EVP_aes_192_ecb()
                                                      : EVP_aes_256_ecb();
        std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
        std::string out(in.size(), '\0');
        int n = 0;
        const auto* k = reinterpret_cast<const unsigned char*>(key.data());
        if (EVP_CipherInit_ex2(ctx.get(), cipher, k, nullptr, encrypting ? 1 : 0, nullptr) != 1 ||
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
            EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                             reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) != 1) {
            // These 14 characters cannot match a result, whose length is a multiple of 16, so a
            // library failure shows up as a failed comparison.
            return std::string("library failed");
        }
        return out;
    };
    for (size_t keyLen : {16, 24, 32}) {
        for (int k = 0; k < 4; ++k) {
            const std::string key = randomBytes(keyLen);
            const auto keys = vesk::aesvector::Expand(key);
            ASSERT_TRUE(keys);
            // The loop takes 8 blocks at a time: 1 and 7 use the tail alone, 8 and 16 the loop
            // alone, 9, 15 and 17 both. 100 is twelve turns of the loop and four single blocks,
            // and 65536 blocks are 1 MiB.
            for (size_t blocks : {0, 1, 7, 8, 9, 15, 16, 17, 100, 65536}) {
                const std::string what = fmt::format("{}/{}/{}", keyLen, k, blocks);
                const std::string plain = randomBytes(blocks * 16);
                const std::string sealed = library(key, plain, true);
                std::string out(plain.size(), '\0');
                vesk::aesvector::Encrypt(*keys, plain.data(), out.data(), plain.size());
                // Comparing inside EXPECT_TRUE makes a failure print the label instead of up to 1
                // MiB of raw bytes.
                EXPECT_TRUE(out == sealed) << what;
                // Decrypts over its own input, which works because each group of blocks is loaded
                // before it is stored.
                vesk::aesvector::Decrypt(*keys, out.data(), out.data(), out.size());
                EXPECT_TRUE(out == plain) << what;
                std::string inPlace = plain;
                vesk::aesvector::Encrypt(*keys, inPlace.data(), inPlace.data(), inPlace.size());
                EXPECT_TRUE(inPlace == sealed) << what;
                std::string back(plain.size(), '\0');
                vesk::aesvector::Decrypt(*keys, sealed.data(), back.data(), sealed.size());
                // The library decrypts here too, so the inverse key schedule is checked by itself
                // and not just as the undoing of Encrypt.
                EXPECT_TRUE(back == library(key, sealed, false)) << what;
            }
        }
    }
    // Reached only with vector support, so a null here comes from the key length alone.
    for (size_t len : {0, 15, 17, 33}) EXPECT_FALSE(vesk::aesvector::Expand(std::string(len, 'k'))) << len;
}
