// Content-type sniffing after the WHATWG MIME Sniffing Standard: the rules for
// an unknown type with scriptable types allowed, then images, audio and video,
// fonts and archives, and finally text versus binary.

#include <algorithm>
#include <string>
#include <string_view>

#include "vesk/web/web.h"

namespace vesk::web {

namespace {

constexpr std::size_t kSniffLen = 512;

// Vertical tab (0x0B) is not in the set: it ends the skipping, and isText counts it as binary.
bool isWhiteSpace(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }

using Bytes = std::string_view;

// A tag-opening pattern matched without case after leading white space and
// followed by a space or ">".
struct HtmlSig {
    // Letters must be upper case, because matchesHtml folds only the data, not the pattern.
    Bytes pattern;
};

// data & mask == pattern over the pattern's length.
struct MaskedSig {
    // Must be as long as `pattern`, whose length bounds the index into both. Where a mask byte is
    // 0 the pattern byte must be 0 too, or the row could never match.
    Bytes mask;
    Bytes pattern;
    bool skipWhiteSpace;
    const char* type;
};

const char* const kHtml = "text/html; charset=utf-8";

// Order does not matter here: every row gives the same type, and the required end byte keeps "<B"
// from matching "<BODY>".
constexpr HtmlSig kHtmlSigs[] = {
    {"<!DOCTYPE HTML"}, {"<HTML"},  {"<HEAD"}, {"<SCRIPT"}, {"<IFRAME"}, {"<H1"},   {"<DIV"}, {"<FONT"}, {"<TABLE"},
    {"<A"},             {"<STYLE"}, {"<TITLE"}, {"<B"},     {"<BODY"},   {"<BR"},   {"<P"},   {"<!--"},
};

using namespace std::string_view_literals;

// The sv suffix keeps the zero bytes inside the literals, where a plain C string would end at the
// first. The "A" after a \x00 is written \x41, since a hex escape would otherwise swallow it as
// another digit. The byte order mark rows are padded with masked-out bytes, so they need four
// bytes of content: a lone FE FF matches none of them and ends up as UTF-8 text.
const MaskedSig kBeforeMp4[] = {
    {"\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, true, "text/xml; charset=utf-8"},
    {"\xFF\xFF\xFF\xFF\xFF"sv, "%PDF-"sv, false, "application/pdf"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "%!PS-Adobe-"sv, false, "application/postscript"},
    {"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"},
    {"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, false, "text/plain; charset=utf-16le"},
    {"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, false, "text/plain; charset=utf-8"},
    {"\xFF\xFF\xFF\xFF"sv, "\x00\x00\x01\x00"sv, false, "image/x-icon"},
    {"\xFF\xFF\xFF\xFF"sv, "\x00\x00\x02\x00"sv, false, "image/x-icon"},
    {"\xFF\xFF"sv, "BM"sv, false, "image/bmp"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF"sv, "GIF87a"sv, false, "image/gif"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF"sv, "GIF89a"sv, false, "image/gif"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv, false,
     "image/webp"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "\x89PNG\x0D\x0A\x1A\x0A"sv, false, "image/png"},
    {"\xFF\xFF\xFF"sv, "\xFF\xD8\xFF"sv, false, "image/jpeg"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00\x41IFF"sv, false, "audio/aiff"},
    {"\xFF\xFF\xFF"sv, "ID3"sv, false, "audio/mpeg"},
    {"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, false, "application/ogg"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, false, "audio/midi"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00\x41VI "sv, false, "video/avi"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, false, "audio/wave"},
};

// Tried only after matchesMp4 has failed. The "LP" row ignores its first 34 bytes, so placed
// earlier it could claim an MP4 file that happens to hold "LP" at offset 34.
const MaskedSig kAfterMp4[] = {
    {"\xFF\xFF\xFF\xFF"sv, "\x1A\x45\xDF\xA3"sv, false, "video/webm"},
    // 34 bytes of anything, then "LP"
    {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00LP"sv,
     false, "application/vnd.ms-fontobject"},
    {"\xFF\xFF\xFF\xFF"sv, "\x00\x01\x00\x00"sv, false, "font/ttf"},
    {"\xFF\xFF\xFF\xFF"sv, "OTTO"sv, false, "font/otf"},
    {"\xFF\xFF\xFF\xFF"sv, "ttcf"sv, false, "font/collection"},
    {"\xFF\xFF\xFF\xFF"sv, "wOFF"sv, false, "font/woff"},
    {"\xFF\xFF\xFF\xFF"sv, "wOF2"sv, false, "font/woff2"},
    {"\xFF\xFF\xFF"sv, "\x1F\x8B\x08"sv, false, "application/x-gzip"},
    {"\xFF\xFF\xFF\xFF"sv, "PK\x03\x04"sv, false, "application/zip"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "Rar!\x1A\x07\x00"sv, false, "application/x-rar-compressed"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "Rar!\x1A\x07\x01\x00"sv, false, "application/x-rar-compressed"},
    {"\xFF\xFF\xFF\xFF"sv, "\x00\x61\x73\x6D"sv, false, "application/wasm"},
};

bool matchesHtml(Bytes data, std::size_t firstNonWS, Bytes pattern) {
    data.remove_prefix(firstNonWS);
    // One byte more than the pattern, for the end byte read below: "<html" alone has 5 bytes where
    // 6 are needed, so it is no match.
    if (data.size() < pattern.size() + 1) return false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        unsigned char b = static_cast<unsigned char>(data[i]);
        const unsigned char p = static_cast<unsigned char>(pattern[i]);
        // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). It is done only where the pattern
        // has a letter; "<", "!", digits and the space in "<!DOCTYPE HTML" must match exactly.
        if (p >= 'A' && p <= 'Z') b &= 0xDF;
        if (b != p) return false;
    }
    const char end = data[pattern.size()];
    return end == ' ' || end == '>';
}

// Compares from the first byte, or from the first non-blank one if the row asks for it. Content
// shorter than the pattern never matches, even if the missing bytes are masked out.
bool matchesMasked(Bytes data, std::size_t firstNonWS, const MaskedSig& sig) {
    if (sig.skipWhiteSpace) data.remove_prefix(firstNonWS);
    if (data.size() < sig.pattern.size()) return false;
    for (std::size_t i = 0; i < sig.pattern.size(); ++i) {
        if ((data[i] & sig.mask[i]) != sig.pattern[i]) return false;
    }
    return true;
}

// The caller must supply at least four bytes. The cast stops a byte of 0x80 or more from being
// sign-extended over the higher bits: 00 00 00 18 gives 24.
std::uint32_t bigEndian32(Bytes data) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(data[i]);
    return v;
}

// An ISO media file whose "ftyp" box names an "mp4" brand.
bool matchesMp4(Bytes data) {
    if (data.size() < 12) return false;
    const std::size_t boxSize = bigEndian32(data);
    // The whole box must lie within the sniffed bytes, so one larger than 512 is not recognised.
    // This check also keeps the loop's reads in range, as each step has four bytes left before
    // boxSize.
    if (data.size() < boxSize || boxSize % 4 != 0) return false;
    if (data.substr(4, 4) != "ftyp") return false;
    // Brands are four bytes each, the major one at 8 and the compatible ones from 16 on. Comparing
    // three bytes accepts "mp41" and "mp42" alike. A box size of 8 or less leaves nothing to look
    // at, so the answer is false.
    for (std::size_t at = 8; at < boxSize; at += 4) {
        if (at == 12) continue;  // the major brand's version
        if (data.substr(at, 3) == "mp4") return true;
    }
    return false;
}

// No byte that marks binary content.
bool isText(Bytes data) {
    // Tab, line feed, form feed, carriage return and escape (0x1B) are the control bytes below
    // 0x20 that pass. Bytes from 0x80 up pass too, without a check that they form valid UTF-8.
    return std::none_of(data.begin(), data.end(), [](char ch) {
        const unsigned char b = static_cast<unsigned char>(ch);
        return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
    });
}

}  // namespace

// The first match wins, so the order of the tables is part of the result; the text check comes
// last because many signatures, such as "%PDF-", are themselves plain text.
std::string DetectContentType(std::string_view content) {
    const Bytes data = content.substr(0, std::min(content.size(), kSniffLen));
    std::size_t firstNonWS = 0;
    while (firstNonWS < data.size() && isWhiteSpace(static_cast<unsigned char>(data[firstNonWS]))) ++firstNonWS;

    for (const HtmlSig& sig : kHtmlSigs) {
        if (matchesHtml(data, firstNonWS, sig.pattern)) return kHtml;
    }
    for (const MaskedSig& sig : kBeforeMp4) {
        if (matchesMasked(data, firstNonWS, sig)) return sig.type;
    }
    if (matchesMp4(data)) return "video/mp4";
    for (const MaskedSig& sig : kAfterMp4) {
        if (matchesMasked(data, firstNonWS, sig)) return sig.type;
    }
    // Empty or all-blank content leaves nothing to test here, and none_of over nothing is true, so
    // it counts as text.
    if (isText(data.substr(firstNonWS))) return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

}  // namespace vesk::web
