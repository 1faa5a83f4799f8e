/*
 * Checks the wire client's encoding, decoding and enciphering without a server or a socket.
 * Written values are compared with byte strings spelled out by hand, then read back through
 * WireReader, so an error made alike in writer and reader still shows. The cipher is held against
 * a known AES result before its padding and block handling are tested.
 */
#include "testing/wireClient.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace vtest {
namespace {

// Takes numbers so that zero bytes and values above 127 can be listed; a string literal would end
// at its first zero.
std::string bytes(std::initializer_list<int> b) {
    std::string out;
    for (int c : b) out.push_back(static_cast<char>(c));
    return out;
}

TEST(WireClient, WritesEachKindAsTheProtocolLaysItOut) {
    struct Case {
        const char* name;
        WireWriter w;
        std::string expected;
    };
    const Case cases[] = {
        {"text", WireWriter().text("abc"), bytes({0, 3, 'a', 'b', 'c'})},
        {"empty text", WireWriter().text(""), bytes({0, 0})},
        {"true", WireWriter().boolean(true), bytes({0, 1, '1'})},
        {"false", WireWriter().boolean(false), bytes({0, 1, '0'})},
        {"16-bit", WireWriter().int16(-1), bytes({0xff, 0xff})},
        {"32-bit", WireWriter().int32(0x01020304), bytes({1, 2, 3, 4})},
        {"64-bit, low half first", WireWriter().int64((int64_t{1} << 32) | 2), bytes({0, 0, 0, 2, 0, 0, 0, 1})},
        {"byte list", WireWriter().bytes(std::string("a\0", 2)), bytes({0, 0, 0, 2, 'a', 0})},
        {"empty byte list", WireWriter().bytes(""), bytes({0, 0, 0, 0})},
    };
    for (const Case& c : cases) EXPECT_EQ(c.w.data(), c.expected) << c.name;
    // 65535 is the largest 16-bit length, so 65536 is the first size refused.
    EXPECT_THROW(WireWriter().text(std::string(65536, 'x')), std::runtime_error);
    EXPECT_EQ(wireFrame("C901", "xy"), bytes({0, 0, 0, 10, 'C', '9', '0', '1', 'x', 'y'}));
}

TEST(WireClient, ReadsBackWhatItWritesAndRefusesShortValues) {
    WireWriter w;
    // The values are negative to show that the sign survives the unsigned bytes. The last int32 is
    // read back as a count, which has the same layout.
    w.text("t").boolean(true).int16(-2).int32(-3).int64(-4).bytes("b").int32(2);
    WireReader r(w.data());
    EXPECT_EQ(r.text(), "t");
    EXPECT_TRUE(r.boolean());
    EXPECT_EQ(r.int16(), -2);
    EXPECT_EQ(r.int32(), -3);
    EXPECT_EQ(r.int64(), -4);
    EXPECT_EQ(r.bytes(), "b");
    EXPECT_EQ(r.count(), 2u);
    EXPECT_TRUE(r.atEnd());
    // Nothing is left, so even the two length bytes are not there.
    EXPECT_THROW(r.text(), std::runtime_error);
    // The length announces 5 bytes and one follows.
    EXPECT_THROW(WireReader(bytes({0, 5, 'a'})).text(), std::runtime_error);
}

TEST(WireClient, EnciphersInWholeZeroPaddedBlocks) {
    // The AES-128 example of its standard.
    const std::string standardKey = bytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
    const std::string plain = bytes({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc,
                                     0xdd, 0xee, 0xff});
    // A fixed expected result catches an error that enciphering and deciphering would share and a
    // round trip would hide.
    EXPECT_EQ(wireEncipher(standardKey, plain), bytes({0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30, 0xd8, 0xcd,
                                                      0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a}));
    const std::string key = "abcdefghijklmnop";
    EXPECT_EQ(wireEncipher(key, "").size(), 0u);
    EXPECT_EQ(wireEncipher(key, "x").size(), 16u);
    EXPECT_EQ(wireEncipher(key, std::string(17, 'x')).size(), 32u);
    // ECB: equal blocks encipher alike.
    const std::string two = wireEncipher(key, std::string(32, 'q'));
    EXPECT_EQ(two.substr(0, 16), two.substr(16));
    // Deciphering does not strip the padding: 5 bytes of text come back with 11 zeros, one whole
    // block.
    EXPECT_EQ(wireDecipher(key, wireEncipher(key, "hello")), std::string("hello") + std::string(11, '\0'));
    EXPECT_THROW(wireEncipher("short", "x"), std::runtime_error);
}

}  // namespace
}  // namespace vtest
