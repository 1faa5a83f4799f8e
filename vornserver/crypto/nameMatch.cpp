/*
 * Matches a name in two steps: compile turns the pattern into tokens through reader and member,
 * then nameMatch walks tokens and code points side by side. A malformed pattern yields no tokens
 * and ends the match before the name is looked at. On a mismatch the walk goes back to the last
 * star and lets it take one more character.
 */
#include "vornserver/crypto/nameMatch.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vesk/base/utf8.h"

namespace vorn {

namespace {

struct token {
    enum kind { literal, any, star, set } what = literal;
    char32_t c = 0;
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;

    bool takes(char32_t x) const {
        switch (what) {
            case literal: return x == c;
            case any: return x != U'/';
            case set: {
                bool in = false;
                // Both ends are included, and a single member is stored as a range from itself to
                // itself. A reversed range such as "z-a" is accepted but holds no character.
                // Unlike `any`, a set may take "/".
                for (const auto& [lo, hi] : ranges) in = in || (lo <= x && x <= hi);
                return in != negated;
            }
            case star: break;
        }
        return false;
    }
};

class reader {
public:
    explicit reader(std::string_view text) : text_(text) {}
    bool done() const { return text_.empty(); }
    char32_t peek() const { return vesk::utf8::decodeOne(text_).codePoint; }
    // An invalid byte counts as U+FFFD, as in the names it is matched against.
    char32_t next() {
        const vesk::utf8::Decoded d = vesk::utf8::decodeOne(text_);
        text_.remove_prefix(d.size);
        return d.codePoint;
    }

private:
    std::string_view text_;
};

// One member of a class: "-" and "]" must be escaped there.
std::optional<char32_t> member(reader& in) {
    if (in.done()) return std::nullopt;
    char32_t c = in.peek();
    if (c == U'-' || c == U']') return std::nullopt;
    if (c == U'\\') {
        in.next();
        if (in.done()) return std::nullopt;
    }
    return in.next();
}

std::optional<std::vector<token>> compile(std::string_view pattern) {
    std::vector<token> out;
    reader in(pattern);
    while (!in.done()) {
        const char32_t c = in.next();
        token t;
        if (c == U'*') {
            // A run of stars matches the same as one, so it is kept as a single token.
            if (!out.empty() && out.back().what == token::star) continue;
            t.what = token::star;
        } else if (c == U'?') {
            t.what = token::any;
        } else if (c == U'\\') {
            if (in.done()) return std::nullopt;
            t.c = in.next();
        } else if (c == U'[') {
            t.what = token::set;
            if (!in.done() && in.peek() == U'^') {
                in.next();
                t.negated = true;
            }
            for (;;) {
                if (in.done()) return std::nullopt;
                // "]" closes the class only after a first member. In "[]" and "[^]" it goes on to
                // member(), which refuses it, and the pattern is malformed.
                if (in.peek() == U']' && !t.ranges.empty()) {
                    in.next();
                    break;
                }
                const std::optional<char32_t> lo = member(in);
                if (!lo) return std::nullopt;
                char32_t hi = *lo;
                if (!in.done() && in.peek() == U'-') {
                    in.next();
                    const std::optional<char32_t> end = member(in);
                    if (!end) return std::nullopt;
                    hi = *end;
                }
                t.ranges.emplace_back(*lo, hi);
            }
        } else {
            t.c = c;
        }
        out.push_back(std::move(t));
    }
    return out;
}

}  // namespace

bool nameMatch(std::string_view pattern, std::string_view name) {
    const std::optional<std::vector<token>> tokens = compile(pattern);
    if (!tokens) return false;
    std::u32string text;
    vesk::utf8::forEach(name, [&](char32_t c) { text.push_back(c); });

    // Greedy with one restart point: the last star met.
    size_t t = 0, i = 0;
    std::optional<size_t> starAt;
    size_t starFrom = 0;
    while (i < text.size()) {
        if (t < tokens->size() && (*tokens)[t].what == token::star) {
            // The star starts out empty, and both positions are kept for a retry.
            starAt = t++;
            starFrom = i;
        } else if (t < tokens->size() && (*tokens)[t].takes(text[i])) {
            ++t;
            ++i;
        } else if (starAt && text[starFrom] != U'/') {
            // For "a*b" and "axb" the star first takes nothing, "b" fails on "x", and the retry
            // resumes behind the star at index 2. A "/" can't be taken over, so there the match
            // fails.
            t = *starAt + 1;
            i = ++starFrom;
        } else {
            return false;
        }
    }
    while (t < tokens->size() && (*tokens)[t].what == token::star) ++t;
    // The name is used up; a token left over would need another character.
    return t == tokens->size();
}

}  // namespace vorn
