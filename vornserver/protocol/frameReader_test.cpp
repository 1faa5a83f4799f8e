#include "vornserver/protocol/frameReader.h"

#include <gtest/gtest.h>

#include <vector>

#include "vesk/crypto/hash.h"
#include "vornserver/protocol/packet.h"

namespace vorn {
namespace {

std::string frameOf(uint32_t length, std::string_view code, char fill = 'p') {
    std::string f(4, '\0');
    f[0] = static_cast<char>(length >> 24);
    f[1] = static_cast<char>(length >> 16);
    f[2] = static_cast<char>(length >> 8);
    f[3] = static_cast<char>(length);
    f += code;
    if (f.size() < length) f.append(length - f.size(), fill);
    f.resize(length);
    return f;
}

// Hands each piece to the reader as one read; a piece larger than the reader
// takes is cut where a read would have stopped.
frameReader::state feedPieces(frameReader& r, std::string_view stream, const std::vector<size_t>& pieces) {
    frameReader::state s = r.current();
    for (size_t piece : pieces) {
        std::string_view bytes = stream.substr(0, piece);
        size_t used = 0;
        s = r.feed(bytes, used);
        stream.remove_prefix(used);
        if (s != frameReader::state::more) break;
    }
    return s;
}

TEST(FrameReader, HeadInPiecesOfOneTwoAndOneByte) {
    const std::string frame = frameOf(40, "C901", 'z');
    frameReader r;
    const std::vector<size_t> pieces = {1, 2, 1, 36};
    size_t at = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
        size_t used = 0;
        frameReader::state s = r.feed(std::string_view(frame).substr(at, pieces[i]), used);
        EXPECT_EQ(used, pieces[i]);
        at += used;
        EXPECT_EQ(s, i + 1 < pieces.size() ? frameReader::state::more : frameReader::state::frame) << i;
    }
    EXPECT_EQ(r.length(), 40u);
    EXPECT_EQ(r.takeFrame(), frame);
}

TEST(FrameReader, LengthLimit) {
    {
        const std::string frame = frameOf(maxFrameLength, "W101");
        frameReader r;
        // A read is also cut where the payload buffer ends before it grows.
        std::vector<size_t> pieces(frame.size() / frameChunkSize + 64, frameChunkSize);
        ASSERT_EQ(feedPieces(r, frame, pieces), frameReader::state::frame);
        const std::string got = r.takeFrame();
        EXPECT_EQ(got.size(), maxFrameLength);
        EXPECT_EQ(got, frame);
    }
    {
        frameReader r;
        size_t used = 0;
        EXPECT_EQ(r.feed(vesk::HexDecode("0010c8e1") + "W101", used), frameReader::state::tooLong);
        EXPECT_EQ(r.length(), 1100001u);
        EXPECT_FALSE(r.headIsGet());
        EXPECT_TRUE(r.space().empty());
    }
}

TEST(FrameReader, ForeignAndProbeHeads) {
    const std::string http = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    struct Case {
        std::string name, bytes;
        bool probe;
        std::vector<size_t> pieces;
        frameReader::state want;
        bool headIsGet;
    };
    const Case cases[] = {
        {"http on a plain server", http, false, {1000}, frameReader::state::tooLong, true},
        {"probe on a plain server", "GET NAME", false, {8}, frameReader::state::tooLong, true},
        {"http on an appliance", http, true, {2, 3, 1000}, frameReader::state::tooLong, true},
        {"probe on an appliance", "GET NAME", true, {2, 2, 2, 2}, frameReader::state::probe, true},
        {"probe cut short", "GET NA", true, {4, 2}, frameReader::state::more, true},
        {"oversized binary head", vesk::HexDecode("7fffffff"), true, {4}, frameReader::state::tooLong, false},
    };
    for (const Case& c : cases) {
        frameReader r(maxFrameLength, c.probe);
        EXPECT_EQ(feedPieces(r, c.bytes, c.pieces), c.want) << c.name;
        if (c.want == frameReader::state::tooLong) {
            EXPECT_EQ(r.headIsGet(), c.headIsGet) << c.name;
        }
        if (c.probe && c.want == frameReader::state::more) {
            EXPECT_TRUE(r.awaitingProbe()) << c.name;
        }
    }
}

TEST(FrameReader, SurplusBytesOfTheLastReadAreDropped) {
    const std::string first = frameOf(12, "C901", 'a');
    const std::string second = frameOf(10, "CHCK", 'b');

    // The end of the first frame and the start of the second in one read.
    frameReader r;
    const std::string stream = first + second;
    size_t used = 0;
    ASSERT_EQ(r.feed(stream, used), frameReader::state::frame);
    EXPECT_EQ(used, stream.size());
    EXPECT_EQ(r.takeFrame(), first);
    EXPECT_EQ(r.current(), frameReader::state::more);
    EXPECT_EQ(r.received(), 0u);

    // The same across a body read: the head read brings 6 bytes, the body read the rest and more.
    frameReader s;
    ASSERT_EQ(feedPieces(s, stream, {6, 1000}), frameReader::state::frame);
    EXPECT_EQ(s.takeFrame(), first);

    // The next frame is read from the bytes that come after.
    ASSERT_EQ(feedPieces(s, second, {10}), frameReader::state::frame);
    EXPECT_EQ(s.takeFrame(), second);
}

TEST(FrameReader, HeadReadsTakeAtMostTheChunkAndBodyReadsTheRestOfTheFrame) {
    frameReader r;
    EXPECT_EQ(r.space().size(), frameChunkSize);
    size_t used = 0;
    r.feed(std::string_view("\0\0", 2), used);
    EXPECT_EQ(r.space().size(), frameChunkSize - 2);

    // A read of more than a chunk is cut where the chunk ends; later reads
    // take the body up to the frame's end and never beyond it.
    const std::string frame = frameOf(300000, "W101");
    frameReader s;
    ASSERT_EQ(s.feed(frame + "next", used), frameReader::state::more);
    EXPECT_EQ(used, frameChunkSize);
    EXPECT_EQ(s.received(), frameChunkSize);
    size_t at = used;
    while (s.current() == frameReader::state::more) {
        EXPECT_LE(s.space().size(), frame.size() - at);
        ASSERT_GT(s.space().size(), 0u);
        s.feed(std::string_view(frame).substr(at) , used);
        at += used;
    }
    EXPECT_EQ(at, frame.size());
    EXPECT_EQ(s.current(), frameReader::state::frame);
    EXPECT_TRUE(s.takeFrame() == frame);
    EXPECT_EQ(s.space().size(), frameChunkSize);
}

// A payload buffer handed back serves the next frame: whole at once, never
// past the frame's end, and the frame's bytes are its own.
TEST(FrameReader, RecycledBufferHoldsTheNextFrame) {
    frameReader r;
    size_t used = 0;
    const std::string big = frameOf(200000, "W101", 'a');
    ASSERT_EQ(feedPieces(r, big, std::vector<size_t>(400, 1024)), frameReader::state::frame);
    auto first = r.takePacket();
    ASSERT_TRUE(first);
    const char* memory = first->data.data();
    first->reset();  // as a reply is built in it
    first->pokeInt32(1);
    r.recycle(std::move(first->data));

    const std::string next = frameOf(150000, "W101", 'b');
    ASSERT_EQ(r.feed(std::string_view(next).substr(0, frameHeadSize), used), frameReader::state::more);
    EXPECT_EQ(r.space().size(), next.size() - frameHeadSize) << "the whole rest of the frame in one read";
    EXPECT_EQ(r.space().data(), memory);
    ASSERT_EQ(feedPieces(r, std::string_view(next).substr(frameHeadSize), {next.size()}), frameReader::state::frame);
    auto second = r.takePacket();
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->payload() == std::string_view(next).substr(frameHeadSize));

