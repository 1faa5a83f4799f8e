/*
 * Holds a polynomial text hash, hex conversion in three degrees of strictness, and a generator of
 * unique names. The strict decoder is built on the leading one and judges its input by how much of
 * it was decoded. The name generator shares one atomic counter among all threads; the other
 * functions keep no state.
 */
#include "vesk/crypto/hash.h"

#include <atomic>
#include <chrono>

#include "vesk/base/clock.h"
#include "vesk/base/utf8.h"
#include "vesk/base/io.h"

namespace vesk {

uint32_t StringHash(std::string_view text) {
    uint32_t h = 5381;
    // For "a" this gives 5381 * 33 + 97 = 177670.
    utf8::forEach(text, [&](char32_t c) { h = h * 33 + static_cast<uint32_t>(c); });
    return h;
}

std::string HexEncode(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The unsigned type keeps bytes from 0x80 up from turning into negative indexes.
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

std::string HexDecode(std::string_view hex) {
    std::string out(hex.size() / 2, '\0');
    for (size_t i = 0; i < out.size(); ++i) {
        int hi = io::HexValue(hex[2 * i]);
        int lo = io::HexValue(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) break;
        out[i] = static_cast<char>(hi << 4 | lo);
    }
    return out;
}

std::string LeadingHexBytes(std::string_view hex) {
    std::string out;
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        const int hi = io::HexValue(hex[i]);
        const int lo = io::HexValue(hex[i + 1]);
        if (hi < 0 || lo < 0) break;
        out.push_back(static_cast<char>(hi << 4 | lo));
    }
    return out;
}

std::optional<std::string> HexDecodeStrict(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string out = LeadingHexBytes(hex);
    // A bad pair shows up as a short result: "41z2" yields one byte, and 2 is not 4.
    if (out.size() * 2 != hex.size()) return std::nullopt;
    return out;
}

std::string MakeUniqueName(std::string_view prefix) {
    static std::atomic<int64_t> last{0};
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            Clock::current().now().time_since_epoch())
                            .count();
    int64_t prev = last.load();
    int64_t next;
    do {
        // When the clock stands still or steps back, the last value plus one is used. A failed
        // exchange reloads prev, so next is worked out again from the value another thread stored.
        next = now > prev ? now : prev + 1;
    } while (!last.compare_exchange_weak(prev, next));
    std::string name(prefix);
    name += std::to_string(next);
    return name;
}

}  // namespace vesk
