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

}  // namespace vesk::strutils