    r.recycle(std::move(second->data));
    const std::string small = frameOf(20, "C901", 'c');
    ASSERT_EQ(feedPieces(r, small, {small.size()}), frameReader::state::frame);
    auto third = r.takePacket();
    ASSERT_TRUE(third);
    EXPECT_TRUE(third->payload() == std::string_view(small).substr(frameHeadSize));
}

TEST(FrameReader, ShortLengthsAreHandedOnForTheDispatcherToRefuse) {
    for (uint32_t length = 0; length < 8; ++length) {
        const std::string frame = frameOf(length, "C901");
        std::string stream = frame;
        stream.resize(4, '\0');
        stream[3] = static_cast<char>(length);
        frameReader r;
        ASSERT_EQ(feedPieces(r, stream + "C901", {stream.size() + 4}), frameReader::state::frame) << length;
        EXPECT_EQ(r.takeFrame(), (stream + "C901").substr(0, length)) << length;
    }
}

// The reader's packet is the one the frame's bytes make, whichever way the
// bytes arrived; frames with a length below the head make none.
TEST(FrameReader, PacketOfTheFrameAsTheDispatcherTakesIt) {
    struct Case {
        uint32_t length;
        std::vector<size_t> pieces;
    };
    const Case cases[] = {
        {5, {9}}, {8, {8}}, {8, {3, 5}}, {9, {6, 3}}, {40, {7, 1, 32}}, {300000, {1024, 100000}}, {maxFrameLength, {2}},
    };
    for (const Case& c : cases) {
        std::string frame = frameOf(c.length, "W101", 'w');
        if (c.length < 8) frame = frameOf(8, "W101").substr(0, 4) + "W101";
        frame[3] = static_cast<char>(c.length);
        frame[2] = static_cast<char>(c.length >> 8);
        frame[1] = static_cast<char>(c.length >> 16);
        // The given reads first, then reads of whatever the reader takes.
        std::vector<size_t> pieces = c.pieces;
        pieces.resize(pieces.size() + 64, frame.size());
        frameReader r;
        ASSERT_EQ(feedPieces(r, frame, pieces), frameReader::state::frame) << c.length;
        EXPECT_EQ(r.received(), c.length);
        auto got = r.takePacket();
        auto want = packetFromFrame(frame.substr(0, c.length));
        ASSERT_EQ(got.has_value(), want.has_value()) << c.length;
        EXPECT_EQ(r.current(), frameReader::state::more);
        EXPECT_EQ(r.received(), 0u);
        if (!want) continue;
        EXPECT_EQ(got->size, want->size);
        EXPECT_EQ(got->code, "W101");
        EXPECT_EQ(got->dataSize, want->dataSize);
        EXPECT_TRUE(got->payload() == want->payload()) << c.length;
        EXPECT_EQ(got->cp, 0u);
    }
}

