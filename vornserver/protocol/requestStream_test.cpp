#include "vornserver/protocol/requestStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vorn {
namespace {

constexpr size_t piece = 128 * 1024;

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

// The connection's bytes in reads of the given sizes in turn; nothing once
// `endAfter` bytes were given (the client stopped).
struct connection {
    std::string bytes;
    std::vector<size_t> reads;
    size_t endAfter = SIZE_MAX;
    size_t given = 0;
    size_t calls = 0;

    requestStream::reader reader() {
        return [this](std::span<char> into) -> std::optional<size_t> {
            if (given >= std::min(bytes.size(), endAfter)) return std::nullopt;
            size_t n = std::min({into.size(), reads[calls++ % reads.size()], bytes.size() - given,
                                 endAfter - given});
            std::copy_n(bytes.data() + given, n, into.data());
            given += n;
            return n;
        };
    }
};

struct handed {
    std::string data;
    std::vector<std::pair<size_t, size_t>> pieces;  // offset, length
};

// Each piece comes in order, and all but the last end where the position
// plus their end is a whole number of pieces, whatever the reads deliver.
TEST(RequestStream, PiecesInOrderEndingOnWholePieces) {
    struct Case {
        size_t size, early;
        uint64_t position;
        std::vector<size_t> reads;
    };
    const Case cases[] = {
        {1048576, 993, 0, {126976, 714752, 205855}},
        {1048576, 0, 0, {1}},
        {700000, 1016, 4097, {65536, 3, 300000}},
        {300000, 900, piece - 100, {1448}},  // the early bytes reach past the first boundary
        {70000, 70000, 0, {5}},              // all of it came with the head
        {65536, 10, 3 * piece, {100000}},
    };
    for (const Case& c : cases) {
        const std::string data = pattern(c.size);
        connection conn{data.substr(c.early) + "TAIL", c.reads};
        vesk::ScratchBuffer buffer;
        requestStream stream(conn.reader(), c.size, 4, data.substr(0, c.early), buffer);
        handed got;
        size_t used = 0;
        const vesk::Error err = stream.forEach(
            [&](std::string_view bytes, size_t at) {
                got.pieces.emplace_back(at, bytes.size());
                got.data += bytes;
                return vesk::Error();
            },
            used, c.position);
        ASSERT_FALSE(err) << err.text();
        EXPECT_TRUE(got.data == data) << c.size << " at " << c.position;
        EXPECT_EQ(used, c.size);
        EXPECT_EQ(stream.tail(), "TAIL");
        EXPECT_EQ(stream.taken(), c.size + 4);
        size_t at = 0;
        for (size_t i = 0; i < got.pieces.size(); ++i) {
            const auto [offset, length] = got.pieces[i];
            EXPECT_EQ(offset, at);
            EXPECT_LE(length, std::max(piece, c.early));
            at += length;
            if (i + 1 < got.pieces.size() && offset + length > c.early) {
                EXPECT_EQ((c.position + at) % piece, 0u) << "piece " << i << " of " << c.size;
            }
        }
        EXPECT_TRUE(stream.finish());
    }
}

// A use that fails stops the handing over but not the taking: the frame is
// read to its end and the first failure is told.
TEST(RequestStream, AFailedUseStillTakesTheWholeFrame) {
    const std::string data = pattern(500000);
    connection conn{data + "TAIL", {40000}};
    vesk::ScratchBuffer buffer;
    requestStream stream(conn.reader(), data.size(), 4, "", buffer);
    size_t used = 0, calls = 0;
    const vesk::Error err = stream.forEach(
        [&](std::string_view, size_t) { return ++calls == 2 ? vesk::fail("disk full") : vesk::Error(); }, used);
    EXPECT_EQ(err.text(), "disk full");
    EXPECT_EQ(calls, 2u);
    EXPECT_EQ(used, piece);
    EXPECT_EQ(conn.given, conn.bytes.size());
    EXPECT_EQ(stream.tail(), "TAIL");
    EXPECT_TRUE(stream.finish());
    EXPECT_FALSE(stream.failed());
}

// What a request does not take, finish() takes; the whole data can be had
// in one piece; a client that stops inside the frame fails the stream.
TEST(RequestStream, FinishCollectAndAClientThatStops) {
    const std::string data = pattern(300000);
    {
        connection conn{data.substr(100) + "TAIL", {7000}};
        vesk::ScratchBuffer buffer;
        requestStream stream(conn.reader(), data.size(), 4, data.substr(0, 100), buffer);
        EXPECT_TRUE(stream.finish());
        EXPECT_EQ(conn.given, conn.bytes.size());
        EXPECT_EQ(stream.tail(), "TAIL");
    }
    {
        connection conn{data.substr(100) + "TAIL", {7000}};
        vesk::ScratchBuffer buffer, whole;
        requestStream stream(conn.reader(), data.size(), 4, data.substr(0, 100), buffer);
        std::vector<size_t> told;
        const auto got = stream.collect(whole, [&](std::span<char> all, size_t arrived) {
            EXPECT_EQ(all.size(), data.size());
            told.push_back(arrived);
            return vesk::Error{};
        });
        ASSERT_TRUE(got.ok());
        EXPECT_TRUE(std::string_view(got.value.data(), got.value.size()) == data);
        ASSERT_FALSE(told.empty());
        EXPECT_EQ(told.front(), 100u) << "the bytes that came with the head";
        EXPECT_EQ(told.back(), data.size());
        EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));
        EXPECT_TRUE(stream.collect(whole).err) << "taken once";
        EXPECT_TRUE(stream.finish());
    }
    {
        // Work on the arrived bytes that fails still lets the whole frame be taken.
        connection conn{data.substr(100) + "TAIL", {7000}};
        vesk::ScratchBuffer buffer, whole;
        requestStream stream(conn.reader(), data.size(), 4, data.substr(0, 100), buffer);
        int calls = 0;
        const auto got = stream.collect(
            whole, [&](std::span<char>, size_t) { return ++calls == 3 ? vesk::fail("cipher") : vesk::Error{}; });
        EXPECT_EQ(got.err.text(), "cipher");
        EXPECT_EQ(calls, 3);
        EXPECT_EQ(conn.given, conn.bytes.size());
        EXPECT_TRUE(stream.finish());
        EXPECT_EQ(stream.tail(), "TAIL");
    }
    for (const size_t stop : {size_t{0}, size_t{150000}, data.size() + 2}) {
        connection conn{data + "TAIL", {9000}, stop};
        vesk::ScratchBuffer buffer;
        requestStream stream(conn.reader(), data.size(), 4, "", buffer);
        size_t used = 0;
        EXPECT_TRUE(stream.forEach([](std::string_view, size_t) { return vesk::Error(); }, used));
        EXPECT_TRUE(stream.failed()) << stop;
        EXPECT_FALSE(stream.finish());
        EXPECT_TRUE(stream.tail().empty());
    }
}

}  // namespace
}  // namespace vorn
