// Fuzz target: the web interface as a browser's bytes reach it. Each input is
// the byte stream of one connection (one request or several pipelined) sent to
// the server's own web service in this process: its route table and guards
// (docHandler), its sessions (newWebSession), its upload rule, over a service
// bound to 127.0.0.1, on the tests' ground (the sample configuration in
// temporary folders and, when an instance answers, a private database with a
// web user and a file to download). The HTTP library is compiled in from its
// source where scripts/fuzz found it, so its request parsing runs instrumented.
//
// An input names a kept session by "@user@" (logged in through /login, or
// /selfLogin without a database) or "@imaging@" (an imaging device's), put in
// as the session's ID, and the storage root by "@root@"; a session a request
// logged off is logged in again before the next input. The small appliance
// with imaging journaling is on, so that an imaging device's upload is taken.
//
// The answers are read back and must be framed as HTTP/1.1 frames them: a
// status line, a body of the Content-Length (or the chunks) announced, nothing
// after an answer that closes the connection, no answer cut short, a 206's
// Content-Range in agreement with its body and the file's size, and, for an
// input whose requests are plainly framed, one answer to each request up to
// the one that closes. VORN_FUZZ_WEB_SHOW set shows each input's answers
// (for a replayed finding).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fuzz/check.h"
#include "testing/adminTables.h"
#include "testing/database.h"
#include "testing/server.h"
#include "testing/tempdir.h"
#include "vesk/base/fd.h"
#include "vesk/base/io.h"
#include "vesk/crypto/digest.h"
#include "vesk/web/web.h"
#include "vornserver/core/common.h"
#include "vornserver/startup/webOptions.h"
#include "vornserver/web/webDocs.h"
#include "vornserver/web/webSession.h"

namespace {

constexpr std::string_view userToken = "@user@";
constexpr std::string_view imagingToken = "@imaging@";
constexpr std::string_view rootToken = "@root@";
constexpr const char* webUserID = "fuzz";
constexpr const char* webPassword = "fuzz-web-secret";
// The file the seeds download, by Range too: its size is what a 206 tells.
constexpr const char* servedName = "served.txt";
constexpr size_t servedSize = 5000;

// The bytes the service sent on one connection, and whether it ended by a
// reset (the last answer may then be cut short by the peer's loss, not the
// service's framing).
struct Received {
    std::string bytes;
    bool reset = false;
};

// Sends `request` on a fresh connection while reading what comes back, ends
// the sending side once all is sent, and reads until the service closes.
Received exchange(int port, std::string_view request) {
    Received got;
    vesk::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in a = vesk::io::LoopbackAddress(static_cast<uint16_t>(port));
    int failed = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ? errno : 0;
    // libFuzzer's time-out alarm may interrupt a connect that waits for a
    // place in the service's backlog; the connection goes on being made.
    if (failed == EINTR) {
        pollfd p{fd.get(), POLLOUT, 0};
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
        socklen_t len = sizeof failed;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &failed, &len) != 0) failed = errno;
    }
    if (failed != 0) {
        // The service no longer takes connections: say why before the finding.
        std::fprintf(stderr, "web.cpp: connecting to the service failed: %s\n", std::strerror(failed));
        std::abort();
    }
    (void)::fcntl(fd.get(), F_SETFL, O_NONBLOCK);
    bool sending = true;
    if (request.empty()) {
        ::shutdown(fd.get(), SHUT_WR);
        sending = false;
    }
    char buf[65536];
    for (;;) {
        pollfd p{fd.get(), static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
        // A service that neither answers nor closes is libFuzzer's time-out.
        // That time-out's own alarm interrupts a long wait (a key pair made
        // at the first request, an upload on a busy machine): it is no end.
        const int ready = ::poll(&p, 1, 60000);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        if (sending && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t n = ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
            if (n > 0) request.remove_prefix(static_cast<size_t>(n));
            if (n < 0 && errno != EAGAIN && errno != EINTR) request = {};
            if (request.empty()) {
                ::shutdown(fd.get(), SHUT_WR);
                sending = false;
            }
        }
        if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
            const ssize_t n = ::read(fd.get(), buf, sizeof buf);
            if (n > 0) {
                got.bytes.append(buf, static_cast<size_t>(n));
            } else if (n == 0) {
                break;
            } else if (errno != EAGAIN && errno != EINTR) {
                got.reset = true;
                break;
            }
        }
    }
    return got;
}

