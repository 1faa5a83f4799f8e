/*
 * Turns nlohmann::json values into text of one fixed form and reads such text back, reporting
 * refused input through Result. Encoding walks the value recursively and appends to a single
 * string; keys and texts share appendString with AppendText, which is why both produce the same
 * bytes. Decoding first measures the nesting with a plain scan, then replaces invalid UTF-8, and
 * only then runs the parser. A walk that fails leaves a half-written buffer behind, which Encode
 * drops and returns an empty string instead.
 */
#include "vesk/json/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

#include <fmt/printf.h>
#include <openssl/evp.h>

#include "vesk/base/utf8.h"

namespace vesk::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, char32_t c) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 0xF]);
}

// One code point of a text; `size` tells an invalid byte (1) from a real U+FFFD (3).
void appendChar(std::string& out, char32_t c, std::size_t size) {
    if (c == utf8::kReplacement && size == 1) {
        appendUnicodeEscape(out, c);
        return;
    }
    switch (c) {
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        case '<':
        case '>':
        case '&':
        case 0x2028:
        case 0x2029: appendUnicodeEscape(out, c); return;
        default: break;
    }
    if (c < 0x20) {
        appendUnicodeEscape(out, c);
    } else {
        utf8::append(out, c);
    }
}

// A byte that is written as itself: printable ASCII that needs no escape.
bool standsForItself(char ch) {
    const auto c = static_cast<unsigned char>(ch);
    // Must reject each ASCII character that appendChar escapes, because a run accepted here is
    // copied without passing through it. 0x7F is accepted and goes out raw.
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

void appendString(std::string& out, std::string_view text) {
    out.push_back('"');
    while (!text.empty()) {
        // Most texts are plain ASCII: runs of it go in whole, not code point by code point.
        std::size_t plain = 0;
        while (plain < text.size() && standsForItself(text[plain])) ++plain;
        out.append(text.data(), plain);
        text.remove_prefix(plain);
        if (text.empty()) break;
        // The loop ends only because each decoding step consumes at least one byte. An invalid
        // byte consumes just itself, so decoding picks up again at the very next one.
        const utf8::Decoded d = utf8::decodeOne(text);
        text.remove_prefix(d.size);
        appendChar(out, d.codePoint, d.size);
    }
    out.push_back('"');
}

// Shortest text that reads back as the same double: plain digits for
// magnitudes in [1e-6, 1e21), exponent form outside, exponent without a
// leading zero ("1e-7").
void appendFloat(std::string& out, double v) {
    // Ample, since fixed form is limited to magnitudes below 1e21; written that way, 1e300 alone
    // would take 301 digits.
    char buf[128];
    const double a = std::fabs(v);
    // Zero lies below 1e-6 and is named apart to keep it out of exponent form; -0.0 equals 0 as
    // well and comes out as "-0".
    const bool plain = a == 0 || (a >= 1e-6 && a < 1e21);
    auto res = std::to_chars(buf, buf + sizeof buf, v,
                             plain ? std::chars_format::fixed : std::chars_format::scientific);
    std::string text(buf, res.ptr);
    const std::size_t n = text.size();
    // to_chars writes at least two exponent digits, so 1e-7 arrives as "1e-07" and loses the
    // character at n - 2 = 3. Only negative exponents need this, as positive ones start at 21; in
    // "1e-300" the fourth character from the end is "-", so it is left alone.
    if (!plain && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
        text.erase(n - 2, 1);
    }
    out += text;
}

void appendBinary(std::string& out, const nlohmann::json::binary_t& bytes) {
    // Base64 makes 4 characters of each started group of 3 bytes, and EVP_EncodeBlock adds a
    // terminating zero that needs room too. Three bytes need 4 + 1 = 5.
    std::string encoded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                    bytes.data(), static_cast<int>(bytes.size()));
    // The returned length leaves out the terminating zero, so this cuts it off before it could be
    // written as an escape.
    encoded.resize(static_cast<std::size_t>(len));
    appendString(out, encoded);
}

