/*
 * Checks the 64-bit variant against fixed answers, against the same round templates run over
 * 32-bit words, and by properties such as the round trip and the path of single bits. The 32-bit
 * run is itself held to SEED's published vectors first, so that it can serve as the reference for
 * the variant's low halves. The last tests compare the handle and object interfaces with the plain
 * functions and the known answers. Random keys and blocks come from generators with fixed seeds,
 * so a failure repeats.
 */
#include "vesk/crypto/seed_kisa.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>

#include "vesk/crypto/hash.h"
#include "vesk/crypto/kisa_seed_ecb.h"
#include "vesk/crypto/seed_rounds.h"

namespace {

using vesk::seed::BYTE;
using vesk::seed::DWORD;

uint32_t loadBE(const std::string& b, size_t i) {
    uint32_t w = 0;
    // Without the cast a signed char such as 0xff would widen to all ones and wipe out the bytes
    // already shifted in.
    for (size_t k = 0; k < 4; ++k) w = w << 8 | static_cast<unsigned char>(b[i + k]);
    return w;
}

void storeBE(std::string& b, size_t i, uint32_t w) {
    for (size_t k = 0; k < 4; ++k) b[i + k] = static_cast<char>(w >> (24 - 8 * k));
}

// Standard SEED: the same round code over 32-bit words, which wrap where the
// variant's words do not, with SEED's big-endian loads and 16-byte blocks.
std::string standardSeed(const std::string& key, const std::string& block, bool decrypting) {
    uint32_t K[32];
    vesk::seed::RoundKeys<uint32_t>(loadBE(key, 0), loadBE(key, 4), loadBE(key, 8), loadBE(key, 12), K);
    uint32_t L0 = loadBE(block, 0), L1 = loadBE(block, 4), R0 = loadBE(block, 8), R1 = loadBE(block, 12);
    if (decrypting) vesk::seed::Rounds<uint32_t, true>(L0, L1, R0, R1, K);
    else vesk::seed::Rounds<uint32_t, false>(L0, L1, R0, R1, K);
    std::string out(16, '\0');
    // R goes out before L, the same swap of halves as in the variant's own block code.
    storeBE(out, 0, R0);
    storeBE(out, 4, R1);
    storeBE(out, 8, L0);
    storeBE(out, 12, L1);
    return out;
}

std::string unhex(const char* hex) { return vesk::HexDecode(hex); }

TEST(SeedTables, StandardSeedGivesTheFourPublishedVectors) {
    struct Case {
        const char *key, *plain, *cipher;
    };
    const Case cases[] = {
        {"00000000000000000000000000000000", "000102030405060708090a0b0c0d0e0f", "5ebac6e0054e166819aff1cc6d346cdb"},
        {"000102030405060708090a0b0c0d0e0f", "00000000000000000000000000000000", "c11f22f20140505084483597e4370f43"},
        {"4706480851e61be85d74bfb3fd956185", "83a2f8a288641fb9a4e9a5cc2f131c7d", "ee54d13ebcae706d226bc3142cd40d4a"},
        {"28dbc3bc49ffd87dcfa509b11d422be7", "b41e6be2eba84a148e2eed84593c5ec7", "9b9b7bfcd1813cb95d0b3618f40f5122"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vesk::HexEncode(standardSeed(unhex(c.key), unhex(c.plain), false)), c.cipher) << c.key;
        // Decrypts the published cipher text rather than the output of the line above, so a fault
        // in one direction cannot hide one in the other.
        EXPECT_EQ(vesk::HexEncode(standardSeed(unhex(c.key), unhex(c.cipher), true)), c.plain) << c.key;
    }
}

TEST(SeedTables, GTablesAreThePublishedOnes) {
    // The first entry of each table and the first and last constant, as SEED publishes them.
    EXPECT_EQ(vesk::seed::SS0[0], 0x2989a1a8u);
    EXPECT_EQ(vesk::seed::SS1[0], 0x38380830u);
    // SS2[0] is SS0[0] with its 16-bit halves exchanged, and SS3[0] is SS1[0] treated the same
    // way.
    EXPECT_EQ(vesk::seed::SS2[0], 0xa1a82989u);
    EXPECT_EQ(vesk::seed::SS3[0], 0x08303838u);
    EXPECT_EQ(vesk::seed::KC[0], 0x9e3779b9u);
    EXPECT_EQ(vesk::seed::KC[15], 0xbcdccf1bu);
}

// Cuts the text at 32 bytes and leaves zeros behind a shorter one, so a 6-character key becomes 6
// bytes and 26 zeros.
std::array<BYTE, 32> bytesOf(const std::string& s) {
    std::array<BYTE, 32> b{};
    for (size_t i = 0; i < b.size() && i < s.size(); ++i) b[i] = static_cast<BYTE>(s[i]);
    return b;
}

std::string text(const BYTE* b, size_t n) { return std::string(reinterpret_cast<const char*>(b), n); }

std::string variant(const std::string& keyText, const std::string& plain) {
    DWORD K[32];
    const auto key = bytesOf(keyText);
    vesk::seed::SeedRoundKey(K, key.data());
    auto block = bytesOf(plain);
    vesk::seed::SeedEncrypt(block.data(), K);
    return text(block.data(), block.size());
}

TEST(SeedVariant, KnownAnswers) {
    // Computed from the variant's rules (64-bit words, no masking) by a
    // separate program, not by this code.
    struct Case {
        std::string keyText, plain, cipherHex;
    };
    std::string counting(32, '\0');
    for (size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<char>(i);
    // The key texts are used as 32 raw characters, not decoded from hex. In the first case bytes
    // 14 15 16 17, the high half of input word 2, come out in word 0 as 15 15 16 17: a carry has
    // flipped bit 32 and the bits above it are untouched.
    const Case cases[] = {
        {"000102030405060708090a0b0c0d0e0f", counting,
         "f5d1fe5315151617f618bb3d1c1d1e1fdfbf464f04050607eaf08a8a0c0d0e0f"},
        {"0123456789abcdeffedcba9876543210", std::string(32, '\xff'),
         "1539482dfeffffffad566387ffffffff367eb94ffeffffffddb90a11ffffffff"},
    };
    for (const Case& c : cases) EXPECT_EQ(vesk::HexEncode(variant(c.keyText, c.plain)), c.cipherHex) << c.keyText;
}

TEST(SeedVariant, LowHalvesRunTheStandardRoundsWithTheVariantsRoundKeys) {
    std::mt19937_64 gen(7);
    for (int n = 0; n < 200; ++n) {
        std::array<BYTE, 32> key{}, block{};
        for (auto& b : key) b = static_cast<BYTE>(gen());
        for (auto& b : block) b = static_cast<BYTE>(gen());
        DWORD K[32];
        vesk::seed::SeedRoundKey(K, key.data());
        uint32_t K32[32];
        for (int i = 0; i < 32; ++i) {
            // The cast below would drop higher bits, and the two runs would then use different
            // keys without notice.
            ASSERT_LT(K[i], DWORD{1} << 32);
            K32[i] = static_cast<uint32_t>(K[i]);
        }
        // Captures block by reference, so it reads plain text before SeedEncrypt and cipher text
        // after it.
        auto low = [&](int word) {
            uint32_t w = 0;
            for (int i = 3; i >= 0; --i) w = w << 8 | block[8 * word + i];
            return w;
        };
        uint32_t L0 = low(0), L1 = low(1), R0 = low(2), R1 = low(3);
        // These rounds never see bits 32-63, so equal results show that the high halves do not
        // leak into the low ones.
        vesk::seed::Rounds<uint32_t, false>(L0, L1, R0, R1, K32);
        vesk::seed::SeedEncrypt(block.data(), K);
        EXPECT_EQ(low(0), R0);
        EXPECT_EQ(low(1), R1);
        EXPECT_EQ(low(2), L0);
        EXPECT_EQ(low(3), L1);
    }
}

TEST(SeedVariant, DecryptReversesEncryptForEveryBit) {
    std::mt19937_64 gen(11);
    for (int n = 0; n < 500; ++n) {
        std::array<BYTE, 32> key{}, block{};
        for (auto& b : key) b = static_cast<BYTE>(gen());
        for (auto& b : block) b = static_cast<BYTE>(gen());
        if (n % 5 == 0) block.fill(0xff);  // every high bit set: the carries into bit 32 must undo
        const auto original = block;
        DWORD K[32];
        vesk::seed::SeedRoundKey(K, key.data());
        vesk::seed::SeedEncrypt(block.data(), K);
        // A cipher that left the block alone would pass the round trip below; this catches it.
        EXPECT_NE(block, original);
        vesk::seed::SeedDecrypt(block.data(), K);
        EXPECT_EQ(block, original) << n;
    }
}

TEST(SeedVariant, HighBitsMoveToTheOppositeHalfUnchanged) {
    std::mt19937_64 gen(3);
    std::array<BYTE, 32> key{}, block{};
    for (auto& b : key) b = static_cast<BYTE>(gen());
    for (auto& b : block) b = static_cast<BYTE>(gen());
    DWORD K[32];
    vesk::seed::SeedRoundKey(K, key.data());
    auto base = block;
    vesk::seed::SeedEncrypt(base.data(), K);
    // Input word i leaves as word outWord[i], because the halves are stored swapped.
    const int outWord[4] = {2, 3, 0, 1};
    for (int word = 0; word < 4; ++word) {
        // Starts at 33 because bit 32 can change on the way, as the known answers show.
        for (int bit = 33; bit < 64; ++bit) {
            auto flipped = block;
            flipped[8 * word + bit / 8] ^= static_cast<BYTE>(1u << (bit % 8));
            vesk::seed::SeedEncrypt(flipped.data(), K);
            for (int i = 0; i < 32; ++i) {
                // For word 1 and bit 37 the flip must appear in byte 8 * 3 + 4 = 28 with mask
                // 0x20; the other 31 bytes must stay equal.
                const bool expectFlip = i == 8 * outWord[word] + bit / 8;
                const BYTE diff = flipped[i] ^ base[i];
                EXPECT_EQ(diff, expectFlip ? static_cast<BYTE>(1u << (bit % 8)) : 0) << word << " " << bit << " " << i;
            }
        }
    }
}

TEST(KisaSeedEcb, FlatInterfaceOwnsItsObjectAndBlocks) {
    vesk::KISA_INSTANCE seed = vesk::newKisaSeedEcb();
    ASSERT_TRUE(seed);
    // The first 32 characters are the key of the second known answer, so the same cipher text
    // shows that the rest is ignored.
    vesk::kisaSeedEcbInit(seed, "0123456789abcdeffedcba9876543210 and beyond the first 32 bytes");
    const std::string plain(32, '\xff');
    const vesk::SeedBlock cipher = vesk::kisaSeedEcbEncrypt(seed, reinterpret_cast<const BYTE*>(plain.data()));
    EXPECT_EQ(vesk::HexEncode(text(cipher.data(), cipher.size())),
              "1539482dfeffffffad566387ffffffff367eb94ffeffffffddb90a11ffffffff");
    const vesk::SeedBlock back = vesk::kisaSeedEcbDecrypt(seed, cipher.data());
    EXPECT_EQ(text(back.data(), back.size()), plain);
    vesk::kisaSeedEcbRelease(seed);
    // Release must clear the caller's handle too, which is what makes the second call one on null.
    EXPECT_FALSE(seed);
    vesk::kisaSeedEcbRelease(seed);  // a null handle does nothing
}

TEST(KisaSeedEcb, AShortKeyTextCountsAsZeroPadded) {
    vesk::KisaSeedEcb shortKey, padded;
    shortKey.init("0a0b0c");
    // 6 characters and 26 zeros give the full 32 bytes that SeedRoundKey reads.
    const std::string padText = std::string("0a0b0c") + std::string(26, '\0');
    DWORD K[32];
    vesk::seed::SeedRoundKey(K, reinterpret_cast<const BYTE*>(padText.data()));
    // Must be 32 characters long, since encrypt gets a bare pointer and no length.
    const std::string plain = "thirty-two bytes of plain text!!";
    auto viaObject = shortKey.encrypt(reinterpret_cast<const BYTE*>(plain.data()));
    auto direct = bytesOf(plain);
    vesk::seed::SeedEncrypt(direct.data(), K);
    EXPECT_EQ(text(viaObject.data(), 32), text(direct.data(), 32));
}

}  // namespace
