#pragma once
// The one UTF-8 decoder: every byte that does not start a valid sequence (bad
// lead byte, truncated or overlong sequence, surrogate, value past U+10FFFF)
// counts as one U+FFFD and the decoder moves on by one byte.

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
    char32_t codePoint;
    std::size_t size;  // bytes consumed, at least 1
};

// Decodes the code point at the start of `text`, which must not be empty.
Decoded decodeOne(std::string_view text);

// Calls `f(codePoint)` for each code point of `text`.
template <class F>
void forEach(std::string_view text, F&& f) {
    while (!text.empty()) {
        Decoded d = decodeOne(text);
        f(d.codePoint);
        text.remove_prefix(d.size);
    }
}

// Appends the UTF-8 form of `c` (U+FFFD for a value that is no code point).
void append(std::string& out, char32_t c);

// Whether `text` is valid UTF-8 throughout.
bool valid(std::string_view text);

// `text` with every invalid byte replaced by U+FFFD.
std::string sanitize(std::string_view text);

}  // namespace vesk::utf8