// The answers being checked: a broken rule shows them with its place and
// traps, so libFuzzer keeps the input as a finding.
const Received* checked = nullptr;

[[noreturn]] void brokenRule(const char* rule, int line) {
    std::fprintf(stderr, "web.cpp:%d: answer rule broken: %s\n", line, rule);
    if (checked) std::fprintf(stderr, "answers%s:\n%s\n", checked->reset ? " (reset)" : "", checked->bytes.c_str());
    __builtin_trap();
}

#define ANSWER_CHECK(cond)                             \
    do {                                               \
        if (!(cond)) brokenRule(#cond, __LINE__);      \
    } while (0)

// The first value of header `name` (any case) in `head`'s header lines.
std::optional<std::string> headerOf(std::string_view head, std::string_view name) {
    size_t at = head.find("\r\n");
    while (at != std::string_view::npos && at + 2 < head.size()) {
        at += 2;
        const size_t end = std::min(head.find("\r\n", at), head.size());
        const std::string_view line = head.substr(at, end - at);
        const size_t colon = line.find(':');
        if (colon == name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
            return std::string(value);
        }
        at = end;
    }
    return std::nullopt;
}

bool allDigits(std::string_view s, size_t most = 18) {
    return !s.empty() && s.size() <= most && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// A Content-Range "bytes first-last/size" agreeing with `body` and the size.
void checkContentRange(std::string_view range, size_t body, std::optional<uint64_t> fileSize) {
    ANSWER_CHECK(range.starts_with("bytes "));
    range.remove_prefix(6);
    const size_t dash = range.find('-'), slash = range.find('/');
    ANSWER_CHECK(dash != std::string_view::npos && slash != std::string_view::npos && dash < slash);
    const std::string_view first = range.substr(0, dash), last = range.substr(dash + 1, slash - dash - 1),
                           size = range.substr(slash + 1);
    ANSWER_CHECK(allDigits(first) && allDigits(last) && allDigits(size));
    const uint64_t a = std::stoull(std::string(first)), b = std::stoull(std::string(last)),
                   n = std::stoull(std::string(size));
    ANSWER_CHECK(a <= b && b < n && b - a + 1 == body);
    if (fileSize) ANSWER_CHECK(n == *fileSize);
}

// A 206 of several ranges: each part's Content-Range agrees with its bytes.
void checkByteRanges(std::string_view type, std::string_view body, std::optional<uint64_t> fileSize) {
    const size_t b = type.find("boundary=");
    ANSWER_CHECK(b != std::string_view::npos);
    const std::string delimiter = "--" + std::string(type.substr(b + 9));
    size_t at = body.find(delimiter);
    ANSWER_CHECK(at != std::string_view::npos);
    size_t parts = 0;
    for (;;) {
        at += delimiter.size();
        if (body.substr(at, 2) == "--") break;
        const size_t headEnd = body.find("\r\n\r\n", at);
        ANSWER_CHECK(headEnd != std::string_view::npos);
        const size_t next = body.find("\r\n" + delimiter, headEnd + 4);
        ANSWER_CHECK(next != std::string_view::npos);
        const std::string_view head = body.substr(at, headEnd - at);
        const std::optional<std::string> range = headerOf(head, "Content-Range");
        ANSWER_CHECK(range.has_value());
        checkContentRange(*range, next - headEnd - 4, fileSize);
        ++parts;
        at = next + 2;
    }
    ANSWER_CHECK(parts >= 1);
}

// One request of a plainly framed input: its method and target.
struct PlainRequest {
    std::string method;
    std::string target;
};

bool tokenChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}
bool visible(std::string_view s) {
    for (char c : s) {
        if (c != ' ' && c != '\t' && (c < 0x21 || c > 0x7e)) return false;
    }
    return true;
}

// The requests of `input` when every one is framed plainly, the way any
// reading of HTTP/1.1 frames it the same: a request line of a routed method,
// a visible target and HTTP/1.1; header lines "name: value" of visible text
// ending in CRLF; the body by one Content-Length or whole chunks without
// extensions or trailers, never both; nothing after the last. Else nothing:
// the service may then take the bytes otherwise than this reading does.
std::optional<std::vector<PlainRequest>> plainRequests(std::string_view input) {
    std::vector<PlainRequest> out;
    while (!input.empty()) {
        const size_t headEnd = input.find("\r\n\r\n");
        if (headEnd == std::string_view::npos || headEnd > 8192) return std::nullopt;
        const std::string_view head = input.substr(0, headEnd + 2);
        const size_t lineEnd = head.find("\r\n");
        const std::string_view line = head.substr(0, lineEnd);
        const size_t s1 = line.find(' '), s2 = line.rfind(' ');
        if (s1 == std::string_view::npos || s1 == s2 || line.substr(s2 + 1) != "HTTP/1.1") return std::nullopt;
        PlainRequest r{std::string(line.substr(0, s1)), std::string(line.substr(s1 + 1, s2 - s1 - 1))};
        static constexpr std::string_view methods[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
        if (std::find(std::begin(methods), std::end(methods), r.method) == std::end(methods)) return std::nullopt;
        if (!r.target.starts_with('/') || r.target.find_first_of(" \t") != std::string::npos || !visible(r.target)) {
            return std::nullopt;
        }
        std::optional<std::string> length;
        bool chunked = false;
        size_t lines = 0;
        for (size_t at = lineEnd + 2; at < head.size();) {
            const size_t end = head.find("\r\n", at);
            const std::string_view h = head.substr(at, end - at);
            const size_t colon = h.find(':');
            if (colon == 0 || colon == std::string_view::npos || ++lines > 100) return std::nullopt;
            for (char c : h.substr(0, colon)) {
                if (!tokenChar(c)) return std::nullopt;
            }
            const std::string_view value = h.substr(colon + 1);
            if (!visible(value) || h.find('\r') != std::string_view::npos || h.find('\n') != std::string_view::npos) {
                return std::nullopt;
            }
            const std::string name(h.substr(0, colon));
            const std::string v = headerOf("\r\n" + std::string(h) + "\r\n", name).value_or("");
            if (strcasecmp(name.c_str(), "Content-Length") == 0) {
                if (length || !allDigits(v, 7)) return std::nullopt;
                length = v;
            } else if (strcasecmp(name.c_str(), "Transfer-Encoding") == 0) {
                if (chunked || v != "chunked") return std::nullopt;
                chunked = true;
            }
            at = end + 2;
        }
        if (chunked && length) return std::nullopt;
        input.remove_prefix(headEnd + 4);
        if (length) {
            const size_t n = std::stoul(*length);
            if (n > input.size()) return std::nullopt;
            input.remove_prefix(n);
        } else if (chunked) {
            for (;;) {
                const size_t end = input.find("\r\n");
                if (end == std::string_view::npos || end == 0 || end > 8) return std::nullopt;
                const std::string_view size = input.substr(0, end);
                if (size.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) return std::nullopt;
                const size_t n = std::stoul(std::string(size), nullptr, 16);
                input.remove_prefix(end + 2);
                if (n == 0) {
                    if (!input.starts_with("\r\n")) return std::nullopt;
                    input.remove_prefix(2);
                    break;
                }
                if (input.size() < n + 2 || input.substr(n, 2) != "\r\n") return std::nullopt;
                input.remove_prefix(n + 2);
            }
        }
        out.push_back(std::move(r));
    }
    return out;
}

// Checks the framing of every answer in `got` against the requests sent.
void checkAnswers(const Received& got, std::string_view sent, const std::optional<std::vector<PlainRequest>>& plain) {
    const std::string_view all = got.bytes;
    const bool headSent = sent.find("HEAD") != std::string_view::npos;
    size_t at = 0, answers = 0;
    bool closed = false;
    while (at < all.size()) {
        // Nothing follows an answer that closes the connection.
        ANSWER_CHECK(!closed);
        const size_t headEnd = all.find("\r\n\r\n", at);
        if (headEnd == std::string_view::npos) {
            ANSWER_CHECK(got.reset);
            return;
        }
        const std::string_view head = all.substr(at, headEnd + 2 - at);
        ANSWER_CHECK(head.size() >= 15 && head.starts_with("HTTP/1.1 ") && head[12] == ' ');
        const std::string_view code = head.substr(9, 3);
        ANSWER_CHECK(allDigits(code) && code[0] >= '1' && code[0] <= '5');
        const int status = std::stoi(std::string(code));
        at = headEnd + 4;
        const std::optional<std::string> length = headerOf(head, "Content-Length");
        const std::optional<std::string> coding = headerOf(head, "Transfer-Encoding");
        ANSWER_CHECK(!(length && coding));
        const PlainRequest* request = plain && answers < plain->size() ? &(*plain)[answers] : nullptr;
        if (status < 200) {
            // An interim answer (100 Continue) has no body and answers nothing yet.
            ANSWER_CHECK(!length && !coding);
            continue;
        }
        ++answers;
        if (headerOf(head, "Connection").value_or("") == "close") closed = true;
        std::string_view body;
        if (coding) {
            ANSWER_CHECK(*coding == "chunked");
            std::string joined;
            for (;;) {
                const size_t end = all.find("\r\n", at);
                if (end == std::string_view::npos) {
                    ANSWER_CHECK(got.reset);
                    return;
                }
                const std::string size(all.substr(at, end - at));
                ANSWER_CHECK(!size.empty() && size.size() <= 8 && size.find_first_not_of("0123456789abcdefABCDEF") ==
                                                                      std::string::npos);
                const size_t n = std::stoul(size, nullptr, 16);
                at = end + 2;
                if (all.size() < at + n + 2) {
                    ANSWER_CHECK(got.reset);
                    return;
                }
                ANSWER_CHECK(all.substr(at + n, 2) == "\r\n");
                at += n + 2;
                if (n == 0) break;
            }
        } else if (status == 204 || status == 304) {
            ANSWER_CHECK(!length || *length == "0");
        } else {
            ANSWER_CHECK(length && allDigits(*length));
            const size_t n = std::stoul(*length);
            // A HEAD's answer tells the length of a body it leaves out.
            const bool bodiless = request ? request->method == "HEAD"
                                          : headSent && n > 0 && (at == all.size() || all.substr(at).starts_with("HTTP/1."));
            if (!bodiless) {
                if (all.size() < at + n) {
                    ANSWER_CHECK(got.reset);
                    return;
                }
                body = all.substr(at, n);
                at += n;
            }
        }
        if (status == 206 && (!request || request->method != "HEAD")) {
            std::optional<uint64_t> size;
            if (request && request->target.find(servedName) != std::string::npos) size = servedSize;
            const std::optional<std::string> range = headerOf(head, "Content-Range");
            const std::string type = headerOf(head, "Content-Type").value_or("");
            if (range) {
                checkContentRange(*range, body.size(), size);
            } else {
                ANSWER_CHECK(type.starts_with("multipart/byteranges"));
                checkByteRanges(type, body, size);
            }
        }
    }
    // Plainly framed requests are each answered, up to one whose answer closes.
    if (plain && !got.reset) {
        ANSWER_CHECK(answers <= plain->size());
        ANSWER_CHECK(closed || answers == plain->size());
    }
}

// The server's ground and web service for the whole run.
struct Web {
    const vtest::ServerEnv* env = nullptr;
    bool database = false;
    vesk::web::SessionTable table{vorn::newWebSession};
    std::unique_ptr<vesk::web::Service> service;
    std::thread thread;
    std::string userSession, imagingSession;

    Web() {
        try {
            env = &vtest::serverEnv();
            database = true;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "fuzz web: without a database (%s)\n", e.what());
            env = &vtest::serverEnvWithoutDatabase();
        }
        if (database) {
            std::atexit(vtest::dropTestDatabase);
            vtest::AdminTables admin(vorn::common.db);
            vtest::AdminUser u;
            u.id = webUserID;
            u.level = 1;
            u.passwdEx = vesk::SHA256String(webPassword);
            admin.addUser(u);
        }
        vtest::writeFile(std::filesystem::path(env->storageRoot) / servedName, std::string(servedSize, 's'));
        auto& info = vorn::common.VornServerInfo;
        info.ServerInfo.KelmApplianceMode = true;
        info.Imaging.Enable = true;
        const std::filesystem::path base = std::filesystem::path(env->storageRoot).parent_path();
        info.ImagingJournaling.Path = (base / "journal").string();
        info.ImagingJournaling.ThumbnailPath = (base / "journal" / "thumbnail").string();
        // The shutdown route would end the run.
        vorn::setProcessExit([](int) {});

        vesk::web::ServiceOptions options = vorn::webServiceOptions(vorn::common.VornServerInfo.WebServerInfo);
        options.uploads = vorn::webUploadRule;
        service = std::make_unique<vesk::web::Service>(table, vorn::docHandler, options);
        if (service->Bind(0, "127.0.0.1")) std::abort();
        thread = std::thread([this] { (void)service->Serve(); });
    }

    // The kept sessions, logged in again where a request logged them off.
    void keepSessions() {
        auto* user = session(userSession);
        if (user == nullptr || !user->logined()) userSession = login();
        auto* imaging = session(imagingSession);
        if (imaging == nullptr) {
            auto opened = table.Open(nullptr);
            imagingSession = opened.session->SessionID;
            dynamic_cast<vorn::webSession&>(*opened.session->CustomSession).imagingDeviceLogin();
            FUZZ_CHECK(table.KeepIfStored(opened.session));
        } else if (!imaging->imagingDevice()) {
            imaging->imagingDeviceLogin();
        }
    }

    vorn::webSession* session(const std::string& id) {
        if (id.empty()) return nullptr;
        auto s = table.Find(id);
        return s ? dynamic_cast<vorn::webSession*>(s->CustomSession.get()) : nullptr;
    }

    // A session logged in through the routes, as a browser logs in.
    std::string login() {
        const std::string form = database ? fmt::format("id={}&pwd={}", webUserID, webPassword) : "";
        const std::string route = database ? "/login" : "/selfLogin";
        const Received r = exchange(service->Port(),
                                    fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nContent-Type: "
                                                "application/x-www-form-urlencoded\r\nContent-Length: {}\r\n"
                                                "Connection: close\r\n\r\n{}",
                                                route, form.size(), form));
        const size_t cookie = r.bytes.find("vesksessionID=");
        FUZZ_CHECK(cookie != std::string::npos);
        const size_t end = r.bytes.find_first_of(";\r", cookie);
        return r.bytes.substr(cookie + 14, end - cookie - 14);
    }
};

