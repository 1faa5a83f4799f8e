#pragma once
// Small text helpers.

#include <string>
#include <string_view>
#include <vector>

namespace vesk::strutils {

// True when `text` equals one of `list` exactly.
bool OneOf(std::string_view text, const std::vector<std::string>& list);

// Splits at every occurrence of `sep` (not empty); n occurrences give n + 1 parts.
std::vector<std::string> Split(std::string_view text, std::string_view sep);

// `text` without ASCII white space at both ends.
std::string_view TrimSpace(std::string_view text);

// Outside input as a log line shows it: at most `maxBytes` bytes, cut before a
// UTF-8 character that would not fit whole, then "...(<n> bytes)" with the
// whole length; a text that fits is returned as it is. One request can then
// never make a log line larger than its fixed text and these cuts.
inline constexpr size_t logCutBytes = 128;
std::string LogCut(std::string_view text, size_t maxBytes = logCutBytes);

}  // namespace vesk::strutils
