/*
 * Pins the results of the path hash, the hex conversions and the unique names. The hash values
 * must stay as they are because stored keys depend on them. The decoders are run on good,
 * odd-length and broken input to show where they differ, and the name generator is called from
 * several threads at once.
 */
#include "vesk/crypto/hash.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <thread>

namespace {

TEST(StringHash, KnownValuesStoredInDatabaseKeys) {
    struct Case {
        std::string in;
        uint32_t want;
    };
    // The seed contributes 5381 * 33 = 177573 to a text of one code point. Adding 0xAC00 (44032)
    // gives 221605, and adding U+FFFD (65533) gives 243106.
    const Case cases[] = {
        {"", 5381},
        {"a", 177670},
        {"abc", 193485963},
        {"\xea\xb0\x80", 221605},  // U+AC00
        {"\xff", 243106},          // invalid byte counts as U+FFFD
    };
    for (const Case& c : cases) EXPECT_EQ(vesk::StringHash(c.in), c.want) << c.in;
}

TEST(StringHash, WrapsModulo32Bits) {
    // Long paths overflow many times; the value is the wrapped polynomial.
    std::string path(200, 'z');
    uint64_t h = 5381;
    // Masking at each step keeps h below 2^32, so the product fits easily in 64 bits and the sum
    // equals the wrapped 32-bit one.
    for (char c : path) h = (h * 33 + static_cast<unsigned char>(c)) & 0xFFFFFFFFu;
    EXPECT_EQ(vesk::StringHash(path), h);
}

TEST(HexDecode, DecodesAsFarAsItGoes) {
    EXPECT_EQ(vesk::HexDecode("0a1B"), std::string("\x0a\x1b", 2));
    // The bad second digit stops decoding at the first pair, so the valid "12" after it stays zero
    // too.
    EXPECT_EQ(vesk::HexDecode("0g12"), std::string(2, '\0'));
    EXPECT_EQ(vesk::HexDecode("abc"), std::string("\xab", 1));
    EXPECT_EQ(vesk::HexDecode(""), "");
    // The explicit length is needed because the expected bytes contain NULs, which would end a
    // plain literal early.
    EXPECT_EQ(vesk::HexDecode("ff00zz11"), std::string("\xff\x00\x00\x00", 4));
}

// The leading form keeps what came before a bad pair; the strict form takes
// only whole pairs of digits.
TEST(HexDecode, LeadingAndStrictForms) {
    struct Case {
        std::string text;
        std::string leading;
        std::optional<std::string> strict;
    } cases[] = {
        {"4142", "AB", "AB"},
        {"4142zz", "AB", std::nullopt},
        {"41z242", "A", std::nullopt},
        {"41424", "AB", std::nullopt},  // a lone last digit
        {"4A4b", "JK", "JK"},           // either case
        {"", "", ""},
        {"z", "", std::nullopt},
        {"00ff", std::string("\x00\xff", 2), std::string("\x00\xff", 2)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vesk::LeadingHexBytes(c.text), c.leading) << c.text;
        EXPECT_EQ(vesk::HexDecodeStrict(c.text), c.strict) << c.text;
    }
}

TEST(HexEncode, LowerCaseTwoDigitsPerByte) {
    EXPECT_EQ(vesk::HexEncode(std::string("\x0a\x1b\xff\x00", 4)), "0a1bff00");
    EXPECT_EQ(vesk::HexEncode(""), "");
    // Covers each of the 256 byte values, including NUL and those that are negative as a signed
    // char.
    const std::string all = [] {
        std::string s;
        for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
        return s;
    }();
    EXPECT_EQ(vesk::HexDecode(vesk::HexEncode(all)), all);
}

TEST(MakeUniqueName, PrefixAndNanosecondsNeverRepeating) {
    std::string name = vesk::MakeUniqueName("x");
    // One letter of prefix plus 19 digits, the width of a present-day Unix time in nanoseconds.
    ASSERT_EQ(name.size(), 20u);
    EXPECT_EQ(name[0], 'x');
    EXPECT_EQ(name.find_first_not_of("0123456789", 1), std::string::npos);

    std::mutex m;
    std::set<std::string> names;
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                // The name is made before the lock is taken, so the threads really compete inside
                // MakeUniqueName.
                std::string n = vesk::MakeUniqueName("takeout_");
                std::lock_guard lock(m);
                names.insert(n);
            }
        });
    }
    // Destroying the jthreads joins them, which makes it sound to read the set without the lock. A
    // repeated name would leave fewer than 4 * 2000 entries.
    threads.clear();
    EXPECT_EQ(names.size(), 8000u);
}

}  // namespace
