// The standard static-file answer, streamed from an open descriptor.

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "vesk/web/web.h"

namespace vesk::web {

namespace {

// An HTTP date in any of the three forms a client may send; none when it is none of them.
std::optional<std::time_t> parseHTTPDate(const std::string& text) {
    // The forms are tried in turn and the first that fits the whole text wins; the order does not
    // change the result, since each begins its date differently.
    for (const char* form : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
        std::tm tm{};
        const char* end = ::strptime(text.c_str(), form, &tm);
        // Text left over after the date fails the form, so "... GMT; x" is no date. timegm reads
        // the fields as UTC; mktime would shift them by the host's time zone.
        if (end && *end == '\0') return ::timegm(&tm);
    }
    return std::nullopt;
}

std::string httpDate(std::time_t t) {
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(buf, n);
}

// A stretch of the file. parseRanges only makes ones that lie inside the file and hold at least
// one byte, which contentRange relies on.
struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
};

bool readNumber(std::string_view digits, std::uint64_t& out) {
    // Nineteen digits are at most 9999999999999999999, which fits in 64 bits, so the loop below
    // cannot overflow. Signs and inner blanks fail as non-digits.
    if (digits.empty() || digits.size() > 19) return false;
    out = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        out = out * 10 + static_cast<unsigned>(c - '0');
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The ranges of a "bytes=" header that a file of `size` bytes can serve, in
// the order asked; none on a malformed header or when none can be served.
std::optional<std::vector<ByteRange>> parseRanges(std::string_view header, std::uint64_t size) {
    constexpr std::string_view unit = "bytes=";
    if (!header.starts_with(unit)) return std::nullopt;
    header.remove_prefix(unit.size());
    std::vector<ByteRange> ranges;
    while (true) {
        // Without a further comma, npos makes substr take all that is left, and the loop ends
        // after that item. Empty items, as in "0-1,,5-6", are skipped.
        const std::size_t comma = header.find(',');
        const std::string_view item = trim(header.substr(0, comma));
        if (!item.empty()) {
            const std::size_t dash = item.find('-');
            if (dash == std::string_view::npos) return std::nullopt;
            const std::string_view first = trim(item.substr(0, dash)), last = trim(item.substr(dash + 1));
            std::uint64_t a = 0, b = 0;
            if (first.empty()) {
                // The last `b` bytes.
                if (!readNumber(last, b)) return std::nullopt;
                // "-0", or any suffix of an empty file, is well formed but yields no range, so it
                // is passed over without failing the header.
                if (b > 0 && size > 0) {
                    // With a size of 1000, "-300" gives start 700 and length 300; "-5000" is cut
                    // to the whole file, which also keeps size - b from wrapping.
                    b = std::min(b, size);
                    ranges.push_back({size - b, b});
                }
            } else {
                if (!readNumber(first, a)) return std::nullopt;
                if (!last.empty()) {
                    if (!readNumber(last, b) || b < a) return std::nullopt;
                }
                // A start at or past the end is skipped, not an error. Passing this test also
                // means size is at least 1, so size - 1 below cannot wrap.
                if (a < size) {
                    // The end is inclusive: of 1000 bytes, "900-" and "900-5000" both end at 999
                    // and give length 100.
                    const std::uint64_t end = last.empty() ? size - 1 : std::min(b, size - 1);
                    ranges.push_back({a, end - a + 1});
                }
            }
        }
        if (comma == std::string_view::npos) break;
        header.remove_prefix(comma + 1);
    }
    return ranges;
}

// The header names the last byte, not the one after it: start 900, length 100 of 1000 gives "bytes
// 900-999/1000". A length of 0 would put the end before the start.
std::string contentRange(const ByteRange& r, std::uint64_t size) {
    return fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size);
}

// Guesses the type from at most the first 512 bytes. pread leaves the descriptor's offset alone; a
// short read is continued, and an error or early end settles for what has come.
std::string sniff(int fd, std::uint64_t size) {
    char head[512];
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, sizeof head));
    std::size_t got = 0;
    while (got < want) {
        const ssize_t n = ::pread(fd, head + got, want - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    return DetectContentType(std::string_view(head, got));
}

// Thirty random hex digits, 120 bits, make it practically impossible for the separator to turn up
// inside the file's own bytes.
std::string boundary() {
    std::random_device rd;
    std::uniform_int_distribution<unsigned> digit(0, 15);
    std::string b;
    for (int i = 0; i < 30; ++i) b.push_back("0123456789abcdef"[digit(rd)]);
    return b;
}

}  // namespace

