/*
 * Checks the SEED container cipher from single blocks up to whole files. The tests key a cipher
 * through keyed() and feed it predictable bytes from counting(), so sizes, padding and key use can
 * be compared exactly. A pinned answer, a directly keyed KisaSeedEcb and the block worker each
 * serve as a second opinion on Encrypt. The last test sends files through the container and back.
 */
#include "vesk/container/kisaseed.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "testing/tempdir.h"
#include "vesk/container/aes_cipher.h"
#include "vesk/container/encrypt_file.h"
#include "vesk/crypto/hash.h"

namespace {

std::string counting(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i);
    return s;
}

std::unique_ptr<vesk::kisaseed> keyed(const std::string& key) {
    auto seed = vesk::newKisaSeed();
    seed->Init(key);
    return seed;
}

TEST(KisaSeed, BlocksOfThirtyTwoBytesWithThePaddingKept) {
    auto seed = keyed(counting(32));
    EXPECT_EQ(seed->BlockSize(), 32);
    struct Case {
        size_t in, out;
    };
    // Sizes on both sides of a block boundary: 32 bytes stay 32, while 33 need a second block and
    // come back as 64 with 31 zero bytes.
    for (const Case c : {Case{0, 0}, Case{1, 32}, Case{32, 32}, Case{33, 64}, Case{64, 64}, Case{100, 128}}) {
        const std::string plain = counting(c.in);
        const std::string cipher = seed->Encrypt(plain);
        EXPECT_EQ(cipher.size(), c.out) << c.in;
        std::string padded = plain;
        padded.resize(c.out, '\0');
        EXPECT_EQ(seed->Decrypt(cipher), padded) << c.in;
    }
}

TEST(KisaSeed, KeyIsTheHexTextOfTheFirstSixteenBytes) {
    // The hex text of bytes 00..0f is the key text of the pinned variant answer.
    const std::string want = "f5d1fe5315151617f618bb3d1c1d1e1fdfbf464f04050607eaf08a8a0c0d0e0f";
    EXPECT_EQ(vesk::HexEncode(keyed(counting(32))->Encrypt(counting(32))), want);
    EXPECT_EQ(vesk::HexEncode(keyed(counting(16))->Encrypt(counting(32))), want);

    // Two file keys equal in their first 16 bytes: one SEED cipher, two AES ciphers.
    std::string other = counting(32);
    // Byte 20 lies past the 16 bytes that reach the SEED key, yet inside the 32-byte AES key.
    other[20] ^= 0x55;
    const std::string plain = "a block of plain text to compare";
    EXPECT_EQ(keyed(counting(32))->Encrypt(plain), keyed(other)->Encrypt(plain));
    vesk::AES a, b;
    a.Init(counting(32));
    b.Init(other);
    EXPECT_NE(a.Encrypt(plain), b.Encrypt(plain));
    // Byte 3 is within the first 16, so now the SEED cipher text has to change too.
    other[3] ^= 1;
    EXPECT_NE(keyed(counting(32))->Encrypt(plain), keyed(other)->Encrypt(plain));
}

TEST(KisaSeed, AShortKeyIsUsable) {
    auto seed = keyed("\x01\x02\x03");
    vesk::KisaSeedEcb padded;
    // Three key bytes make six hex characters, so the direct cipher gets the same short text.
    padded.init("010203");
    const std::string plain = "thirty-two bytes of plain text!!";
    const std::string cipher = seed->Encrypt(plain);
    const vesk::SeedBlock direct = padded.encrypt(reinterpret_cast<const vesk::seed::BYTE*>(plain.data()));
    EXPECT_EQ(cipher, std::string(reinterpret_cast<const char*>(direct.data()), 32));
    EXPECT_EQ(seed->Decrypt(cipher), plain);
}

TEST(KisaSeed, WorkerTransformsWholeBlocksInPlace) {
    auto seed = keyed(counting(32));
    auto worker = seed->NewWorker();
    ASSERT_TRUE(worker);
    const std::string plain = counting(96);
    std::string buf = plain;
    ASSERT_TRUE(worker->Encrypt(buf.data(), buf.data(), buf.size()));
    EXPECT_EQ(buf, seed->Encrypt(plain));
    ASSERT_TRUE(worker->Decrypt(buf.data(), buf.data(), buf.size()));
    EXPECT_EQ(buf, plain);
    // One byte over a block: the worker refuses the length, where the cipher's own Encrypt would
    // pad it.
    EXPECT_FALSE(worker->Encrypt(buf.data(), buf.data(), 33));
}

TEST(KisaSeed, ReleasedCipherGivesNothing) {
    auto seed = keyed(counting(32));
    seed->Release();
    EXPECT_EQ(seed->Encrypt("data"), "");
    EXPECT_EQ(seed->Decrypt(std::string(32, 'x')), "");
    EXPECT_FALSE(seed->NewWorker());
    // A second Release must do no harm.
    seed->Release();
}

TEST(KisaSeed, ContainerFilesRoundTrip) {
    vtest::TempDir dir;
    auto file = vesk::CreateEncryptFile(keyed(counting(32)), "Veltrimaxoquandle");
    std::mt19937 gen(5);
    for (size_t n : {size_t{0}, size_t{3}, size_t{32}, size_t{8193}}) {
        std::string content(n, '\0');
        for (char& c : content) c = static_cast<char>(gen());
        const auto plain = dir / ("plain" + std::to_string(n));
        const auto sealed = dir / ("sealed" + std::to_string(n));
        const auto back = dir / ("back" + std::to_string(n));
        vtest::writeFile(plain, content);
        ASSERT_FALSE(file->EncryptFileTo(plain.string(), sealed.string())) << n;
        // 25 bytes on top of the whole blocks: 3 bytes give 25 + 32 = 57, 8193 give 25 + 8224 =
        // 8249, and an empty file gives just 25.
        EXPECT_EQ(std::filesystem::file_size(sealed), 25 + (n + 31) / 32 * 32) << n;
        ASSERT_TRUE(file->DecryptFile(sealed.string(), back.string()).ok()) << n;
        // The exact content returns without its padding, unlike with the bare cipher.
        EXPECT_EQ(vtest::readFile(back), content) << n;
    }
}

}  // namespace
