/*
 * Tests the letter-drawing rule on hand-made draws, where both the text and the number of draws
 * used are known, and then the real source by its general properties. drawOf packs 6-bit values
 * into a draw and drawsFrom serves such draws in order while counting the calls.
 */
#include "vesk/crypto/random.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

// A draw made of the given 6-bit values, lowest bits first.
uint64_t drawOf(const std::vector<int>& values) {
    uint64_t draw = 0;
    // Packing runs from the last value back, so the first ends up lowest: {1, 52} becomes 52 * 64
    // + 1 = 3329.
    for (size_t i = values.size(); i-- > 0;) draw = draw << 6 | static_cast<uint64_t>(values[i]);
    return draw;
}

std::function<uint64_t()> drawsFrom(std::vector<uint64_t> draws, int& calls) {
    // A draw beyond the supplied ones makes at() throw, which fails the test.
    return [draws = std::move(draws), &calls]() mutable { return draws.at(static_cast<size_t>(calls++)); };
}

TEST(RandomLetters, FillsFromTheEndAndSkipsHighValues) {
    struct Case {
        int length;
        std::vector<uint64_t> draws;
        std::string want;
        int callsWanted;
    };
    // In the "Azb" case 1 puts 'b' last, 52 is skipped, 25 puts 'z' before it and 26 puts 'A' in
    // front; 63 and 51 go unused.
    const Case cases[] = {
        {0, {}, "", 0},
        {3, {drawOf({1, 52, 25, 26, 63, 51})}, "Azb", 1},
        {4, {drawOf({0, 25, 26, 51})}, "ZAza", 1},
        // Ten skipped values use up a whole draw; the next draw fills.
        {2, {drawOf({63, 63, 63, 63, 63, 63, 63, 63, 63, 63}), drawOf({2, 3})}, "dc", 2},
        // Only ten values come from one draw; bits 60 to 62 are never used.
        {11, {drawOf({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}), drawOf({1})}, "baaaaaaaaaa", 2},
    };
    for (const Case& c : cases) {
        int calls = 0;
        EXPECT_EQ(vesk::RandomLetters(c.length, drawsFrom(c.draws, calls)), c.want) << c.length;
        EXPECT_EQ(calls, c.callsWanted) << c.length;
    }
}

TEST(GenerateRandomString, LettersOnlyFromTheSecureSource) {
    EXPECT_EQ(vesk::GenerateRandomString(0), "");
    EXPECT_EQ(vesk::GenerateRandomString(-3), "");
    const std::string key = vesk::GenerateRandomString(16);
    EXPECT_EQ(key.size(), 16u);
    EXPECT_NE(key, vesk::GenerateRandomString(16));

    const std::string many = vesk::GenerateRandomString(20000);
    ASSERT_EQ(many.size(), 20000u);
    std::set<char> seen;
    for (char c : many) {
        ASSERT_TRUE((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) << int(c);
        seen.insert(c);
    }
    // With 20000 letters, the chance that one of the 52 is absent is negligible.
    EXPECT_EQ(seen.size(), 52u);
}

}  // namespace