Web& web() {
    static Web* w = new Web();  // lives for the run: the service's threads may outlast a static destructor
    return *w;
}

// `input` with the kept sessions' tokens replaced by their IDs.
std::string withSessions(std::string_view input, const Web& w) {
    std::string out;
    out.reserve(input.size());
    while (!input.empty()) {
        if (input.starts_with(userToken)) {
            out += w.userSession;
            input.remove_prefix(userToken.size());
        } else if (input.starts_with(imagingToken)) {
            out += w.imagingSession;
            input.remove_prefix(imagingToken.size());
        } else if (input.starts_with(rootToken)) {
            out += w.env->storageRoot;
            input.remove_prefix(rootToken.size());
        } else {
            out += input.front();
            input.remove_prefix(1);
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    web();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Web& w = web();
    w.keepSessions();
    const std::string request = withSessions(std::string_view(reinterpret_cast<const char*>(data), size), w);
    const Received got = exchange(w.service->Port(), request);
    // For a look at what a replayed input was answered.
    static const bool show = std::getenv("VORN_FUZZ_WEB_SHOW") != nullptr;
    if (show) std::fprintf(stderr, "--- answers%s:\n%s\n---\n", got.reset ? " (reset)" : "", got.bytes.c_str());
    checked = &got;
    checkAnswers(got, request, plainRequests(request));
    checked = nullptr;
    return 0;
}
