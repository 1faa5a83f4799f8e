#pragma once
// Path hash, hex encoding and decoding, unique names.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

// 32-bit path hash stored in database keys: h = 5381, then h = h * 33 + c for
// each code point c (invalid UTF-8 bytes count as U+FFFD), wrapping.
uint32_t StringHash(std::string_view text);

// Lower-case hex digits, two per byte.
std::string HexEncode(std::string_view bytes);

// floor(len / 2) bytes from pairs of hex digits; decoding stops at the first
// character that is no hex digit, leaving the remaining bytes zero.
std::string HexDecode(std::string_view hex);

// The bytes of the leading pairs of hex digits (either case), up to the first
// pair holding another character; a lone last digit is ignored.
std::string LeadingHexBytes(std::string_view hex);

// The bytes of `hex` when it is nothing but whole pairs of hex digits (either
// case), else none.
std::optional<std::string> HexDecodeStrict(std::string_view hex);

// `prefix` followed by a Unix time in nanoseconds, strictly increasing within
// the process so that two calls never share a name.
std::string MakeUniqueName(std::string_view prefix);

}  // namespace vesk