// A frame whose rest the connection takes itself: the packet holds the body
// up to the cut, the bytes held beyond it are handed back, and the reader is
// ready for the next frame at once.
TEST(FrameReader, PacketBeforeTheRestOfItsFrame) {
    std::string frame = frameOf(200000, "W101");
    for (size_t i = 8; i < 1024; ++i) frame[i] = static_cast<char>('A' + i % 26);
    frameReader r;
    size_t used = 0;
    ASSERT_EQ(r.feed(frame, used), frameReader::state::more);
    ASSERT_EQ(used, frameChunkSize) << "the first read takes the chunk";
    ASSERT_TRUE(r.inBody());
    EXPECT_EQ(r.body(), std::string_view(frame).substr(8, 1016));

    std::string beyond = "stale";
    EXPECT_FALSE(r.takePacketBefore(1017, beyond)) << "beyond what arrived";
    auto p = r.takePacketBefore(60, beyond);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->code, "W101");
    EXPECT_EQ(p->size, 200000u) << "the whole frame's length";
    EXPECT_EQ(p->payload(), std::string_view(frame).substr(8, 60));
    EXPECT_EQ(beyond, frame.substr(68, 956));
    EXPECT_FALSE(r.inBody());
    EXPECT_EQ(r.received(), 0u);

    const std::string next = frameOf(12, "C901", 'n');
    ASSERT_EQ(r.feed(next, used), frameReader::state::frame);
    EXPECT_EQ(r.takePacket()->payload(), "nnnn");
}

TEST(FrameReader, PartialFrameTellsWhatArrived) {
    frameReader r;
    const std::string frame = frameOf(500, "D101");
    ASSERT_EQ(feedPieces(r, frame, {100}), frameReader::state::more);
    EXPECT_EQ(r.length(), 500u);
    EXPECT_EQ(r.received(), 100u);
    EXPECT_EQ(r.codeSoFar(), "D101");

    frameReader s;
    ASSERT_EQ(feedPieces(s, frame, {6}), frameReader::state::more);
    EXPECT_EQ(s.received(), 6u);
    EXPECT_EQ(s.codeSoFar(), std::string("D1\0\0", 4));

    // Before the length is there nothing counts as received.
    frameReader t;
    ASSERT_EQ(feedPieces(t, frame, {3}), frameReader::state::more);
    EXPECT_EQ(t.received(), 0u);
}

TEST(FrameReader, ReplyKeepsTheRequestsCode) {
    frameReader r;
    const std::string request = frameOf(14, "O101", 'q');
    size_t used = 0;
    ASSERT_EQ(r.feed(request, used), frameReader::state::frame);
    auto p = packetFromFrame(r.takeFrame());
    ASSERT_TRUE(p.has_value());
    p->reset();
    p->pokeInt16(3);
    std::string reply;
    writeFrame(*p, reply);
    EXPECT_EQ(reply, vesk::HexDecode("0000000a") + "O101" + vesk::HexDecode("0003"));

    // The reply itself reads back as a frame.
    frameReader back;
    ASSERT_EQ(back.feed(reply, used), frameReader::state::frame);
    EXPECT_EQ(back.takeFrame(), reply);
}

}  // namespace
}  // namespace vorn
