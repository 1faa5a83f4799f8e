#include "vornserver/protocol/packet.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "testing/tempdir.h"
#include "vesk/base/fd.h"
#include "vesk/base/pipe.h"
#include "vesk/crypto/aes.h"
#include "vesk/crypto/hash.h"

namespace vorn {
namespace {

packet withPayload(std::string_view hex) {
    packet p;
    p.code = "T001";
    p.pokeBytes(vesk::HexDecode(hex));
    return p;
}

std::string payloadHex(const packet& p) { return vesk::HexEncode(std::string_view(p.data).substr(0, p.dataSize)); }

TEST(Packet, Int64TravelsLowHalfFirst) {
    packet p;
    p.pokeInt64(uint64_t{1} << 32 | 2);
    EXPECT_EQ(payloadHex(p), "0000000200000001");
    EXPECT_EQ(p.peekInt64(), uint64_t{1} << 32 | 2);
    EXPECT_EQ(p.cp, 8u);
    EXPECT_EQ(p.remaining(), 0u);
}

TEST(Packet, ShortReadsGiveZeroAndKeepTheCursor) {
    struct Case {
        std::string hex;
        int width;
        uint64_t want;
        uint32_t cpAfter;
    };
    const Case cases[] = {
        {"00000005", 64, 5, 4},           // only the low half is there
        {"000005", 64, 0, 0},             // 3 bytes: nothing read
        {"00000005000001", 64, 5, 4},     // high half one byte short
        {"", 64, 0, 0},
        {"ffff", 16, 0xffff, 2},
        {"ff", 16, 0, 0},
        {"01020304", 32, 0x01020304, 4},
        {"010203", 32, 0, 0},
    };
    for (const Case& c : cases) {
        packet p = withPayload(c.hex);
        uint64_t got = c.width == 16 ? p.peekInt16() : c.width == 32 ? p.peekInt32() : p.peekInt64();
        EXPECT_EQ(got, c.want) << c.hex << " as " << c.width;
        EXPECT_EQ(p.cp, c.cpAfter) << c.hex << " as " << c.width;
    }
}

TEST(Packet, ReadsStopAtDataSizeEvenWhenTheBufferHoldsMore) {
    packet p = withPayload("0000000100000002");
    p.dataSize = 6;  // the last two bytes are no longer payload
    EXPECT_EQ(p.peekInt32(), 1u);
    EXPECT_EQ(p.peekInt32(), 0u);
    EXPECT_EQ(p.cp, 4u);
    EXPECT_FALSE(p.peekBytes(3).has_value());
    EXPECT_EQ(p.peekBytes(2).value(), std::string("\0\0", 2));

    // A record whose dataSize promises more than the buffer holds reads only what is there.
    packet q = withPayload("0102");
    q.dataSize = 100;
    EXPECT_EQ(q.remaining(), 2u);
    EXPECT_EQ(q.peekInt32(), 0u);

    // An append after such a record starts at dataSize, dropping stale bytes.
    packet r = withPayload("01020304");
    r.dataSize = 2;
    r.pokeInt16(0xaabb);
    EXPECT_EQ(payloadHex(r), "0102aabb");
}

TEST(Packet, CipherPadsToWholeBlocksAndSetsTheSize) {
    const std::string key = "0123456789abcdef";
    struct Case {
        size_t len;
        bool encrypting;
        uint32_t want;
    };
    const Case cases[] = {{0, true, 0}, {1, true, 16}, {16, true, 16}, {17, true, 32}, {20, false, 32}};
    for (const Case& c : cases) {
        packet p;
        p.pokeBytes(std::string(c.len, 'x'));
        const vesk::Error err = c.encrypting ? p.encryptData(key) : p.decryptData(key);
        ASSERT_FALSE(err) << err.text();
        EXPECT_EQ(p.dataSize, c.want) << c.len;
        EXPECT_EQ(p.size, c.want + 8) << c.len;
    }
}

TEST(Packet, CipherIsAes128EcbWithoutChainingAndRoundTrips) {
    // FIPS-197 appendix C.1; two equal blocks give two equal cipher blocks.
    const std::string key = vesk::HexDecode("000102030405060708090a0b0c0d0e0f");
    packet p = withPayload("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
    ASSERT_FALSE(p.encryptData(key));
    EXPECT_EQ(payloadHex(p), "69c4e0d86a7b0430d8cdb78070b4c55a69c4e0d86a7b0430d8cdb78070b4c55a");

    packet q = withPayload("6162");
    ASSERT_FALSE(q.encryptData(key));
    ASSERT_FALSE(q.decryptData(key));
    EXPECT_EQ(payloadHex(q), "6162" + std::string(28, '0'));  // the zero padding stays

    // A cipher keyed once serves packet after packet alike.
    auto aes = vesk::AesEcb::Make(key);
    ASSERT_TRUE(aes.has_value());
    for (int i = 0; i < 2; ++i) {
        packet r = withPayload("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
        ASSERT_FALSE(r.encryptData(*aes));
        EXPECT_EQ(payloadHex(r), "69c4e0d86a7b0430d8cdb78070b4c55a69c4e0d86a7b0430d8cdb78070b4c55a");
        packet t = withPayload("616263");
        ASSERT_FALSE(t.encryptData(*aes));
        ASSERT_FALSE(t.decryptData(*aes));
        EXPECT_EQ(payloadHex(t), "616263" + std::string(26, '0'));
        EXPECT_EQ(t.size, 24u);
    }
}

TEST(Packet, UnusableKeys) {
    // Replying under a key AES refuses is an error and leaves the payload alone.
    packet p = withPayload("616263");
    const vesk::Error err = p.encryptData("short key");
    EXPECT_TRUE(err);
    EXPECT_EQ(payloadHex(p), "616263");

    // A request of a client that never exchanged a key is refused naming the
    // code and nothing of the payload, whatever key the client used.
    for (const std::string key : {"", "0123456789"}) {
        packet q = withPayload("7365637265742d70617373776f7264");  // "secret-password"
        q.code = "L100";
        const vesk::Error refused = q.decryptData(key);
        ASSERT_TRUE(refused) << key.size();
        EXPECT_EQ(refused.text(), "The client requests 'L100' that encrypted by ancient security key");
        EXPECT_EQ(payloadHex(q), "7365637265742d70617373776f7264");
    }
}

TEST(Packet, FromFrameAndReplyKeepTheCode) {
    EXPECT_FALSE(packetFromFrame(std::string("\0\0\0\x08O10", 7)).has_value());
    EXPECT_FALSE(packetFromFrame(std::string("\0\0\0\x07O101", 8)).has_value());

    auto p = packetFromFrame(vesk::HexDecode("0000000b") + "O101" + "abc");
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->size, 11u);
    EXPECT_EQ(p->code, "O101");
    EXPECT_EQ(p->dataSize, 3u);
    EXPECT_EQ(p->cp, 0u);
    EXPECT_EQ(payloadHex(*p), "616263");

    p->reset();
    p->pokeInt16(1);
    p->pokeInt32(2);
    std::string out = "kept";
    writeFrame(*p, out);
    EXPECT_EQ(out, "kept" + vesk::HexDecode("0000000e") + "O101" + vesk::HexDecode("000100000002"));
    EXPECT_EQ(p->size, 14u);

    packet empty;
    empty.code = "C901";
    std::string head;
    writeFrame(empty, head);
    EXPECT_EQ(head, vesk::HexDecode("00000008") + "C901");
}

// Spliced bytes travel where a copy would have put them, in every way a
// reply leaves: the frame, its head's length, and the cipher.
TEST(Packet, SplicedBytesStandWhereACopyWouldStand) {
    const std::string big(70000, 'x');
    const std::string other = "yz";
    const auto build = [&](bool splice) {
        packet p;
        p.code = "R101";
        p.data = std::string(40, 'q');  // a request's bytes, no longer payload once the reply starts
        p.reset();
        p.pokeInt16(7);
        p.pokeInt32(static_cast<uint32_t>(big.size()));
        splice ? p.pokeSpliced(big) : p.pokeBytes(big);
        p.pokeInt32(3);
        splice ? p.pokeSpliced(other) : p.pokeBytes(other);  // a second range is copied
        p.pokeInt16(9);
        return p;
    };
    packet copied = build(false);
    packet spliced = build(true);
    EXPECT_EQ(spliced.spliced.data(), big.data()) << "not copied";
    EXPECT_EQ(spliced.payloadSize(), copied.payloadSize());
    std::string a, b;
    writeFrame(copied, a);
    writeFrame(spliced, b);
    EXPECT_EQ(a, b);
    EXPECT_EQ(spliced.size, copied.size);
    const auto head = frameHead(spliced);
    EXPECT_EQ(std::string(head.data(), 4), a.substr(0, 4));

    const std::string key(16, 'k');
    ASSERT_FALSE(copied.encryptData(key));
    ASSERT_FALSE(spliced.encryptData(key));
    EXPECT_TRUE(spliced.spliced.empty()) << "joined before the cipher";
    EXPECT_EQ(payloadHex(spliced), payloadHex(copied));

    spliced.reset();
    EXPECT_TRUE(spliced.spliced.empty());
    EXPECT_EQ(spliced.payloadSize(), 0u);
}

// Piped bytes count in the head's length where a copy would stand, and come
// out of the pipe into their place for a frame built in memory and for the
// cipher.
TEST(Packet, PipedBytesStandWhereACopyWouldStand) {
    vtest::TempDir dir;
    const std::string big(70000, 'x');
    vtest::writeFile(dir / "data", big);
    vesk::UniqueFd file(::open((dir / "data").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file);
    auto pipe = vesk::io::SplicePipe::Open(size_t{1} << 20);
    ASSERT_TRUE(pipe);

    const auto build = [&](bool piped) {
        packet p;
        p.code = "R101";
        p.pokeInt16(7);
        p.pokeInt32(static_cast<uint32_t>(big.size()));
        if (piped) {
            EXPECT_EQ(pipe->FillFromFile(file.get(), 0, big.size()).value, big.size());
            p.pokePiped(*pipe, static_cast<uint32_t>(big.size()));
        } else {
            p.pokeBytes(big);
        }
        p.pokeInt32(3);
        return p;
    };
    packet copied = build(false);
    packet piped = build(true);
    EXPECT_EQ(piped.payloadSize(), copied.payloadSize());
    EXPECT_EQ(piped.pipedAt, 6u);
    const auto head = frameHead(piped);
    std::string a, b;
    writeFrame(copied, a);
    EXPECT_EQ(std::string(head.data(), head.size()), a.substr(0, 8));
    writeFrame(piped, b);
    EXPECT_EQ(a, b);
    EXPECT_EQ(pipe->held(), 0u) << "taken out of the pipe";

    packet sealed = build(true);
    const std::string key(16, 'k');
    ASSERT_FALSE(copied.encryptData(key));
    ASSERT_FALSE(sealed.encryptData(key));
    EXPECT_EQ(sealed.pipedSize, 0u) << "joined before the cipher";
    EXPECT_EQ(payloadHex(sealed), payloadHex(copied));
    EXPECT_EQ(pipe->held(), 0u);
}

}  // namespace
}  // namespace vorn