// Settles the date conditions first, then the type, then the ranges, because a 412 or 304 needs
// neither a look into the file nor a body. A `modified` of 0 or less counts as unknown: no
// Last-Modified goes out and no date condition applies.
bool ServeContent(Param& param, std::shared_ptr<UniqueFd> file, std::uint64_t size, std::time_t modified) {
    Writer& w = param.Writer;
    const Request& r = param.Request;
    const bool readMethod = r.Method == "GET" || r.Method == "HEAD";
    if (modified > 0) w.SetHeader("Last-Modified", httpDate(modified));

    // Dates compare in whole seconds, as HTTP dates carry them.
    if (const std::string ius = r.Header("If-Unmodified-Since"); !ius.empty() && modified > 0) {
        // A date that does not parse is ignored, as if the header were absent.
        if (auto t = parseHTTPDate(ius); t && modified > *t) {
            w.WriteHeader(412);
            return true;
        }
    }
    if (const std::string ims = r.Header("If-Modified-Since"); readMethod && !ims.empty() && modified > 0) {
        if (auto t = parseHTTPDate(ims); t && modified <= *t) {
            w.WriteHeader(304);
            return true;
        }
    }

    // A type the caller has set wins; the file is read only when there is none.
    std::string type = w.Header("Content-Type");
    if (type.empty()) {
        type = sniff(file->get(), size);
        w.SetHeader("Content-Type", type);
    }
    w.SetHeader("Accept-Ranges", "bytes");

    std::string rangeHeader = readMethod ? r.Header("Range") : "";
    if (const std::string ifRange = r.Header("If-Range"); !rangeHeader.empty() && !ifRange.empty()) {
        // An entity tag never matches (none is given out); a date matches only
        // the exact modification time.
        auto t = parseHTTPDate(ifRange);
        if (!t || modified <= 0 || *t != modified) rangeHeader.clear();
    }

    std::vector<StreamPiece> pieces;
    if (!rangeHeader.empty()) {
        auto ranges = parseRanges(rangeHeader, size);
        if (!ranges || ranges->empty()) {
            w.SetHeader("Content-Range", fmt::format("bytes */{}", size));
            return param.SendError(416, "invalid range");
        }
        // Of 1000 bytes, "0-599,400-999" asks for 1200, so the answer falls through to the whole
        // file below.
        std::uint64_t asked = 0;
        for (const ByteRange& br : *ranges) asked += br.length;
        // More bytes than the file holds (overlapping ranges): the whole file instead.
        if (asked <= size) {
            if (ranges->size() == 1) {
                w.SetHeader("Content-Range", contentRange(ranges->front(), size));
                pieces.push_back({.fromFile = true, .offset = ranges->front().start, .length = ranges->front().length});
            } else {
                // Each part carries the file's own type, kept in `type`, since the answer's
                // Content-Type now names the multipart wrapper.
                const std::string b = boundary();
                w.SetHeader("Content-Type", "multipart/byteranges; boundary=" + b);
                for (const ByteRange& br : *ranges) {
                    pieces.push_back({fmt::format("\r\n--{}\r\nContent-Type: {}\r\nContent-Range: {}\r\n\r\n", b, type,
                                                  contentRange(br, size))});
                    pieces.push_back({.fromFile = true, .offset = br.start, .length = br.length});
                }
                pieces.push_back({fmt::format("\r\n--{}--\r\n", b)});
            }
            w.WriteHeader(206);  // after the headers: a written status fixes them
            w.Stream(std::move(file), std::move(pieces));
            return true;
        }
    }
    // Reached without a range, with one that If-Range cancelled, or with too many bytes asked.
    // HEAD comes here too: toResponse announces the length and leaves out the body.
    pieces.push_back({.fromFile = true, .offset = 0, .length = size});
    w.Stream(std::move(file), std::move(pieces));
    return true;
}

}  // namespace vesk::web
