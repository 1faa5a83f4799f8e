/*
 * Turns random 63-bit draws into letters, with the drawing rule kept apart from the source so that
 * it can run on fixed draws.
 */
#include "vesk/crypto/random.h"

#include <openssl/rand.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace vesk {

namespace {

constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr int letterCount = 52;
constexpr int valuesPerDraw = 10;

uint64_t secureDraw63() {
    unsigned char bytes[8];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("The secure random source failed");
    uint64_t v;
    std::memcpy(&v, bytes, sizeof v);
    // Dropping one bit leaves the 63-bit non-negative value that the drawing rule expects.
    return v >> 1;
}

}  // namespace

std::string GenerateRandomString(int length) { return RandomLetters(length, secureDraw63); }

std::string RandomLetters(int length, const std::function<uint64_t()>& draw63) {
    if (length <= 0) return "";
    std::string out(static_cast<size_t>(length), '\0');
    size_t pos = out.size();
    while (pos > 0) {
        uint64_t draw = draw63();
        for (int i = 0; i < valuesPerDraw && pos > 0; ++i, draw >>= 6) {
            const int v = static_cast<int>(draw & 63);
            // Skipping 52 to 63 keeps the letters equally likely; a remainder by 52 would favour
            // the first twelve.
            if (v < letterCount) out[--pos] = letters[v];
        }
    }
    return out;
}

}  // namespace vesk
