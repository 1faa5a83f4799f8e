/*
 * Checks which cipher a method name selects, how bad keys and names are told apart, and how the
 * shared container is exchanged. The first tests build containers directly; the last goes through
 * the global settings and buildEncryptFile.
 */
#include "vornserver/crypto/fileCipher.h"

#include <gtest/gtest.h>

#include "testing/tempdir.h"
#include "vesk/base/failure.h"
#include "vornserver/crypto/crypto_testing.h"

namespace vorn {
namespace {

using cryptotest::fileKeyHex;

// The bytes a container over `file` makes of `plain`, block area only.
std::string sealed(const vesk::EncryptFile& file, const std::string& plain) {
    vtest::TempDir dir;
    vtest::writeFile(dir / "p", plain);
    EXPECT_FALSE(file.EncryptFileTo((dir / "p").string(), (dir / "s").string()));
    // Cuts off the 25-byte head, the HeadSize() of both methods, so that comparisons see only what
    // the cipher made of the text.
    return vtest::readFile(dir / "s").substr(25);
}

TEST(FileCipher, MethodChoosesTheCipher) {
    struct Case {
        const char* method;
        int64_t blockSize;
    };
    for (const Case c : {Case{"AES", 16}, Case{"SEED", 32}}) {
        auto made = makeEncryptFile(fileKeyHex, c.method);
        ASSERT_TRUE(made.ok());
        ASSERT_TRUE(made.value);
        EXPECT_EQ(made.value->BlockSize(), c.blockSize);
        EXPECT_EQ(made.value->HeadSize(), 25);
    }
    for (const char* other : {"", "aes", "DES"}) {
        auto made = makeEncryptFile(fileKeyHex, other);
        EXPECT_TRUE(made.ok());
        EXPECT_FALSE(made.value) << other;
    }
    // One digit outside hex, an odd number of digits, and a string of 32 that goes wrong only at
    // its last character.
    for (const char* bad : {"0g", "abc", "00112233445566778899aabbccddeefz"}) {
        EXPECT_TRUE(makeEncryptFile(bad, "AES").err) << bad;
    }
}

TEST(FileCipher, SeedReadsOnlyTheFirstHalfOfTheKey) {
    std::string other = fileKeyHex;
    // Index 40 is a digit of key byte 20 (40 / 2). It is swapped for a different valid digit, so
    // the key still decodes. Equal SEED output and differing AES output then show which cipher
    // uses that byte.
    other[40] = other[40] == 'f' ? '0' : 'f';
    const std::string plain = "the same words under two file keys";
    EXPECT_EQ(sealed(*makeEncryptFile(fileKeyHex, "SEED").value, plain),
              sealed(*makeEncryptFile(other, "SEED").value, plain));
    EXPECT_NE(sealed(*makeEncryptFile(fileKeyHex, "AES").value, plain),
              sealed(*makeEncryptFile(other, "AES").value, plain));
}

TEST(FileCipher, BuildReplacesTheSharedContainerAsAWhole) {
    cryptotest::encryptionOn on("SEED");
    const auto first = common.encryptFile.load();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->BlockSize(), 32);

    common.VornServerInfo.ServersideEncryption.EncryptMethod = "AES";
    buildEncryptFile();
    const auto second = common.encryptFile.load();
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_EQ(second->BlockSize(), 16);
    EXPECT_EQ(first->BlockSize(), 32);  // a task still holding the old one goes on with it

    common.VornServerInfo.ServersideEncryption.EncryptMethod = "DES";
    buildEncryptFile();
    EXPECT_EQ(common.encryptFile.load(), second);

    common.VornServerInfo.ServersideEncryption.EncryptMethod = "AES";
    // The key fails to decode before anything is stored, so the container built last must still be
    // in place after the throw.
    common.fileEncryptKey.set("not hex");
    testing::internal::CaptureStdout();
    EXPECT_THROW(buildEncryptFile(), vesk::Failure);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(common.encryptFile.load(), second);
}

}  // namespace
}  // namespace vorn
