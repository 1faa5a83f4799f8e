/*
 * Stateless helpers that match, split, trim and shorten text; Split and LogCut return copies,
 * TrimSpace a view.
 */
#include "vesk/util/strutils.h"

#include <algorithm>

namespace vesk::strutils {

bool OneOf(std::string_view text, const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

std::vector<std::string> Split(std::string_view text, std::string_view sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t pos = text.find(sep, start);
        if (pos == std::string_view::npos) break;
        parts.emplace_back(text.substr(start, pos - start));
        // An empty `sep` would leave `start` in place and the loop would never end.
        start = pos + sep.size();
    }
    // The rest after the last separator, kept even when empty: "a," gives "a" and "".
    parts.emplace_back(text.substr(start));
    return parts;
}

std::string_view TrimSpace(std::string_view text) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    // Still points into the caller's bytes, which must outlive it.
    return text;
}

std::string LogCut(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) return std::string(text);
    // `text[cut]` stays in range because the text is longer than `maxBytes`. Two three-byte
    // characters with a limit of 4: byte 4 is a continuation, so the cut falls to 3.
    size_t cut = maxBytes;
    // Back over the continuation bytes of a character that would be split.
    for (size_t back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back) --cut;
    return std::string(text.substr(0, cut)) + "...(" + std::to_string(text.size()) + " bytes)";
}

}  // namespace vesk::strutils
