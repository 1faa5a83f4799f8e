#pragma once
// The one writer of JSON that leaves the process (web answers, headquarters
// requests, push messages). Peers compare and embed what we send, so the form
// is fixed: object keys in ascending byte order, `<` `>` `&` and U+2028/U+2029
// written as \u escapes (the text may end up inside HTML or a script), invalid
// UTF-8 written as \ufffd, and one newline after the document.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vesk/base/error.h"

namespace vesk::json {

// Arrays and objects nest at most this deep, in both directions: a deeper
// document is refused instead of taking the process's stack.
inline constexpr int MaxDepth = 1000;

// The document and its trailing newline. Fails (writing nothing) on a value
// that JSON cannot hold: NaN, an infinity or a discarded value, or arrays and
// objects nested deeper than MaxDepth.
Result<std::string> Encode(const nlohmann::json& value);

// Appends `text` as a JSON text (quotes included), escaped exactly as Encode
// writes it: for writers that put a large answer together in one buffer
// instead of building the document first, and must send the same bytes.
void AppendText(std::string& out, std::string_view text);

// Reads one JSON document (white space around it allowed). Invalid UTF-8
// inside texts reads as U+FFFD, one per bad byte, instead of failing. Arrays
// and objects nested deeper than MaxDepth fail.
Result<nlohmann::json> Decode(std::string_view text);

}  // namespace vesk::json
