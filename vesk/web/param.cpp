/*
 * Reads request parameters and writes answers for the handlers. A getter picks its source by the
 * request's method, takes the first value under the key and converts that text, with fallbacks in
 * place of errors. The senders set their headers, then write the body through Writer, which fixes
 * status and headers at the first write, so that order matters. The result helpers fill Ret and
 * end in SendDoc, which encodes it as JSON.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>

#include <fmt/printf.h>

#include "vesk/json/json.h"
#include "vesk/log/log.h"
#include "vesk/web/web.h"
#include "vesk/base/io.h"

namespace vesk::web {

namespace {

// The casts to unsigned char are needed because std::tolower is undefined for negative values,
// which a plain char may hold for bytes above 127. A difference in length settles the answer
// first, so indexing b by a's length stays in range.
bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}


// Query-component decoding: "+" is a blank, "%XX" a byte; false for a broken escape.
bool unescape(std::string_view text, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%') {
            // Both hex digits must lie within the text. For "%4", i is 0 and the size 2, so the
            // escape counts as broken and text[2] is not touched.
            if (i + 2 >= text.size()) return false;
            const int hi = io::HexValue(text[i + 1]), lo = io::HexValue(text[i + 2]);
            if (hi < 0 || lo < 0) return false;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return true;
}

// Digits of `base`; false when a character is none, or on no digit at all.
bool readDigits(std::string_view digits, int base, std::uint64_t& magnitude, bool& overflow) {
    if (digits.empty()) return false;
    magnitude = 0;
    overflow = false;
    for (char c : digits) {
        const int d = io::HexValue(c);
        if (d < 0 || d >= base) return false;
        // The limit is rearranged so that the test itself cannot wrap. In base 10 with magnitude
        // 1844674407370955161, a further 5 just fits the 64 bits, while a 6 lowers the limit to
        // 1844674407370955160 and counts as overflow.
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(d)) / base) {
            // The scan goes on after an overflow, because a bad character further along must still
            // make the whole text malformed. With magnitude at the maximum, later digits come back
            // to this branch.
            overflow = true;
            magnitude = std::numeric_limits<std::uint64_t>::max();
        } else if (!overflow) {
            magnitude = magnitude * base + static_cast<unsigned>(d);
        }
    }
    return true;
}

// A signed integer with an optional sign and a base prefix ("0x"/"0X" hex, "0"
// octal); 0 when malformed, the nearest limit when out of range.
std::int64_t parseInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    // The prefix is looked for after the sign, so "-0x10" gives -16. "017" is read as octal 17,
    // which is 15. A lone "0" is too short for either prefix and stays decimal. "0x" leaves no
    // digits and "08" has a digit outside base 8, so both give 0.
    int base = 10;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    } else if (text.size() >= 2 && text[0] == '0') {
        base = 8;
        text.remove_prefix(1);
    }
    std::uint64_t magnitude = 0;
    bool overflow = false;
    if (!readDigits(text, base, magnitude, overflow)) return 0;
    constexpr std::uint64_t maxPositive = std::numeric_limits<std::int64_t>::max();
    if (negative) {
        // The negative side reaches one further than the positive: 9223372036854775808 is valid
        // here but has no positive int64 to negate, so the minimum is returned directly.
        if (overflow || magnitude > maxPositive + 1) return std::numeric_limits<std::int64_t>::min();
        return magnitude == maxPositive + 1 ? std::numeric_limits<std::int64_t>::min()
                                            : -static_cast<std::int64_t>(magnitude);
    }
    if (overflow || magnitude > maxPositive) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(magnitude);
}

bool isTrueText(std::string_view v) {
    return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
}

}  // namespace

Values ParseQuery(std::string_view query) {
    Values out;
    while (!query.empty()) {
        // Without a further '&' the pair is the whole rest. From "a=1&b=2" it takes "a=1" and
        // removes four characters, the separator included; std::min keeps the last pair, which has
        // no separator, from removing too much.
        std::string_view pair = query.substr(0, query.find('&'));
        query.remove_prefix(std::min(query.size(), pair.size() + 1));
        // A pair with a semicolon is dropped whole, not split there: "semi=1;x=2" yields neither
        // semi nor x.
        if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
        const std::size_t eq = pair.find('=');
        std::string key, value;
        // A pair without '=' is all key and gets an empty value. A broken escape in the key or the
        // value drops that pair and leaves the others standing.
        if (!unescape(pair.substr(0, eq), key)) continue;
        if (eq != std::string_view::npos && !unescape(pair.substr(eq + 1), value)) continue;
        out[key].push_back(std::move(value));
    }
    return out;
}

std::string StatusText(int status) {
    static const std::map<int, const char*> texts = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {103, "Early Hints"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Request Entity Too Large"},
        {414, "Request URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Requested Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {425, "Too Early"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    // An unlisted status gives an empty text rather than an error.
    auto it = texts.find(status);
    return it == texts.end() ? "" : it->second;
}

// Returns the first match in any letter case. An absent header and an empty one look the same to
// the caller.
std::string Request::Header(std::string_view name) const {
    for (const auto& [key, value] : Headers) {
        if (equalsNoCase(key, name)) return value;
    }
    return "";
}

// Removes every entry of that name, whatever its case, and puts the new one at the end. Once the
// answer is committed the call has no effect.
void Writer::SetHeader(const std::string& name, const std::string& value) {
    if (committed_) return;
    std::erase_if(headers_, [&](const auto& h) { return equalsNoCase(h.first, name); });
    headers_.emplace_back(name, value);
}

// Keeps earlier entries of the same name, for headers that may be repeated, such as Set-Cookie.
void Writer::AddHeader(const std::string& name, const std::string& value) {
    if (committed_) return;
    headers_.emplace_back(name, value);
}

std::string Writer::Header(std::string_view name) const {
    for (const auto& [key, value] : headers_) {
        if (equalsNoCase(key, name)) return value;
    }
    return "";
}

// The first status wins: a later call, or one made after a write, changes nothing.
void Writer::WriteHeader(int status) {
    if (committed_) return;
    status_ = status;
    committed_ = true;
}

// Commits the answer with whatever status is set by then, so headers and status have to come
// before the first write. Further writes append.
void Writer::Write(std::string_view bytes) {
    committed_ = true;
    body_.append(bytes);
}

// Body bytes written earlier are dropped in favour of the stream, while the status and headers set
// so far stay.
void Writer::Stream(std::shared_ptr<UniqueFd> file, std::vector<StreamPiece> pieces) {
    committed_ = true;
    body_.clear();
    streamFile_ = std::move(file);
    streamPieces_ = std::move(pieces);
}

bool Param::SendDoc() {
    Writer.SetHeader("Content-Type", "application/json");
    auto doc = json::Encode(Ret);
    if (!doc.err) Writer.Write(doc.value);
    return true;
}

bool Param::SendJSON(std::string_view text) {
    Writer.SetHeader("Content-Type", "application/json");
    Writer.Write(text);
    return true;
}

// The content is gathered completely before anything is sent, so a file that cannot be opened, or
// fails midway, leaves Writer untouched. The return value is true in those cases too.
bool Param::SendFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    std::string content;
    char buf[65536];
    ssize_t n;
    // An interrupted read is tried again. The loop ends with n at 0 for the end of the file or
    // below 0 for a real error, such as reading a directory.
    while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) content.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (n < 0) return true;
    return SendData(content);
}

// Both headers are set before Write, which would otherwise have fixed the header list already.
bool Param::SendData(std::string_view bytes) {
    Writer.SetHeader("Content-Type", DetectContentType(bytes));
    Writer.SetHeader("Content-Length", std::to_string(bytes.size()));
    Writer.Write(bytes);
    return true;
}

bool Param::SendError(int status, std::string_view text) {
    Writer.SetHeader("Content-Type", "text/plain; charset=utf-8");
    // Stands between the other two calls on purpose: it commits the answer, so the content type
    // must be set before it, and Write would commit with the old status if it came first.
    Writer.WriteHeader(status);
    Writer.Write(fmt::sprintf("%s - %s", text, StatusText(status)));
    return true;
}

bool Param::Success() {
    Ret["result"] = true;
    Ret["message"] = "success";
    return SendDoc();
}

bool Param::Fail(std::string_view message, std::source_location where) {
    return FailLogged(message, message, where);
}

// The client gets `message` and the log gets `logged`, so the two may differ; an empty `logged`
// writes no warning. `where` is the place the warning names, which is why the callers here pass
// theirs on.
bool Param::FailLogged(std::string_view message, std::string_view logged, std::source_location where) {
    Ret["result"] = false;
    Ret["message"] = message;
    if (!logged.empty()) Warn.Output(where, logged);
    return SendDoc();
}

bool Param::FailCode(int code, std::string_view message, std::source_location where) {
    // Set before Fail, which encodes Ret and writes it out.
    Ret["error"] = code;
    return Fail(message, where);
}

// GET looks at the query alone and POST at the parsed form alone; another method has no values,
// even when both sources are filled. The query is parsed anew on each call, so a changed RawQuery
// takes effect at once.
std::vector<std::string> Param::values(std::string_view key) const {
    const std::string name(key);
    if (Request.Method == "GET") {
        Values query = ParseQuery(Request.RawQuery);
        auto it = query.find(name);
        return it == query.end() ? std::vector<std::string>{} : it->second;
    }
    if (Request.Method == "POST") {
        auto it = Request.Form.find(name);
        return it == Request.Form.end() ? std::vector<std::string>{} : it->second;
    }
    return {};
}

std::string Param::GetParam(std::string_view key) const {
    auto v = values(key);
    return v.empty() ? "" : v.front();
}

// The default stands in for a missing key only. A key that is present with an empty value returns
// the empty string.
std::string Param::GetParamDefault(std::string_view key, std::string_view defaultValue) const {
    auto v = values(key);
    return v.empty() ? std::string(defaultValue) : v.front();
}

std::int64_t Param::GetParamInt64(std::string_view key) const { return parseInteger(GetParam(key)); }

std::int64_t Param::GetParamInt(std::string_view key) const { return GetParamInt64(key); }

std::int32_t Param::GetParamInt32(std::string_view key) const {
    // Keeps the low 32 bits and reads them as signed: 4294967295 becomes -1 and 0x100000005
    // becomes 5.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(GetParamInt64(key)));
}

std::uint32_t Param::GetParamUint32(std::string_view key) const {
    return static_cast<std::uint32_t>(GetParamInt64(key));
}

std::uint64_t Param::GetParamUint64(std::string_view key) const {
    // A negative number wraps around, so -1 becomes the largest 64-bit value.
    return static_cast<std::uint64_t>(GetParamInt64(key));
}

bool Param::GetParamBool(std::string_view key) const { return isTrueText(GetParam(key)); }

bool Param::GetParamBoolDefault(std::string_view key, bool defaultValue) const {
    const std::string v = GetParam(key);
    // A missing key and an empty value both arrive here as "" and take the default. Other text is
    // judged by itself, so "yes" is false even when the default is true.
    return v.empty() ? defaultValue : isTrueText(v);
}

bool Param::ReadUploads() {
    if (!WaitingUploads) return true;
    // The reader is taken out before it runs, so it runs at most once, whatever it returns.
    const std::function<int()> read = std::exchange(WaitingUploads, nullptr);
    // 0 means the uploads were read; another value is the HTTP status to answer with. False then
    // tells the caller that the answer has already been written.
    const int status = read();
    if (status == 0) return true;
    SendError(status, "FILE_TOO_BIG");
    return false;
}

Result<std::string> Param::GetParamFile(std::string_view key) const {
    // Checked first, so that a request of another content type gets its own error and not the one
    // for a missing file.
    if (!Request.Multipart) return {{}, fail("request Content-Type isn't multipart/form-data")};
    auto it = Request.Files.find(std::string(key));
    if (it == Request.Files.end()) return {{}, fail("http: no such file")};
    return it->second->ReadAll();
}

}  // namespace vesk::web
