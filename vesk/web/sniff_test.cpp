/*
 * Checks DetectContentType from the outside, through its returned type alone. One test runs a
 * table of short contents, with at least one sample for each type the function can return and near
 * misses that must fall through to text or binary. The other pins down the edge of the sniffed
 * prefix.
 */
#include <gtest/gtest.h>

#include "vesk/web/web.h"

namespace {

// Takes the length explicitly so that zero bytes stay in the content; building a string from the
// bare literal would stop at the first one.
std::string bytes(const char* s, std::size_t n) { return std::string(s, n); }

TEST(Sniff, FollowsTheSniffingTable) {
    struct Case {
        std::string content;
        std::string type;
    };
    // In the two "ftyp" rows the size field 0x18 is 24, the length of the whole sample. The first
    // has "mp42" at offset 8 and matches; the second lists only "iso" brands, and its zero bytes
    // then make it binary. Their literals are split after \x18 because the "f" of "ftyp" would
    // otherwise be read as a further hex digit.
    const Case cases[] = {
        {"", "text/plain; charset=utf-8"},
        {"abc", "text/plain; charset=utf-8"},
        {"h\xc3\xa9llo\r\n\tworld", "text/plain; charset=utf-8"},
        {bytes("\x01\x02\x03", 3), "application/octet-stream"},
        {bytes("text with a nul\0", 16), "application/octet-stream"},
        {"text with escape \x1b[0m", "text/plain; charset=utf-8"},  // ESC (0x1B) is not binary
        {"<html><body>x</body></html>", "text/html; charset=utf-8"},
        {" \n\t<!DOCTYPE html>\n<html>", "text/html; charset=utf-8"},
        {"<HtMl>", "text/html; charset=utf-8"},
        {"<p>para</p>", "text/html; charset=utf-8"},
        {"<!-- c -->", "text/html; charset=utf-8"},
        {"<html", "text/plain; charset=utf-8"},       // no tag end after the name
        {"<htmlx>", "text/plain; charset=utf-8"},
        {"<br/>", "text/plain; charset=utf-8"},
        {"\n<?xml version=\"1.0\"?><a/>", "text/xml; charset=utf-8"},
        {"%PDF-1.7\n...", "application/pdf"},
        {" %PDF-1.7", "text/plain; charset=utf-8"},  // binary signatures do not skip white space
        {"%!PS-Adobe-3.0", "application/postscript"},
        {bytes("\xFE\xFF\x00\x41", 4), "text/plain; charset=utf-16be"},
        {bytes("\xFF\xFE\x41\x00", 4), "text/plain; charset=utf-16le"},
        {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
        {bytes("\x00\x00\x01\x00\x01\x00", 6), "image/x-icon"},
        {"BMxxxx", "image/bmp"},
        {"GIF89a....", "image/gif"},
        {"GIF87a", "image/gif"},
        {bytes("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), "image/webp"},
        {bytes("\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR", 16), "image/png"},
        {bytes("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10), "image/jpeg"},
        {bytes("FORM\x00\x00\x00\x00\x41IFF", 12), "audio/aiff"},
        {"ID3\x03", "audio/mpeg"},
        {bytes("OggS\x00\x02", 6), "application/ogg"},
        {bytes("MThd\x00\x00\x00\x06\x00\x01", 10), "audio/midi"},
        {bytes("RIFF\x00\x00\x00\x00\x41VI LIST", 16), "video/avi"},
        {bytes("RIFF\x24\x00\x00\x00WAVEfmt ", 16), "audio/wave"},
        {bytes("\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00mp42isom", 24), "video/mp4"},
        {bytes("\x00\x00\x00\x18" "ftypisom\x00\x00\x00\x00isomiso2", 24), "application/octet-stream"},
        {bytes("\x1A\x45\xDF\xA3\x9f", 5), "video/webm"},
        {bytes("\x00\x01\x00\x00\x00\x0e", 6), "font/ttf"},
        {"OTTO\x00", "font/otf"},
        {"ttcf", "font/collection"},
        {"wOFF", "font/woff"},
        {"wOF2", "font/woff2"},
        {std::string(34, '\x01') + "LP", "application/vnd.ms-fontobject"},
        {bytes("\x1F\x8B\x08\x00", 4), "application/x-gzip"},
        {bytes("PK\x03\x04\x14\x00", 6), "application/zip"},
        {bytes("Rar!\x1A\x07\x00", 7), "application/x-rar-compressed"},
        {bytes("Rar!\x1A\x07\x01\x00", 8), "application/x-rar-compressed"},
        {bytes("\x00\x61sm\x01\x00", 6), "application/wasm"},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, and the streamed content tells which row
    // failed.
    for (const Case& c : cases) EXPECT_EQ(vesk::web::DetectContentType(c.content), c.type) << c.content;
}

TEST(Sniff, LooksAtTheFirst512BytesOnly) {
    // The 0x01 sits at index 512, just past the prefix, so only letters are seen.
    EXPECT_EQ(vesk::web::DetectContentType(std::string(512, 'a') + '\x01'), "text/plain; charset=utf-8");
    // One letter fewer moves the 0x01 to index 511, the last byte looked at.
    EXPECT_EQ(vesk::web::DetectContentType(std::string(511, 'a') + '\x01'), "application/octet-stream");
    // All 512 bytes looked at are blank, so skipping white space uses up the whole prefix and the
    // empty rest counts as text.
    EXPECT_EQ(vesk::web::DetectContentType(std::string(600, ' ')), "text/plain; charset=utf-8");
}

}  // namespace
