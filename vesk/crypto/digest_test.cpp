/*
 * Checks the digest functions against known answers, against each other's inputs and on paths that
 * cannot be read. Texts and files with the same content share one expected SHA-256, so the two
 * ways of feeding the digest must agree. File content goes through a temporary directory made anew
 * in each test that needs one.
 */
#include "vesk/crypto/digest.h"

#include <gtest/gtest.h>

#include "testing/tempdir.h"

namespace {

const std::string emptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(Digest, KnownAnswersForTextsAndFiles) {
    struct Case {
        std::string content, sha256, rmd160;
    };
    // The million-letter case exceeds the 32 KiB read buffer: 30 full buffers cover 983040 bytes
    // and 16960 remain, so the chunks must join up correctly.
    const Case cases[] = {
        {"", emptySha256, "9c1185a5c5e9fc54612808977ee8f548b2258d31"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
         "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
        {"message digest", "f7846f55cf23e14eebeab5b4e1550cad5b509e3348fbc4efa3a1413d393cb650",
         "5d0689ef49d2fae572b881b123a85ffa21595f36"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
         "52783243c1697bdbe16d37f97f68f08325dc1528"},
    };
    vtest::TempDir dir;
    for (const Case& c : cases) {
        // The cases reuse one file name, so each write has to replace the content before it.
        const std::string file = (dir / "f").string();
        vtest::writeFile(file, c.content);
        EXPECT_EQ(vesk::SHA256String(c.content), c.sha256) << c.content.size();
        EXPECT_EQ(vesk::FileSHA256(file), c.sha256) << c.content.size();
        EXPECT_EQ(vesk::FileRMD160(file), c.rmd160) << c.content.size();
    }
}

TEST(Digest, MD5OfTexts) {
    EXPECT_EQ(vesk::MD5String(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(vesk::MD5String("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(vesk::MD5String("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
}

TEST(Digest, DifferentContentGivesDifferentDigests) {
    vtest::TempDir dir;
    vtest::writeFile(dir / "a", "one");
    vtest::writeFile(dir / "b", "two");
    EXPECT_NE(vesk::FileSHA256((dir / "a").string()), vesk::FileSHA256((dir / "b").string()));
    EXPECT_NE(vesk::FileRMD160((dir / "a").string()), vesk::FileRMD160((dir / "b").string()));
}

TEST(Digest, UnreadableFilesGiveEmptyText) {
    vtest::TempDir dir;
    // The two paths fail at different steps: the missing one at open, while a directory opens
    // read-only and then fails at the first read.
    for (const std::string& path : {(dir / "missing").string(), dir.str()}) {
        EXPECT_EQ(vesk::FileSHA256(path), "") << path;
        EXPECT_EQ(vesk::FileRMD160(path), "") << path;
    }
}

}  // namespace