// Tells the two kinds of refusal apart, so that Encode can word a separate error for each.
enum class Written { ok, unsupported, tooDeep };

// `depth` is the number of arrays and objects already open around `v`, 0 for the document itself.
// On anything but ok, `out` holds an unfinished text that the caller must not use.
Written appendValue(std::string& out, const nlohmann::json& v, int depth) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
        case T::null: out += "null"; return Written::ok;
        case T::boolean: out += v.get<bool>() ? "true" : "false"; return Written::ok;
        case T::number_integer: out += std::to_string(v.get<std::int64_t>()); return Written::ok;
        case T::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return Written::ok;
        case T::number_float: {
            const double d = v.get<double>();
            if (!std::isfinite(d)) return Written::unsupported;
            appendFloat(out, d);
            return Written::ok;
        }
        case T::string: appendString(out, v.get_ref<const std::string&>()); return Written::ok;
        case T::binary: appendBinary(out, v.get_binary()); return Written::ok;
        case T::array: {
            // With MaxDepth containers already open, this one would be one too many. The check
            // sits only in the container cases, so a number or text at that depth is still
            // written.
            if (depth >= MaxDepth) return Written::tooDeep;
            out.push_back('[');
            bool first = true;
            for (const auto& item : v) {
                if (!first) out.push_back(',');
                first = false;
                // The first failure stops the walk and goes up through the levels unchanged.
                if (const Written w = appendValue(out, item, depth + 1); w != Written::ok) return w;
            }
            out.push_back(']');
            return Written::ok;
        }
        case T::object: {
            if (depth >= MaxDepth) return Written::tooDeep;
            // The object's map already orders its keys by their bytes.
            out.push_back('{');
            bool first = true;
            for (const auto& [key, item] : v.items()) {
                if (!first) out.push_back(',');
                first = false;
                appendString(out, key);
                out.push_back(':');
                if (const Written w = appendValue(out, item, depth + 1); w != Written::ok) return w;
            }
            out.push_back('}');
            return Written::ok;
        }
        case T::discarded: return Written::unsupported;
    }
    return Written::unsupported;
}

// The deepest nesting of arrays and objects in a JSON text, counted without
// parsing (brackets inside texts do not count), stopping once past `limit`.
int nestingDepth(std::string_view text, int limit) {
    // Does not check that brackets match in kind or number; malformed text is left for the parser
    // to refuse.
    int depth = 0, deepest = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
            // At this point the result is limit + 1, which is enough for the caller: a run of
            // 100000 opening brackets is left after 1001 of them when the limit is 1000.
            if (deepest > limit) break;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

}  // namespace

void AppendText(std::string& out, std::string_view text) { appendString(out, text); }

Result<std::string> Encode(const nlohmann::json& value) {
    std::string out;
    switch (appendValue(out, value, 0)) {
        case Written::ok: break;
        case Written::unsupported: return {{}, fail("json: unsupported value")};
        case Written::tooDeep: return {{}, fail(fmt::sprintf("json: value nested deeper than %d", MaxDepth))};
    }
    out.push_back('\n');
    return {std::move(out), {}};
}

Result<nlohmann::json> Decode(std::string_view text) {
    // Has to come before the parser, so that an overly deep document is turned away before a value
    // is built from it.
    if (nestingDepth(text, MaxDepth) > MaxDepth) {
        return {{}, fail(fmt::sprintf("json: document nested deeper than %d", MaxDepth))};
    }
    // The replacement also applies outside texts, where U+FFFD is no valid JSON: a lone bad byte
    // still ends in a parse error.
    const std::string clean = utf8::valid(text) ? std::string(text) : utf8::sanitize(text);
    try {
        return {nlohmann::json::parse(clean), {}};
    } catch (const nlohmann::json::exception& e) {
        // The base class covers more than syntax errors: a number too large for a double, such as
        // 1e999, is reported here as well.
        return {{}, fail(e.what())};
    }
}

}  // namespace vesk::json
