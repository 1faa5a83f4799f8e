#pragma once
// Process-wide helpers of the server: the path hash, the lower-casing the
// server compares names with, and the on-disk spelling of a path.

#include <cstdint>
#include <string>
#include <string_view>

namespace vorn {

// The path hash stored in the `hash` columns; the library's StringHash, so the
// two can never disagree.
uint32_t stringHash(std::string_view text);

// `text` lower-cased code point by code point with the simple Unicode mapping;
// an invalid UTF-8 byte becomes U+FFFD.
std::string lowerText(std::string_view text);

// `path` itself when it exists; otherwise the path whose last element is the
// first entry of the parent folder (in byte order) that equals that element
// without regard to case; `path` unchanged when nothing matches. Only the last
// element is matched loosely, the folders above it must be spelled exactly.
std::string caseSensitivePath(const std::string& path);

}  // namespace vorn
