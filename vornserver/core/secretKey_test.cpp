/*
 * Checks the wrapping of secrets and the handling of the key file. The wrapping tests share the
 * two constants below and cover a round trip as well as malformed, altered and wrongly keyed
 * input. The file test works in its own temporary folder, where it races several loads for one key
 * and then puts unusable content at the same path.
 */
#include "vornserver/core/secretKey.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "testing/tempdir.h"

namespace {

const std::string kek(32, '\x5a');
const std::string secret = std::string("0123456789abcdef0123456789abcdef");

TEST(SecretKey, WrapsToSixtyCharactersAndBack) {
    auto stored = vorn::protectSecret(kek, secret);
    ASSERT_FALSE(stored.err) << stored.err.text();
    // The 32 bytes wrap to 40, base64 makes 56 characters of them and the prefix adds 4.
    EXPECT_EQ(stored.value.size(), 60u);
    EXPECT_TRUE(stored.value.starts_with("kw1:"));
    EXPECT_TRUE(vorn::isProtectedSecret(stored.value));
    auto back = vorn::unprotectSecret(kek, stored.value);
    ASSERT_FALSE(back.err) << back.err.text();
    EXPECT_EQ(back.value, secret);
}

TEST(SecretKey, RefusesWhatItCannotUnwrap) {
    std::string stored = vorn::protectSecret(kek, secret).value;
    std::string flipped = stored;
    // Index 10 lies past the prefix and the new character is still valid base64, so only the
    // unwrap's integrity check can refuse this text.
    flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
    // The cut text keeps 52 base64 characters, which decode to 39 bytes, not a multiple of 8.
    const std::string cases[] = {
        "",
        "00112233",
        "kw1:",
        "kw1:not base64!",
        "kw1:QUJD",            // too short for a wrapped key
        stored.substr(0, 56),  // cut
        flipped,               // damaged
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c);
        EXPECT_TRUE(vorn::unprotectSecret(kek, c).err);
    }
    EXPECT_TRUE(vorn::unprotectSecret(std::string(32, 'x'), stored).err);
    EXPECT_TRUE(vorn::unprotectSecret(kek.substr(0, 16), stored).err);
    EXPECT_TRUE(vorn::protectSecret(kek, "short").err);
}

TEST(SecretKey, KeyFileIsCreatedOnceAndCheckedOnRead) {
    vtest::TempDir dir;
    std::string path = (dir / "k.kek").string();
    auto missing = vorn::loadKeyEncryptionKey(path);
    ASSERT_TRUE(missing.err);
    EXPECT_NE(missing.err.text().find(path), std::string::npos) << missing.err.text();

    // Several starts at once agree on one key.
    std::vector<std::string> keys(8);
    {
        // The threads join when this scope closes, so every key is written before the comparison
        // reads it.
        std::vector<std::jthread> starts;
        for (auto& k : keys) starts.emplace_back([&k, &path] { k = vorn::loadOrCreateKeyEncryptionKey(path).value; });
    }
    for (const auto& k : keys) EXPECT_EQ(k, keys[0]);
    EXPECT_EQ(keys[0].size(), 32u);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(vorn::loadKeyEncryptionKey(path).value, keys[0]);

    for (const std::string& content : {std::string(31, 'a'), std::string(33, 'a'), std::string()}) {
        vtest::writeFile(path, content);
        auto bad = vorn::loadOrCreateKeyEncryptionKey(path);
        ASSERT_TRUE(bad.err);
        EXPECT_NE(bad.err.text().find(path), std::string::npos) << bad.err.text();
        EXPECT_EQ(vtest::readFile(path), content);  // never replaced
    }
    std::filesystem::remove(path);
    // A folder can be opened for reading, so it is the regular-file check that refuses it.
    std::filesystem::create_directory(path);
    EXPECT_TRUE(vorn::loadOrCreateKeyEncryptionKey(path).err);
}

}  // namespace
