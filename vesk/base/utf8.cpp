/*
 * Converts between UTF-8 bytes and code points. decodeOne makes every decision on what is valid;
 * valid stops at its first failure, and sanitize sends each decoded value back through append,
 * which turns failures into encoded U+FFFD.
 */
#include "vesk/base/utf8.h"

namespace vesk::utf8 {

namespace {

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

Decoded decodeOne(std::string_view text) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b0 = byte(0);
    if (b0 < 0x80) return {b0, 1};

    std::size_t size;
    char32_t min;
    char32_t c;
    // C0 and C1 could only begin overlong forms, and leads above F4 would pass U+10FFFF, so
    // neither has a branch.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        size = 2, min = 0x80, c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        size = 3, min = 0x800, c = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        size = 4, min = 0x10000, c = b0 & 0x07;
    } else {
        return {kReplacement, 1};
    }
    if (text.size() < size) return {kReplacement, 1};
    for (std::size_t i = 1; i < size; ++i) {
        if (!isContinuation(byte(i))) return {kReplacement, 1};
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        c = (c << 6) | (byte(i) & 0x3F);
    }
    // Catches overlong forms that the lead byte does not reveal: E0 80 80 decodes to 0, below the
    // 0x800 minimum.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {kReplacement, 1};
    return {c, size};
}

void append(std::string& out, char32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool valid(std::string_view text) {
    while (!text.empty()) {
        Decoded d = decodeOne(text);
        // A genuine U+FFFD in the text takes three bytes, so only size 1 marks a failure.
        if (d.codePoint == kReplacement && d.size == 1) return false;
        text.remove_prefix(d.size);
    }
    return true;
}

std::string sanitize(std::string_view text) {
    std::string out;
    // Only a first guess: an invalid byte grows to three bytes.
    out.reserve(text.size());
    forEach(text, [&](char32_t c) { append(out, c); });
    return out;
}

}  // namespace vesk::utf8
