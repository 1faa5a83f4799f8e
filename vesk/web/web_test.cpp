/*
 * Drives a web service over real loopback sockets, with request bytes written out by hand and
 * checks on the bytes that come back. Most tests start a Running, which binds a free port and
 * serves on its own thread. They then use exchange for one-shot requests, or connectTo, sendAll
 * and readAnswer for partial and kept-alive ones. Routes run on other threads, so what they share
 * with a test body is atomic or mutex-guarded and is declared before the Running, to outlive it.
 * The last part serves a temporary file through ServeContent. Memory, thread counts and captured
 * output are those of the whole process, client side included.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "testing/tempdir.h"
#include "vesk/base/fd.h"
#include "vesk/crypto/hash.h"
#include "vesk/web/web.h"

namespace {

using namespace std::chrono_literals;
using vesk::web::Param;
using vesk::web::Session;

// An answer as it came over the wire.
struct Answer {
    bool any = false;  // false: the connection closed without a byte
    // Stays 0 when no complete head arrived, so a comparison with any real status fails without a
    // separate check.
    int status = 0;
    // Pairs in wire order rather than a map, so that a repeated field such as Set-Cookie can be
    // counted.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // HTTP field names are case-insensitive, so both sides are compared in lower case; name is a
    // copy and can be lowered in place. Values come back in wire order with their case untouched,
    // and no match gives an empty vector.
    std::vector<std::string> all(std::string name) const {
        std::vector<std::string> out;
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        for (auto [key, value] : headers) {
            std::transform(key.begin(), key.end(), key.begin(), ::tolower);
            if (key == name) out.push_back(value);
        }
        return out;
    }
    // An absent field and an empty one both give an empty string; a caller that must tell them
    // apart needs all().
    std::string header(const std::string& name) const {
        auto v = all(name);
        return v.empty() ? "" : v.front();
    }
};

// Opens a blocking connection to the loopback address and returns a descriptor the caller closes,
// or -1 when the connect fails. With v6 the target is ::1, which a machine without IPv6 cannot
// reach; exchange turns that -1 into an Answer with any false.
int connectTo(int port, bool v6 = false) {
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    int rc;
    if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        // The port goes in network byte order, as the IPv4 address does below; in6addr_loopback is
        // already laid out that way.
        a.sin6_port = htons(static_cast<uint16_t>(port));
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends raw request bytes and reads until the server closes the connection.
Answer exchange(int port, const std::string& request, bool v6 = false) {
    Answer a;
    const int fd = connectTo(port, v6);
    if (fd < 0) return a;
    (void)!::write(fd, request.data(), request.size());
    std::string data;
    char buf[8192];
    // Only the server's close or a quiet spell ends this loop, so a request sent through here
    // should carry Connection: close; otherwise the call lasts until the kept-alive connection is
    // dropped or 10 s pass without data.
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) break;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // Zero is the peer's orderly end, a negative value an error such as a reset; what arrived
        // before either is still parsed.
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    a.any = !data.empty();
    // Without the blank line that ends a head nothing is parsed: any then tells that bytes came,
    // while status stays 0.
    const auto headEnd = data.find("\r\n\r\n");
    if (headEnd == std::string::npos) return a;
    // In a status line such as "HTTP/1.1 200 OK" the version takes 8 characters and a space
    // follows, so the three digits start at offset 9.
    a.status = std::stoi(data.substr(9, 3));
    // Begins behind the status line. headEnd points at the CR LF that ends the last field, so the
    // search in the loop finds an end for that field too, and a head without fields skips the
    // loop.
    std::size_t at = data.find("\r\n") + 2;
    while (at < headEnd) {
        const auto end = data.find("\r\n", at);
        const std::string line = data.substr(at, end - at);
        const auto colon = line.find(':');
        a.headers.emplace_back(line.substr(0, colon), line.substr(line.find_first_not_of(' ', colon + 1)));
        at = end + 2;
    }
    // The body is taken as it came, neither decoded nor compared with Content-Length, which leaves
    // that check to the tests.
    a.body = data.substr(headEnd + 4);
    return a;
}

// extra holds whole header lines, each with its own CR LF, because it is spliced in ahead of the
// last field. Connection: close makes the server end the connection, which exchange waits for.
std::string get(const std::string& target, const std::string& extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + extra + "Connection: close\r\n\r\n";
}

// Content-Length is computed from body, so the length always matches what is sent; tests of wrong
// or missing lengths write their requests out by hand. extra follows the same rule as in get.
std::string withBody(const std::string& method, const std::string& target, const std::string& type,
                     const std::string& body, const std::string& extra = "") {
    return method + " " + target + " HTTP/1.1\r\nHost: x\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "Connection: close\r\n\r\n" +
           body;
}

// Counts releases in a counter the fixture owns. It leaves Stored to the base class, and the
// cookie tests rely on a session with this part being kept although the route stores nothing.
class Counting : public vesk::web::CustomSession {
public:
    explicit Counting(std::atomic<int>& released) : released_(released) {}
    void Release() override { ++released_; }

private:
    // A reference, so the counter has to outlive the sessions. In Running the counters are
    // declared ahead of the table and are therefore destroyed after it.
    std::atomic<int>& released_;
};

// A service on a free loopback port with its own session table.
struct Running {
    // The order of the members matters: they are destroyed in reverse, so the service goes before
    // the table it refers to, and the table before the counters its factory and sessions write to.
    std::atomic<int> made{0}, released{0};
    vesk::web::SessionTable table{[this] {
        ++made;
        return std::make_shared<Counting>(released);
    }};
    vesk::web::Service service;
    std::thread thread;

    // Bound at once; serving from now, or from `serve()` when `start` is false.
    explicit Running(vesk::web::DocHandler handler, vesk::web::Service::Options options = {}, bool start = true)
        : service(table, std::move(handler), options) {
        // Port 0 lets the system pick a free port, which port() reports afterwards, so tests do
        // not collide over a fixed one. A result that is false means success, here and for Serve.
        vesk::Error err = service.Bind(0);
        EXPECT_FALSE(err) << err.text();
        if (start) serve();
    }
    // The thread ends when Serve returns, so joining before Stop would wait on a service that is
    // still running. Without a call to serve() there is no thread and joinable is false.
    ~Running() {
        service.Stop();
        if (thread.joinable()) thread.join();
    }
    // To be called once at most per Running: assigning to a std::thread that is still joinable
    // ends the program.
    void serve() {
        thread = std::thread([this] { EXPECT_FALSE(service.Serve()); });
    }
    int port() const { return service.Port(); }
};

// Takes what stands between the name and the first semicolon. For "vesksessionID=ab; Path=/" the
// prefix has 14 characters and the semicolon is at 16, so 16 - 14 = 2 characters are kept. A
// header that begins otherwise gives an empty string.
std::string cookieValue(const std::string& setCookie) {
    const std::string prefix = "vesksessionID=";
    if (setCookie.rfind(prefix, 0) != 0) return "";
    return setCookie.substr(prefix.size(), setCookie.find(';') - prefix.size());
}

// Sends five requests and checks when a cookie is issued: on a first visit and for an unknown ID,
// but not when a known ID comes back. The test clock is installed before the service starts, so
// expiry and access times can be compared exactly.
TEST(WebService, CookieSessionLifeCycle) {
    auto clock = std::make_shared<vesk::TestClock>(vesk::localDateTime(2024, 3, 9, 12, 0, 0));
    vesk::ScopedClock scoped(clock);
    std::mutex seenMutex;
    // The ID the route saw at each request. The requests are sent one after the other, so the
    // index is the request's number counted from 0.
    std::vector<std::string> seen;
    Running web([&](const std::string&, Param& p, Session& s) {
        std::lock_guard lock(seenMutex);
        seen.push_back(s.SessionID);
        EXPECT_NE(s.CustomSession, nullptr);
        p.Success();
    });

    // First visit: a new session and its cookie, 24 hours ahead.
    Answer first = exchange(web.port(), get("/login"));
    ASSERT_EQ(first.status, 200);
    ASSERT_EQ(first.all("Set-Cookie").size(), 1u);
    const std::string setCookie = first.header("Set-Cookie");
    const std::string id = cookieValue(setCookie);
    // The ID has the text form of a version 4 UUID: 36 characters, a 4 at index 14 and one of 8,
    // 9, a or b at index 19.
    ASSERT_EQ(id.size(), 36u) << setCookie;
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
    // Rebuilds the Expires text from the test clock, in GMT and in HTTP's date form, so that the
    // cookie can be compared as one whole string.
    const std::time_t t = std::chrono::system_clock::to_time_t(clock->now() + 24h);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char expires[64];
    std::strftime(expires, sizeof expires, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    EXPECT_EQ(setCookie, "vesksessionID=" + id + "; Path=/; Expires=" + expires);
    EXPECT_EQ(first.body, "{\"message\":\"success\",\"result\":true}\n");
    EXPECT_EQ(web.made, 1);

    // The cookie comes back: same session, touched, no new cookie.
    clock->advance(10min);
    // Another cookie stands first in the field, so the service has to look its own up by name.
    Answer second = exchange(web.port(), get("/list", "Cookie: other=1; vesksessionID=" + id + "\r\n"));
    EXPECT_EQ(second.status, 200);
    EXPECT_TRUE(second.all("Set-Cookie").empty());
    EXPECT_EQ(web.table.Find(id)->LastAccessed, clock->now());
    EXPECT_EQ(web.made, 1);

    // An unknown ID gets a new session; only the first cookie of the name counts.
    Answer unknown = exchange(web.port(), get("/", "Cookie: vesksessionID=not-a-session\r\n"));
    const std::string id2 = cookieValue(unknown.header("Set-Cookie"));
    EXPECT_EQ(id2.size(), 36u);
    EXPECT_NE(id2, id);
    Answer firstUnknown =
        exchange(web.port(), get("/", "Cookie: vesksessionID=gone; vesksessionID=" + id + "\r\n"));
    EXPECT_EQ(firstUnknown.all("Set-Cookie").size(), 1u);
    Answer firstKnown = exchange(web.port(), get("/", "Cookie: vesksessionID=" + id + "\r\nCookie: vesksessionID=" +
                                                           id2 + "\r\n"));
    EXPECT_TRUE(firstKnown.all("Set-Cookie").empty());
    // Three sessions were made: for /login, for not-a-session and for gone. The other two requests
    // found an existing one.
    EXPECT_EQ(web.made, 3);
    // The route writes from another thread, so the vector is read under the same mutex.
    std::lock_guard lock(seenMutex);
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0], id);
    EXPECT_EQ(seen[1], id);
    EXPECT_EQ(seen[2], id2);
    EXPECT_NE(seen[3], id);
    EXPECT_EQ(seen[4], id);
}

// An application part that holds what the route stored in it.
class Storing : public vesk::web::CustomSession {
public:
    explicit Storing(std::atomic<int>& released) : released_(released) {}
    void Release() override { ++released_; }
    // Decides whether a session made for a request without a cookie is kept: while this is false
    // it is released with its request, and no cookie goes out.
    bool Stored() const override { return stored; }
    std::atomic<bool> stored{false};

private:
    std::atomic<int>& released_;
};

// 300 plain requests and one refused post each make a part and release it again, which gives 301
// made, 301 released and an empty table. Then /store leaves one session behind: 302 made, still
// 301 released.
TEST(WebService, ARequestWithoutACookieKeepsNoSessionUntilTheRouteStoresInIt) {
    std::atomic<int> made{0}, released{0};
    // Set up by hand instead of with Running, whose table makes Counting parts.
    vesk::web::SessionTable table([&] {
        ++made;
        return std::make_shared<Storing>(released);
    });
    vesk::web::Service service(table, [](const std::string& path, Param& p, Session& s) {
        if (path == "/store") static_cast<Storing&>(*s.CustomSession).stored = true;
        p.Success();
    });
    ASSERT_FALSE(service.Bind(0));
    std::thread serving([&] { EXPECT_FALSE(service.Serve()); });

    // Nothing stored: no cookie, nothing kept, each part released with its request.
    for (int i = 0; i < 300; ++i) {
        Answer a = exchange(service.Port(), get("/plain"));
        ASSERT_EQ(a.status, 200);
        ASSERT_TRUE(a.all("Set-Cookie").empty()) << i;
    }
    // The path is /store, but the body is not a multipart one, so the request is refused before
    // the route could set the flag, and no session is kept.
    Answer refused = exchange(service.Port(), withBody("POST", "/store", "multipart/form-data; boundary=XyZ", "none"));
    EXPECT_EQ(refused.status, 400);
    EXPECT_TRUE(refused.all("Set-Cookie").empty());
    EXPECT_EQ(table.Size(), 0u);
    EXPECT_EQ(made, 301);
    EXPECT_EQ(released, 301);

    // Stored: kept, with its cookie, which then finds it.
    Answer stored = exchange(service.Port(), get("/store"));
    const std::string id = cookieValue(stored.header("Set-Cookie"));
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(table.Size(), 1u);
    ASSERT_NE(table.Find(id), nullptr);
    Answer again = exchange(service.Port(), get("/plain", "Cookie: vesksessionID=" + id + "\r\n"));
    EXPECT_EQ(again.status, 200);
    EXPECT_TRUE(again.all("Set-Cookie").empty());
    // /store made the 302nd part; the request that brought the cookie used that one again.
    EXPECT_EQ(made, 302);
    EXPECT_EQ(released, 301);
    service.Stop();
    serving.join();
}

// The route echoes what it sees as JSON, so each request checks one rule of reading: decoding,
// which of several values wins, body framing, or the form of the client's address.
TEST(WebService, RoutesSeePathFormAndAddress) {
    Running web([](const std::string& path, Param& p, Session&) {
        p.Ret["path"] = path;
        p.Ret["method"] = p.Request.Method;
        p.Ret["a"] = p.GetParamDefault("a", "absent");
        p.Ret["q"] = p.GetParamDefault("q", "absent");
        p.Ret["n"] = p.GetParamInt64("n");
        p.Ret["addr"] = p.Request.RemoteAddr;
        p.SendDoc();
    });
    auto doc = [](const Answer& a) { return nlohmann::json::parse(a.body); };

    // Escapes are decoded in path and query: %20 gives a space, %2F a slash within the path, and
    // %3Cq%3E gives <q>. Of the two values for a the first wins, and 0x10 is read as hexadecimal,
    // 16.
    nlohmann::json g = doc(exchange(web.port(), get("/dir%20x/f%2Fg?a=1&a=2&q=%3Cq%3E&n=0x10")));
    EXPECT_EQ(g["path"], "/dir x/f/g");
    EXPECT_EQ(g["a"], "1");
    EXPECT_EQ(g["q"], "<q>");
    EXPECT_EQ(g["n"], 16);
    const std::string addr = g["addr"];
    EXPECT_EQ(addr.rfind("127.0.0.1:", 0), 0u) << addr;
    EXPECT_GT(std::stoi(addr.substr(10)), 0);

    // POST: the body's values first, then the query's; any content type is read as a form.
    nlohmann::json p = doc(exchange(
        web.port(), withBody("POST", "/post?a=fromquery&q=onlyquery", "text/plain", "a=frombody&n=-7")));
    EXPECT_EQ(p["a"], "frombody");
    EXPECT_EQ(p["q"], "onlyquery");
    EXPECT_EQ(p["n"], -7);

    // No length: no body (answered at once, not when the client gives up); chunked bodies are read.
    nlohmann::json noBody =
        doc(exchange(web.port(), "POST /nobody?a=q HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(noBody["a"], "q");
    // Chunks of 4 and 3 bytes, a=ch and unk, join to a=chunk; the chunk of size 0 ends the body.
    nlohmann::json chunked = doc(exchange(web.port(),
                                          "POST /chunked HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                                          "Connection: close\r\n\r\n4\r\na=ch\r\n3\r\nunk\r\n0\r\n\r\n"));
    EXPECT_EQ(chunked["a"], "chunk");

    // Other methods see nothing.
    nlohmann::json put =
        doc(exchange(web.port(), withBody("PUT", "/put?a=1", "application/x-www-form-urlencoded", "a=2")));
    EXPECT_EQ(put["method"], "PUT");
    // Neither the query's 1 nor the body's 2 is visible for a PUT, although both are well formed.
    EXPECT_EQ(put["a"], "absent");

    Answer v6 = exchange(web.port(), get("/six"), true);
    // Checked only where the IPv6 loopback can be reached; elsewhere any is false and this part is
    // passed over. The brackets keep the address's own colons apart from the one before the port.
    if (v6.any) {
        const std::string addr6 = doc(v6)["addr"];
        EXPECT_EQ(addr6.rfind("[::1]:", 0), 0u) << addr6;
    }
}

// Builds a binary file part and a plain field between delimiters made from b. The explicit length
// 7 keeps the zero byte, where a string made from the bare literal would end after three bytes. In
// hexadecimal the file is ffd8ff00696d67.
std::string multipartBody(const std::string& b) {
    return "--" + b +
           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.jpg\"\r\n"
           "Content-Type: application/octet-stream\r\n\r\n" + std::string("\xFF\xD8\xFF\x00img", 7) + "\r\n--" +
           b + "\r\nContent-Disposition: form-data; name=\"user_id\"\r\n\r\nu1\r\n--" + b + "--\r\n";
}

// The upload rule lets any path take files of up to 1 MiB into the temporary directory, and the
// route calls ReadUploads before it looks at files or fields. The directory is declared before the
// service, so it is removed only after the service has stopped.
TEST(WebService, ReadsMultipartPostsAndRefusesBrokenOnes) {
    std::atomic<int> routed{0};
    vtest::TempDir temp;
    vesk::web::Service::Options options;
    options.uploads = [&](const std::string&) { return vesk::web::UploadRule{true, 1 << 20, temp.str()}; };
    Running web([&](const std::string&, Param& p, Session&) {
        // On false the route returns without writing anything, and the client still gets the 400
        // checked below. routed therefore counts only bodies that were read in full.
        if (!p.ReadUploads()) return;
        ++routed;
        auto file = p.GetParamFile("file");
        p.Ret["file"] = vesk::HexEncode(file.value);
        p.Ret["fileErr"] = file.err.text();
        p.Ret["user"] = p.GetParam("user_id");
        p.Ret["q"] = p.GetParam("q");
        p.SendDoc();
    }, options);
    Answer ok = exchange(web.port(), withBody("POST", "/imagingJournaling?q=1", "multipart/form-data; boundary=XyZ",
                                              multipartBody("XyZ")));
    ASSERT_EQ(ok.status, 200);
    nlohmann::json doc = nlohmann::json::parse(ok.body);
    EXPECT_EQ(doc["file"], "ffd8ff00696d67");
    EXPECT_EQ(doc["user"], "u1");
    EXPECT_EQ(doc["q"], "1");
    EXPECT_EQ(routed, 1);

    // In order: no delimiter at all, a part without its closing delimiter, a Content-Type that
    // names no boundary, and a multipart type with neither length nor body.
    const std::string broken[] = {
        withBody("POST", "/x", "multipart/form-data; boundary=XyZ", "this is no multipart body"),
        withBody("POST", "/x", "multipart/form-data; boundary=XyZ", "--XyZ\r\nContent-Disposition: form-data; "
                                                                     "name=\"f\"\r\n\r\nunterminated"),
        withBody("POST", "/x", "multipart/form-data", multipartBody("XyZ")),
        "POST /x HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nConnection: close\r\n\r\n",
    };
    for (const std::string& request : broken) {
        Answer bad = exchange(web.port(), request);
        EXPECT_EQ(bad.status, 400) << request;
        EXPECT_EQ(bad.body, "FILE_TOO_BIG - Bad Request") << request;
        // A cookie goes out even with the refusal, because a session was made for the request and
        // one with a Counting part is kept.
        EXPECT_EQ(bad.all("Set-Cookie").size(), 1u);
    }
    EXPECT_EQ(routed, 1);

    // The upload error of a request without a multipart body.
    Answer plain = exchange(web.port(), withBody("POST", "/x", "application/x-www-form-urlencoded", "user_id=u2"));
    doc = nlohmann::json::parse(plain.body);
    // ReadUploads lets an ordinary form through. The missing file shows only in the err of
    // GetParamFile, so a route that needs the file has to look there.
    EXPECT_EQ(doc["user"], "u2");
    EXPECT_EQ(doc["fileErr"], "request Content-Type isn't multipart/form-data");
}

// A service bound to one address answers there only: the IPv6 loopback,
// which an all-interfaces service also answers, finds nothing.
TEST(WebService, BindsOnlyTheAddressItIsGiven) {
    vesk::web::SessionTable table;
    vesk::web::Service service(table, [](const std::string&, Param& p, Session&) { p.Success(); });
    ASSERT_FALSE(service.Bind(0, "127.0.0.1"));
    EXPECT_STREQ(service.Address(), "127.0.0.1");
    std::thread serving([&] { EXPECT_FALSE(service.Serve()); });
    EXPECT_EQ(exchange(service.Port(), get("/")).status, 200);
    // The refused connect makes connectTo return -1, which exchange reports as any false.
    EXPECT_FALSE(exchange(service.Port(), get("/"), true).any);
    service.Stop();
    serving.join();
}

// Each path uses one of Param's writers, and the test checks what that puts on the wire. SendError
// joins the given text and the status's reason phrase, so 404 with x reads "x - Not Found"; the
// refusal bodies in other tests have the same form.
TEST(WebService, AnswersAsTheRouteWrote) {
    Running web([](const std::string& path, Param& p, Session&) {
        // A route that writes nothing still gives a complete answer: 200 with an empty body.
        if (path == "/nothing") return;
        if (path == "/data") p.SendData("abc");
        if (path == "/error") p.SendError(404, "x");
        if (path == "/json") p.SendJSON("[1, 2]");
        if (path == "/fail") p.Fail("");
    });
    Answer nothing = exchange(web.port(), get("/nothing"));
    EXPECT_EQ(nothing.status, 200);
    EXPECT_EQ(nothing.body, "");
    Answer data = exchange(web.port(), get("/data"));
    EXPECT_EQ(data.header("Content-Type"), "text/plain; charset=utf-8");
    // Compared as a list, so a second Content-Length would fail the test as well as a wrong one.
    EXPECT_EQ(data.all("Content-Length"), std::vector<std::string>{"3"});
    EXPECT_EQ(data.body, "abc");
    Answer error = exchange(web.port(), get("/error"));
    EXPECT_EQ(error.status, 404);
    EXPECT_EQ(error.body, "x - Not Found");
    Answer json = exchange(web.port(), get("/json"));
    EXPECT_EQ(json.header("Content-Type"), "application/json");
    EXPECT_EQ(json.body, "[1, 2]");
    Answer fail = exchange(web.port(), get("/fail"));
    EXPECT_EQ(fail.body, "{\"message\":\"\",\"result\":false}\n");
}

// One route throws a std::exception type and the other a plain int, because a handler for
// std::exception alone would miss the second. The client sees its connection close without a byte,
// and the next request is served.
TEST(WebService, AFailingRouteLosesOnlyItsOwnConnection) {
    Running web([](const std::string& path, Param& p, Session&) {
        if (path == "/throw") throw std::runtime_error("broken route");
        if (path == "/throwint") throw 7;
        p.Success();
    });
    for (const char* path : {"/throw", "/throwint"}) {
        Answer dropped = exchange(web.port(), get(path));
        EXPECT_FALSE(dropped.any) << dropped.status << " " << dropped.body;
    }
    Answer ok = exchange(web.port(), get("/fine"));
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "{\"message\":\"success\",\"result\":true}\n");
}

// Twelve requests wait inside the route while a thirteenth has to be answered. They share one
// future, so a single set_value lets them all go on.
TEST(WebService, ASlowRouteDoesNotHoldUpOthers) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> waiting{0};
    Running web([&](const std::string& path, Param& p, Session&) {
        if (path == "/slow") {
            ++waiting;
            released.wait();
        }
        p.Success();
    });
    std::vector<std::future<Answer>> slow;
    for (int i = 0; i < 12; ++i) {
        slow.push_back(std::async(std::launch::async, [&] { return exchange(web.port(), get("/slow")); }));
    }
    // Allows up to about 2 s (1000 pauses of 2 ms) for the twelve to reach the route. Without it
    // /fast could be answered before anything was held up, and the test would show nothing.
    for (int i = 0; i < 1000 && waiting < 12; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(waiting, 12);
    Answer fast = exchange(web.port(), get("/fast"));
    EXPECT_EQ(fast.status, 200);
    // Has to come before the futures are collected, since each get waits for an answer the route
    // holds back until now.
    release.set_value();
    for (auto& f : slow) EXPECT_EQ(f.get().status, 200);
}

// busy occupies the port, so the bind inside NewWeb fails; NewWeb has to log that and return. It
// runs through std::async so that wait_for can tell whether it came back within 10 s.
TEST(WebService, NewWebReturnsWhenThePortIsTaken) {
    Running busy([](const std::string&, Param& p, Session&) { p.Success(); });
    // Begins ahead of the async call, so that no line NewWeb logs is missed.
    testing::internal::CaptureStdout();
    auto done = std::async(std::launch::async, [&] {
        vesk::web::NewWeb(busy.port(), [](const std::string&, Param&, Session&) {}, nullptr);
    });
    const bool ended = done.wait_for(10s) == std::future_status::ready;
    // Ends the capture before the ASSERT, which may leave the test early and would otherwise keep
    // standard output redirected.
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ended);
    EXPECT_EQ(out.rfind("CRITICAL:", 0), 0u) << out;
    EXPECT_NE(out.find("listen tcp :" + std::to_string(busy.port()) + ": bind: Address already in use"),
              std::string::npos)
        << out;
}

}  // namespace

namespace {

// An answer of 32 MiB is far more than socket buffers usually hold, so the server is still sending
// when the client closes. Neither the failed write nor a broken-pipe signal may end the service,
// which the request to /fine shows.
TEST(WebService, AClientLeavingEarlyDoesNotEndTheService) {
    const std::string big(32 << 20, 'x');
    Running web([&](const std::string& path, Param& p, Session&) {
        if (path == "/big") {
            p.SendData(big);
        } else {
            p.Success();
        }
    });
    for (int i = 0; i < 3; ++i) {
        const int fd = connectTo(web.port());
        ASSERT_GE(fd, 0);
        const std::string req = get("/big");
        (void)!::write(fd, req.data(), req.size());
        char buf[1024];
        // Waits for the first bytes, so the close falls in the middle of the answer and not before
        // the route has run.
        ASSERT_GT(::read(fd, buf, sizeof buf), 0);
        ::close(fd);
    }
    Answer ok = exchange(web.port(), get("/fine"));
    EXPECT_EQ(ok.status, 200);
}

}  // namespace

namespace {

// A route callback whose first copy fails, as an unexpected failure inside
// the service's start would.
struct FailsOnFirstCopy {
    // Static, because each copy is a new object and only a shared count can tell the first copy
    // from later ones.
    static inline int copies = 0;
    FailsOnFirstCopy() = default;
    // Moves are not counted, so wrapping the temporary in a DocHandler does not use up the one
    // failure.
    FailsOnFirstCopy(FailsOnFirstCopy&&) = default;
    FailsOnFirstCopy(const FailsOnFirstCopy&) {
        // The count goes up before the throw, so the next copy, the one for the second start,
        // succeeds.
        if (copies++ == 0) throw std::runtime_error("start failed");
    }
    void operator()(const std::string&, Param& p, Session&) const { p.Success(); }
};

// NewWeb has to catch the failure, log it with a stack and start again. As busy holds the port,
// the second start ends in a bind error and NewWeb returns, which gives the test a definite end.
// Hence two copies: one that threw and one that was used.
TEST(WebService, NewWebStartsAgainAfterAnUnexpectedFailure) {
    Running busy([](const std::string&, Param& p, Session&) { p.Success(); });
    testing::internal::CaptureStdout();
    auto done = std::async(std::launch::async,
                           [&] { vesk::web::NewWeb(busy.port(), vesk::web::DocHandler(FailsOnFirstCopy{}), nullptr); });
    const bool ended = done.wait_for(10s) == std::future_status::ready;
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ended);
    // The failure, its stack, then the second start, which meets the taken port.
    const auto failure = out.find("CRITICAL:");
    ASSERT_NE(failure, std::string::npos) << out;
    EXPECT_NE(out.find("start failed\n", failure), std::string::npos) << out;
    const auto stack = out.find("CRITICAL:", failure + 1);
    const auto bindError = out.find("listen tcp :" + std::to_string(busy.port()) + ": bind:");
    ASSERT_NE(stack, std::string::npos) << out;
    ASSERT_NE(bindError, std::string::npos) << out;
    // The order counts: both CRITICAL entries stand ahead of the bind message, so the bind error
    // belongs to the second start.
    EXPECT_LT(stack, bindError);
    EXPECT_EQ(FailsOnFirstCopy::copies, 2);
}

}  // namespace


namespace {

// send may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL turns
// writing to a closed connection into an error instead of a signal that would end the test
// process. An error just ends the loop: a server may refuse and close while the client still
// writes, and the tests judge by the answer.
void sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Reads one answer off a kept-alive connection (head and a Content-Length
// body); status 0 when the connection ended first.
Answer readAnswer(int fd) {
    Answer a;
    std::string data;
    char buf[4096];
    // headEnd stays npos until the blank line is found; want is the body length announced by the
    // head.
    std::size_t headEnd = std::string::npos, want = 0;
    for (;;) {
        // The answer is complete at head, blank line and body: with headEnd 80 and a length of 19
        // that is 80 + 4 + 19 = 103 bytes. Stopping here rather than at the close leaves the
        // connection usable. Bytes beyond that are dropped with data, so a second answer must not
        // be on its way yet.
        if (headEnd != std::string::npos && data.size() >= headEnd + 4 + want) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return a;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // An end in the middle of the body returns an empty body, while the status and headers
        // already parsed stay set.
        if (n <= 0) return a;
        data.append(buf, static_cast<std::size_t>(n));
        a.any = true;
        // True just once, in the round that first completes the head; the assignment in the
        // condition records where the head ends.
        if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
            const std::string head = data.substr(0, headEnd);
            // at rests on the CR LF ahead of the next line, so a line starts at at + 2. head stops
            // short of its final CR LF, so for the last field find gives npos and the min puts the
            // head's size in its place.
            std::size_t at = head.find("\r\n");
            a.status = std::stoi(head.substr(9, 3));
            while (at != std::string::npos && at < head.size()) {
                const std::size_t end = std::min(head.find("\r\n", at + 2), head.size());
                const std::string line = head.substr(at + 2, end - at - 2);
                const auto colon = line.find(':');
                if (colon != std::string::npos) {
                    a.headers.emplace_back(line.substr(0, colon), line.substr(line.find_first_not_of(' ', colon + 1)));
                }
                at = end == head.size() ? std::string::npos : end;
            }
            const std::string length = a.header("Content-Length");
            // Without a Content-Length the answer counts as complete at the end of its head.
            want = length.empty() ? 0 : std::stoul(length);
        }
    }
    a.body = data.substr(headEnd + 4, want);
    return a;
}

// Whether the peer closed `fd` (end of file or reset) within a few seconds.
bool closedByPeer(int fd) {
    pollfd p{fd, POLLIN, 0};
    // No event within 10 s counts as still open.
    if (::poll(&p, 1, 10000) <= 0) return false;
    char c;
    // A byte that can be read gives false too. The answer must therefore have been read off first,
    // and true then also means that nothing followed it.
    return ::recv(fd, &c, 1, 0) <= 0;
}

// Once a held connection ended, the server frees its slot when it sees the
// end: new connections are tried until one is served, and that one is held.
bool servedAgain(const std::function<int()>& connect, const std::string& request, std::vector<int>& held) {
    for (int tries = 0; tries < 2000; ++tries) {
        const int fd = connect();
        sendAll(fd, request);
        // A connection the server closed unserved gives status 0 here and leads to another try
        // after 1 ms.
        if (readAnswer(fd).status == 200) {
            // Left open so that it takes up the freed slot; the caller closes it with the others
            // in held.
            held.push_back(fd);
            return true;
        }
        ::close(fd);
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// The cases send less body than they announce, such as 7 bytes of 100, or break the chunk framing.
// The route must not run on half a body; the client gets a 400 and the connection ends. closeAfter
// chooses between a client that ends its request and one that falls silent until the 30 ms
// time-out.
TEST(WebService, ABodyCutShortNeverReachesTheRoute) {
    std::atomic<int> routed{0};
    vesk::web::Service::Options options;
    options.readTimeout = 30ms;  // the stalled client below
    Running web(
        [&](const std::string&, Param& p, Session&) {
            ++routed;
            p.Success();
        },
        options);
    const std::string form = "application/x-www-form-urlencoded";
    struct Case {
        const char* what;
        std::string sent;
        bool closeAfter;  // the client stops writing; otherwise it stalls
        const char* body;
    } cases[] = {
        {"short form", "POST /x HTTP/1.1\r\nHost: x\r\nContent-Type: " + form +
                           "\r\nContent-Length: 100\r\n\r\na=1&b=2", true, "INCOMPLETE_BODY - Bad Request"},
        {"stalled form", "POST /x HTTP/1.1\r\nHost: x\r\nContent-Type: " + form +
                             "\r\nContent-Length: 100\r\n\r\na=1&b=2", false, "INCOMPLETE_BODY - Bad Request"},
        {"broken chunks", "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n4\r\na=ch\r\nzz\r\nunk\r\n0\r\n\r\n",
         true, "INCOMPLETE_BODY - Bad Request"},
        {"chunks cut short", "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\na=ch", true,
         "INCOMPLETE_BODY - Bad Request"},
        {"short put", "PUT /x HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\nabc", true,
         "INCOMPLETE_BODY - Bad Request"},
        {"short multipart", "POST /x HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
                            "Content-Length: 500\r\n\r\n--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1",
         true, "FILE_TOO_BIG - Bad Request"},
    };
    for (const Case& c : cases) {
        const int fd = connectTo(web.port());
        ASSERT_GE(fd, 0);
        sendAll(fd, c.sent);
        // Shuts only the sending side: the server sees the end of the request while the client can
        // still read the answer.
        if (c.closeAfter) ::shutdown(fd, SHUT_WR);
        Answer a = readAnswer(fd);
        EXPECT_EQ(a.status, 400) << c.what;
        EXPECT_EQ(a.body, c.body) << c.what;
        EXPECT_TRUE(closedByPeer(fd)) << c.what;
        ::close(fd);
    }
    EXPECT_EQ(routed, 0);
    EXPECT_EQ(exchange(web.port(), withBody("POST", "/x", form, "a=1")).status, 200);
    EXPECT_EQ(routed, 1);
}

// Each request here could be divided into body and next request in more than one way. With two
// lengths, the 3 ends the body after a=1, while the other number takes in the second request as
// well. The service must not choose: it answers 400 and closes, and the second request is never
// served.
TEST(WebService, BodiesFramedAmbiguouslyAreRefusedBeforeAnyRoute) {
    std::atomic<int> routed{0};
    Running web([&](const std::string& path, Param& p, Session&) {
        ++routed;
        p.Ret["path"] = path;
        p.Success();
    });
    // Each carries a second request that a reader framing the body otherwise would serve.
    const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
    struct Case {
        const char* what;
        std::string sent;
    } cases[] = {
        {"length not a number", "POST /x HTTP/1.1\r\nHost: x\r\n" + form + "Content-Length: abc\r\n\r\n" + smuggled},
        {"length with a sign", "POST /x HTTP/1.1\r\nHost: x\r\n" + form + "Content-Length: +3\r\n\r\na=1" + smuggled},
        {"length as a list", "POST /x HTTP/1.1\r\nHost: x\r\n" + form + "Content-Length: 3, 3\r\n\r\na=1" + smuggled},
        {"two lengths", "POST /x HTTP/1.1\r\nHost: x\r\n" + form + "Content-Length: 3\r\nContent-Length: " +
                            std::to_string(3 + smuggled.size()) + "\r\n\r\na=1" + smuggled},
        {"chunked and a length", "POST /x HTTP/1.1\r\nHost: x\r\n" + form +
                                     "Transfer-Encoding: chunked\r\nContent-Length: 8\r\n\r\n0\r\n\r\n" + smuggled},
        {"length and chunked on a GET", "GET /x HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
                                        "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled},
        {"a coding before chunked", "POST /x HTTP/1.1\r\nHost: x\r\n" + form +
                                        "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + smuggled},
        {"chunked twice", "POST /x HTTP/1.1\r\nHost: x\r\n" + form +
                              "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled},
    };
    for (const Case& c : cases) {
        const int fd = connectTo(web.port());
        ASSERT_GE(fd, 0);
        sendAll(fd, c.sent);
        Answer a = readAnswer(fd);
        EXPECT_EQ(a.status, 400) << c.what;
        EXPECT_EQ(a.body, "AMBIGUOUS_BODY - Bad Request") << c.what;
        // No cookie goes out with this refusal, unlike the one for a broken multipart body.
        EXPECT_TRUE(a.all("Set-Cookie").empty()) << c.what;
        EXPECT_TRUE(closedByPeer(fd)) << c.what;
        ::close(fd);
    }
    EXPECT_EQ(routed, 0);

    // Two equal lengths and plain chunks are one reading: served.
    const std::string twice = "POST /x HTTP/1.1\r\nHost: x\r\n" + form +
                              "Content-Length: 3\r\nContent-Length: 3\r\nConnection: close\r\n\r\na=1";
    EXPECT_EQ(exchange(web.port(), twice).status, 200);
    // The capital letter is deliberate input: names of transfer codings are case-insensitive.
    const std::string chunked = "POST /x HTTP/1.1\r\nHost: x\r\n" + form +
                                "Transfer-Encoding: Chunked\r\nConnection: close\r\n\r\n3\r\na=1\r\n0\r\n\r\n";
    EXPECT_EQ(exchange(web.port(), chunked).status, 200);
    EXPECT_EQ(routed, 2);

    // A GET's body is never read as the next request: the connection ends after the answer.
    const int fd = connectTo(web.port());
    ASSERT_GE(fd, 0);
    sendAll(fd, "GET /x HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" +
                    smuggled);
    Answer a = readAnswer(fd);
    EXPECT_EQ(a.status, 200);
    // The path shows that the answer belongs to the outer request; the close and the count of 3
    // show that its body was not served as a request of its own.
    EXPECT_EQ(nlohmann::json::parse(a.body)["path"], "/x");
    EXPECT_TRUE(closedByPeer(fd));
    ::close(fd);
    EXPECT_EQ(routed, 3);
}

// Raises the open-file limit to at least `want`; false when the hard limit is lower.
bool openFilesAtLeast(rlim_t want) {
    // Only the soft limit is raised, and only up to the hard one, which needs no privilege. The
    // change stays in force for the rest of the process, later tests included.
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
    if (lim.rlim_cur >= want) return true;
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < want) return false;
    lim.rlim_cur = want;
    return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

// Starts a connect without waiting for it, so one thread can have thousands under way. EINPROGRESS
// is the usual result on a non-blocking socket; how the connect ended is read from SO_ERROR once
// the descriptor is writable.
int connectNonBlocking(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Waits for `events` on every one of `fds` and calls `done` on each ready
// one until it returns true for each or the time is up; the count that did.
std::size_t awaitAll(const std::vector<int>& fds, std::uint32_t events, std::chrono::seconds limit,
                     const std::function<bool(int)>& done) {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    for (int fd : fds) {
        epoll_event e{};
        e.events = events;
        e.data.fd = fd;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
    }
    std::size_t count = 0;
    const auto end = std::chrono::steady_clock::now() + limit;
    epoll_event ready[256];
    while (count < fds.size() && std::chrono::steady_clock::now() < end) {
        // Waits 200 ms at most, so that the time limit is looked at even when nothing gets ready.
        // An error returns -1, and the loop below then runs zero times.
        const int n = ::epoll_wait(ep, ready, 256, 200);
        for (int k = 0; k < n; ++k) {
            // The callers ask for level-triggered events, so a descriptor left in the set is
            // reported again for as long as it is ready.
            if (!done(ready[k].data.fd)) continue;
            ::epoll_ctl(ep, EPOLL_CTL_DEL, ready[k].data.fd, nullptr);
            // The descriptor has just been taken off the set, so it is counted once; a closed
            // connection would otherwise be reported in every round.
            ++count;
        }
    }
    ::close(ep);
    return count;
}

// A head the library cannot read is answered by the library itself, and the
// connection ends there: the lines after a broken request line are no
// requests of the client's, though they may look like them.
TEST(WebService, AHeadThatCannotBeReadEndsItsConnection) {
    std::atomic<int> routed{0};
    Running web([&](const std::string& path, Param& p, Session&) {
        ++routed;
        p.Ret["path"] = path;
        p.Success();
    });
    const int fd = connectTo(web.port());
    ASSERT_GE(fd, 0);
    sendAll(fd, "NONSENSE\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n");
    Answer a = readAnswer(fd);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.header("Connection"), "close");
    EXPECT_TRUE(closedByPeer(fd));
    ::close(fd);
    EXPECT_EQ(routed, 0);
}

// The port is bound but not served until the connects are through and the requests written, so
// nothing is accepted early and the listen backlog alone has to hold the 2000 clients. Both
// connection limits are raised, so that neither refuses one.
TEST(WebService, TwoThousandSimultaneousConnectsAreAllAnswered) {
    constexpr int clients = 2000;
    // Client and server ends live in this one process, so a connection takes two descriptors; 200
    // more are for everything else, 4200 in all.
    if (!openFilesAtLeast(2 * clients + 200)) GTEST_SKIP() << "too few open files allowed";
    vesk::web::Service::Options options;
    options.maxConnections = 2 * clients;
    options.maxPerAddress = 2 * clients;  // all from one address
    // A busy machine may take seconds to reach the last of them: only the
    // backlog is tried here, not the head's deadline.
    options.readTimeout = std::chrono::seconds(60);
    Running web([](const std::string&, Param& p, Session&) { p.Success(); }, options, false);

    // Every connect completes while nothing accepts yet: the backlog holds them all.
    std::vector<int> fds;
    for (int i = 0; i < clients; ++i) {
        const int fd = connectNonBlocking(web.port());
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
    }
    // A non-blocking connect reports its end by becoming writable, whether it succeeded or not;
    // SO_ERROR is 0 for an established connection.
    const std::size_t connected = awaitAll(fds, EPOLLOUT, 30s, [](int fd) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        return err == 0;
    });
    EXPECT_EQ(connected, fds.size());

    const std::string request = get("/ping");
    // Nothing accepts yet, so the requests wait in the sockets' buffers until serve() is called.
    for (int fd : fds) sendAll(fd, request);
    web.serve();
    std::map<int, std::string> received;
    // done gives true when the server has ended the connection, not at the first data, so the
    // count is of finished exchanges. The bytes are gathered per descriptor, since many answers
    // arrive side by side.
    const std::size_t answered = awaitAll(fds, EPOLLIN, 60s, [&](int fd) {
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            received[fd].append(buf, static_cast<std::size_t>(n));
            return false;
        }
        // The request asks for Connection: close, so a read of 0 is the normal end. A read that
        // would block keeps the descriptor waiting. Other errors count as an end, and the search
        // for a 200 below then decides.
        return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    });
    EXPECT_EQ(answered, fds.size());
    int ok = 0;
    for (int fd : fds) {
        if (received[fd].rfind("HTTP/1.1 200 ", 0) == 0) ++ok;
        ::close(fd);
    }
    EXPECT_EQ(ok, clients);
}

// The resident memory of this process, in bytes.
std::size_t residentBytes() {
    std::size_t pages = 0, resident = 0;
    // statm counts in pages, first the total and then the resident part. Where it cannot be read
    // the result is 0.
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%zu %zu", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Posts a multipart body whose file part is `mib` MiB, sent from one block of
// 1 MiB, and reads the answer if one comes.
Answer postFile(int port, const std::string& target, std::size_t mib, const std::string& extra = "") {
    // One block is sent over and over, so the client's memory does not grow with the file. That
    // matters because client and service are measured together, as one process.
    static const std::string block(1 << 20, 'b');
    const std::string partHead = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.bin\"\r\n"
                                 "Content-Type: application/octet-stream\r\n\r\n";
    const std::string tail = "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"user_id\"\r\n\r\nu3\r\n--XyZ--\r\n";
    // Worked out from the three pieces, as the whole body never exists in one string. A shift by
    // 20 turns MiB into bytes: 30 gives 31457280.
    const std::uint64_t length = partHead.size() + (std::uint64_t(mib) << 20) + tail.size();
    const int fd = connectTo(port);
    if (fd < 0) return {};
    sendAll(fd, "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
                "Content-Length: " + std::to_string(length) + "\r\n" + extra + "\r\n" + partHead);
    // When the server refuses and closes early, the remaining sends fail and return, and an answer
    // is still looked for afterwards.
    for (std::size_t i = 0; i < mib; ++i) sendAll(fd, block);
    sendAll(fd, tail);
    Answer a = readAnswer(fd);
    ::close(fd);
    return a;
}

// The rule depends on the path: /upload takes up to 40 MiB into the temporary directory, other
// paths get the default rule and take no files. The route for /upload runs before the body is
// read, so it can refuse by the head alone and call ReadUploads only afterwards. routed counts
// calls of the route, read those that got past ReadUploads.
TEST(WebService, MultipartBodiesAreReadOnlyByRoutesTakingFilesOnceTheirGuardPassed) {
    vtest::TempDir temp;
    std::atomic<int> routed{0}, read{0};
    vesk::web::Service::Options options;
    options.uploads = [&](const std::string& path) {
        return path == "/upload" ? vesk::web::UploadRule{true, 40 << 20, temp.str()} : vesk::web::UploadRule{};
    };
    Running web(
        [&](const std::string& path, Param& p, Session&) {
            ++routed;
            // The header stands in for a login check, made while the body is still unread. The
            // cast to void allows writing the answer and leaving in one statement.
            if (p.Request.Header("X-Guard") == "refuse") return (void)p.Fail("Login first!");
            if (!p.ReadUploads()) return;
            ++read;
            const auto file = p.Request.Files.find("file");
            // -1 marks a request without a file and so keeps it apart from an empty file, whose
            // size is 0.
            p.Ret["size"] = file == p.Request.Files.end() ? -1 : static_cast<std::int64_t>(file->second->Size());
            p.Ret["user"] = p.GetParam("user_id");
            p.Ret["path"] = path;
            p.Success();
        },
        options);
    const std::string tooLarge = "FILE_TOO_BIG - Request Entity Too Large";
    auto head = [](const std::string& target, std::uint64_t length, const std::string& extra = "") {
        return "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
               "Content-Length: " + std::to_string(length) + "\r\n" + extra + "\r\n";
    };
    // Only the head is sent: whatever answers does so without the body.
    auto headOnly = [&](const std::string& request) {
        const int fd = connectTo(web.port());
        sendAll(fd, request);
        Answer a = readAnswer(fd);
        // The announced body never came, so the connection cannot carry another request and has to
        // end after the answer.
        EXPECT_TRUE(closedByPeer(fd)) << request;
        ::close(fd);
        return a;
    };

    // A route taking no files: a large body, or a file, is refused unread and unrouted.
    Answer big = headOnly(head("/plain", 90u << 20));
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(big.body, tooLarge);
    Answer file = exchange(web.port(), withBody("POST", "/plain", "multipart/form-data; boundary=XyZ",
                                                multipartBody("XyZ")));
    EXPECT_EQ(file.status, 413);
    EXPECT_EQ(file.body, tooLarge);
    EXPECT_EQ(routed, 0);
    // Its fields it takes.
    Answer fields = exchange(web.port(), withBody("POST", "/plain?user_id=q", "multipart/form-data; boundary=XyZ",
                                                  "--XyZ\r\nContent-Disposition: form-data; name=\"user_id\"\r\n\r\n"
                                                  "u2\r\n--XyZ--\r\n"));
    // u2 comes from the body and wins over the q in the query.
    EXPECT_EQ(nlohmann::json::parse(fields.body)["user"], "u2");
    EXPECT_EQ(nlohmann::json::parse(fields.body)["size"], -1);

    // The route taking files: its guard refuses before a byte of the body is read.
    Answer guarded = headOnly(head("/upload", 30u << 20, "X-Guard: refuse\r\n"));
    EXPECT_EQ(nlohmann::json::parse(guarded.body)["message"], "Login first!");
    // Past its limit: refused once the route asks, still unread.
    Answer over = headOnly(head("/upload", 50u << 20));
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(over.body, tooLarge);
    // Only the request with plain fields got past ReadUploads so far; the guarded and the
    // oversized one did not.
    EXPECT_EQ(read, 1);

    // Four at once within the limit, and four far past what the other route
    // takes: the files go to disk as they come, memory stays flat.
    std::vector<std::future<Answer>> posts;
    // Taken after the service has already handled requests, so that the difference is mostly due
    // to the posts below.
    const std::size_t before = residentBytes();
    for (int i = 0; i < 4; ++i) posts.push_back(std::async(std::launch::async, [&] {
        return postFile(web.port(), "/upload?user_id=q", 30);
    }));
    for (int i = 0; i < 4; ++i) posts.push_back(std::async(std::launch::async, [&] {
        return postFile(web.port(), "/plain", 90);
    }));
    for (int i = 0; i < 4; ++i) {
        Answer a = posts[static_cast<std::size_t>(i)].get();
        ASSERT_EQ(a.status, 200) << a.body;
        const nlohmann::json doc = nlohmann::json::parse(a.body);
        EXPECT_EQ(doc["size"], 30 << 20);
        EXPECT_EQ(doc["user"], "u3") << "the body's value comes before the query's";
    }
    // These are only waited for: the server may close while the client is still sending, so an
    // answer is not certain to be readable.
    for (std::size_t i = 4; i < posts.size(); ++i) posts[i].get();
    const std::size_t after = residentBytes();
    // The accepted files make 4 * 30 = 120 MiB and the refused bodies 4 * 90 = 360 MiB; growth
    // under 20 MiB shows that neither were gathered in memory.
    EXPECT_LT(after, before + (20u << 20)) << before << " -> " << after;
    // One from the request with plain fields and four from the uploads.
    EXPECT_EQ(read, 5);
    EXPECT_TRUE(std::filesystem::is_empty(temp.path())) << "the files were unlinked";
}

// Feeds a head that never ends in three ways: many fields, one endless field and an endless
// request line. The service has to answer 431 and close before memory grows by 16 MiB, and the
// route must not run.
TEST(WebService, AHeaderFloodIsRefusedWithMemoryFlat) {
    std::atomic<int> routed{0};
    Running web([&](const std::string&, Param& p, Session&) {
        ++routed;
        p.Success();
    });
    struct Flood {
        const char* what;
        std::string start;
        std::string repeat;  // sent again and again, up to 64 MiB in all
    } floods[] = {
        {"many header lines", "GET / HTTP/1.1\r\nHost: x\r\n", "X-Filler: 0123456789\r\n"},
        {"one endless header line", "GET / HTTP/1.1\r\nHost: x\r\nX-Filler: ", std::string(4096, 'a')},
        {"an endless request line", "GET /", std::string(4096, 'a')},
    };
    for (const Flood& f : floods) {
        std::string chunk;
        while (chunk.size() < (1u << 20)) chunk += f.repeat;
        // Measured after chunk was filled, so that the client's own block does not count as
        // growth.
        const std::size_t before = residentBytes();
        const int fd = connectTo(web.port());
        ASSERT_GE(fd, 0);
        sendAll(fd, f.start);
        std::size_t sent = 0;
        // Until the server answers (and stops reading) or 64 MiB went out.
        while (sent < (64u << 20)) {
            pollfd p{fd, POLLIN | POLLOUT, 0};
            // Goes on only while the socket is merely writable. An answer to read, a hang-up or an
            // error shows up as another bit and ends the flood, as do 10 s without any event.
            if (::poll(&p, 1, 10000) <= 0 || (p.revents & ~POLLOUT) != 0) break;
            // MSG_DONTWAIT keeps the send from blocking when the server no longer reads and the
            // buffers are full; EAGAIN then leads back to poll, which can see the answer.
            const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN) break;
            if (n > 0) sent += static_cast<std::size_t>(n);
        }
        Answer a = readAnswer(fd);
        EXPECT_EQ(a.status, 431) << f.what;
        EXPECT_EQ(a.header("Connection"), "close") << f.what;
        ::close(fd);
        const std::size_t after = residentBytes();
        EXPECT_LT(after, before + (16u << 20)) << f.what << ": " << before << " -> " << after;
    }
    EXPECT_EQ(routed, 0);

    // Just within the limits: served.
    std::string head = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    // With Host and Connection these make 252 fields, which the service still accepts.
    for (int i = 0; i < 250; ++i) head += "X-H" + std::to_string(i) + ": v\r\n";
    EXPECT_EQ(exchange(web.port(), head + "\r\n").status, 200);
    EXPECT_EQ(routed, 1);
}

// Three kept-alive connections fill the cap, and further ones are closed unserved. The log gets
// one line per burst and not per refusal: four refusals in the first burst, one in the second, two
// lines.
TEST(WebService, ConnectionsBeyondTheCapAreClosedAtOnceAndLoggedOncePerBurst) {
    vesk::web::Service::Options options;
    options.maxConnections = 3;
    Running web([](const std::string&, Param& p, Session&) { p.Success(); }, options);
    const std::string keepAlive = "GET /k HTTP/1.1\r\nHost: x\r\n\r\n";

    // Three connections served and kept open.
    auto openServed = [&] {
        // Reading the answer makes sure the connection has been accepted before the test goes on;
        // the open descriptor then holds its slot.
        const int fd = connectTo(web.port());
        sendAll(fd, keepAlive);
        EXPECT_EQ(readAnswer(fd).status, 200);
        return fd;
    };
    std::vector<int> held;
    for (int i = 0; i < 3; ++i) held.push_back(openServed());

    testing::internal::CaptureStdout();
    // A burst beyond the cap: each closed without a byte.
    for (int i = 0; i < 4; ++i) {
        const int fd = connectTo(web.port());
        ASSERT_GE(fd, 0);
        sendAll(fd, keepAlive);
        // A single byte of an answer would make this false, so it also checks that nothing was
        // sent.
        EXPECT_TRUE(closedByPeer(fd)) << i;
        ::close(fd);
    }
    // One held connection ends: a new one is served again (once the server saw the end).
    ::close(held.back());
    held.pop_back();
    // Being served again shows that a slot had come free, which ends the first burst; held is back
    // at three, so the next connection is refused and logged anew.
    EXPECT_TRUE(servedAgain([&] { return connectTo(web.port()); }, keepAlive, held));
    // A second burst.
    const int fd = connectTo(web.port());
    EXPECT_TRUE(closedByPeer(fd));
    ::close(fd);
    const std::string out = testing::internal::GetCapturedStdout();
    std::size_t lines = 0;
    for (auto at = out.find("More than 3 web connections"); at != std::string::npos;
         at = out.find("More than 3 web connections", at + 1)) {
        ++lines;
    }
    // The retries above still belong to the first burst.
    EXPECT_EQ(lines, 2u) << out;
    for (int h : held) ::close(h);
}

// The time-out covers the head as a whole. If each byte started it afresh, a client could hold a
// connection for as long as it kept trickling.
TEST(WebService, ARequestHeadTrickledInMustArriveWholeWithinTheReadTimeOut) {
    vesk::web::Service::Options options;
    options.readTimeout = std::chrono::milliseconds(100);
    std::atomic<int> routed{0};
    Running web(
        [&](const std::string&, Param& p, Session&) {
            ++routed;
            p.Success();
        },
        options);
    // These are 46 bytes, which at 15 ms each take about 690 ms, far beyond the 100 ms allowed.
    // Sent in one piece at the end of the test, the same head is served.
    const std::string head = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    const int fd = connectTo(web.port());
    ASSERT_GE(fd, 0);
    // Each byte well within the time-out of the one before; the head as a
    // whole not.
    for (const char c : head) {
        // A failed send means that the server has already closed, so there is no point in going
        // on.
        if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    // Refused (a 400 at most) and closed, never served.
    EXPECT_NE(readAnswer(fd).status, 200);
    EXPECT_TRUE(closedByPeer(fd));
    ::close(fd);
    EXPECT_EQ(routed, 0);
    EXPECT_EQ(exchange(web.port(), head).status, 200) << "a head that comes whole is served";
}

// The time allowed grows with what has arrived: 10 s, plus one second per 1,000 bytes. 5,000 bytes
// therefore earn 10 + 5 = 15 s; at 14 s the rest still counts, at 16 s the body is cut off. The
// test clock moves only by advance, so these seconds cost no real waiting.
TEST(WebService, ABodyMustKeepUpTheMinimumRateOnTheClock) {
    auto clock = std::make_shared<vesk::TestClock>(vesk::localDateTime(2024, 3, 9, 12, 0, 0));
    vesk::ScopedClock scoped(clock);
    vesk::web::Service::Options options;
    options.bodyTimeout = 10s;
    options.minBodyRate = 1000;
    // Only the rate is tried here: the 14 s pause would otherwise pass the
    // wait for each read, whenever the loop looked before the rest came.
    options.readTimeout = 60s;
    std::atomic<int> routed{0};
    Running web(
        [&](const std::string&, Param& p, Session&) {
            ++routed;
            p.Ret["size"] = p.GetParam("a").size();
            p.Success();
        },
        options);
    // Two characters for a= and 99998 for the value make the 100000 bytes the head announces.
    const std::string body = "a=" + std::string(99998, 'x');
    const std::string head = "POST /x HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                             "Content-Length: 100000\r\nConnection: close\r\n\r\n";

    // 5,000 bytes earn 5 s besides the 10: at 14 s the rest still comes in time.
    const int honest = connectTo(web.port());
    ASSERT_GE(honest, 0);
    sendAll(honest, head + body.substr(0, 5000));
    // The clock may move only once the service has a deadline on it; a deadline set after the
    // advance would start from the later time, and the 14 s would not count.
    ASSERT_TRUE(clock->waitForDeadlines(1));
    clock->advance(14s);
    sendAll(honest, body.substr(5000));
    Answer served = readAnswer(honest);
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(nlohmann::json::parse(served.body)["size"], 99998);
    ::close(honest);
    EXPECT_EQ(routed, 1);

    // The same 5,000 bytes, and nothing more by 16 s: closed, the route never runs.
    const int slow = connectTo(web.port());
    ASSERT_GE(slow, 0);
    sendAll(slow, head + body.substr(0, 5000));
    ASSERT_TRUE(clock->waitForDeadlines(2));
    clock->advance(16s);
    Answer cut = readAnswer(slow);
    EXPECT_EQ(cut.status, 400);
    EXPECT_EQ(cut.body, "INCOMPLETE_BODY - Bad Request");
    EXPECT_TRUE(closedByPeer(slow));
    ::close(slow);
    EXPECT_EQ(routed, 1);
}

// A connection to the service from the loopback address `from`.
int connectFrom(int port, const char* from) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // bind has to come first, as connect would otherwise choose the source address itself.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One address fills its own three slots and is refused further ones while another address still
// gets its three. Together they hold 6 of the 8 slots, so the refusals can only come from the
// limit per address.
TEST(WebService, OneAddressCannotHoldEverySlot) {
    vesk::web::Service::Options options;
    options.maxConnections = 8;
    options.maxPerAddress = 3;
    Running web([](const std::string&, Param& p, Session&) { p.Success(); }, options);
    const std::string keepAlive = "GET /k HTTP/1.1\r\nHost: x\r\n\r\n";
    auto openServed = [&](const char* from) {
        const int fd = connectFrom(web.port(), from);
        EXPECT_GE(fd, 0) << from;
        sendAll(fd, keepAlive);
        EXPECT_EQ(readAnswer(fd).status, 200) << from;
        return fd;
    };
    std::vector<int> held;
    for (int i = 0; i < 3; ++i) held.push_back(openServed("127.0.0.1"));

    testing::internal::CaptureStdout();
    // Its fourth and fifth: closed at once, unserved.
    for (int i = 0; i < 2; ++i) {
        const int fd = connectFrom(web.port(), "127.0.0.1");
        ASSERT_GE(fd, 0);
        sendAll(fd, keepAlive);
        EXPECT_TRUE(closedByPeer(fd)) << i;
        ::close(fd);
    }
    // Another address is served meanwhile, up to its own three.
    for (int i = 0; i < 3; ++i) held.push_back(openServed("127.0.0.2"));
    const std::string out = testing::internal::GetCapturedStdout();
    std::size_t lines = 0;
    for (auto at = out.find("More than 3 web connections from 127.0.0.1"); at != std::string::npos;
         at = out.find("More than 3 web connections from 127.0.0.1", at + 1)) {
        ++lines;
    }
    // Two refusals, one line: this limit is logged once per burst too, and the line names the
    // address.
    EXPECT_EQ(lines, 1u) << out;

    // One of the first address's ends: it is served again once the server saw the end.
    ::close(held.front());
    held.erase(held.begin());
    EXPECT_TRUE(servedAgain([&] { return connectFrom(web.port(), "127.0.0.1"); }, keepAlive, held));
    for (int h : held) ::close(h);
}

// Threads of this process.
long ownThreads() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // "Threads:" has 8 characters; stol skips the blank that follows and reads the number.
        if (line.starts_with("Threads:")) return std::stol(line.substr(8));
    }
    return -1;
}

// 300 connections that are silent, half sent or never read from must neither cost a thread each
// nor hold one of the two workers. Fresh clients therefore still get answers, and the thread count
// grows by maxWorkers at most.
TEST(WebService, WaitingConnectionsCostNoThreadAndNonReadersHoldNoWorker) {
    vesk::web::Service::Options options;
    options.maxWorkers = 2;
    std::atomic<int> routed{0};
    Running web(
        [&](const std::string&, Param& p, Session&) {
            ++routed;
            // Makes the answers large, so that a client that pipelines without reading soon has
            // full buffers: 20 rounds of 200 requests would bring 4000 answers, about 8 MB.
            p.Ret["pad"] = std::string(2000, 'p');
            p.Success();
        },
        options);
    const std::string ask = "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    // Makes sure that the service is up and has served before its threads are counted.
    ASSERT_EQ(exchange(web.port(), ask).status, 200);
    const long threadsBefore = ownThreads();

    // Silent connections, heads and form bodies trickled part way, and
    // clients pipelining requests without reading a byte of the answers.
    const std::string pipelined = [] {
        std::string r;
        for (int i = 0; i < 200; ++i) r += "GET /p HTTP/1.1\r\nHost: x\r\n\r\n";
        return r;
    }();
    std::vector<int> held;
    for (int i = 0; i < 300; ++i) {
        const int fd = connectTo(web.port());
        ASSERT_GE(fd, 0);
        // Gives 75 connections of each kind: silent, cut off within a header field, 3 bytes of a
        // body of 1000, and pipelining without reading.
        switch (i % 4) {
            case 0: break;
            case 1: sendAll(fd, "GET /slow HTTP/1.1\r\nHost: x\r\nX-Part"); break;
            case 2: sendAll(fd, "POST /f HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\na=1"); break;
            case 3:
                for (int k = 0; k < 20; ++k) {
                    // Must not block, or the test itself would wait for the server to read on.
                    // Full buffers make the send fail, and the break leaves this inner loop only.
                    if (::send(fd, pipelined.data(), pipelined.size(), MSG_NOSIGNAL | MSG_DONTWAIT) <= 0) break;
                }
                break;
        }
        held.push_back(fd);
    }
    // Every fresh client is served meanwhile, by the two workers.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(exchange(web.port(), ask).status, 200) << i;
    EXPECT_LE(ownThreads(), threadsBefore + options.maxWorkers) << "threads: " << threadsBefore << " before";
    for (int fd : held) ::close(fd);
}

// maxFormBytes limits ordinary bodies, and noBody forbids any for /none. Where a length is given
// the head alone brings the refusal; chunked bodies carry no length and are refused once they have
// grown too long.
TEST(WebService, BodiesPastTheirRoutesLimitAreRefusedUnreadBeforeTheRoute) {
    vesk::web::Service::Options options;
    options.maxFormBytes = 4096;
    options.uploads = [](const std::string& path) {
        vesk::web::UploadRule rule;
        rule.noBody = path == "/none";
        return rule;
    };
    std::atomic<int> routed{0};
    Running web(
        [&](const std::string&, Param& p, Session&) {
            ++routed;
            p.Ret["a"] = p.GetParam("a");
            p.Success();
        },
        options);
    const std::string form = "application/x-www-form-urlencoded";
    struct Case {
        const char* what;
        std::string head;  // sent alone: the body never comes
        int status;
    } cases[] = {
        {"a form past the limit", "POST /f HTTP/1.1\r\nHost: x\r\nContent-Type: " + form +
                                      "\r\nContent-Length: 10485760\r\n\r\n", 413},
        {"any body to a route taking none", "POST /none HTTP/1.1\r\nHost: x\r\nContent-Type: " + form +
                                                "\r\nContent-Length: 10\r\n\r\n", 413},
        {"a put past the limit", "PUT /f HTTP/1.1\r\nHost: x\r\nContent-Length: 10485760\r\n\r\n", 413},
    };
    for (const Case& c : cases) {
        const int fd = connectTo(web.port());
        ASSERT_GE(fd, 0);
        sendAll(fd, c.head);
        Answer a = readAnswer(fd);
        EXPECT_EQ(a.status, c.status) << c.what;
        EXPECT_EQ(a.body, "FILE_TOO_BIG - Request Entity Too Large") << c.what;
        EXPECT_TRUE(closedByPeer(fd)) << c.what;
        ::close(fd);
    }
    EXPECT_EQ(routed, 0);
    // Chunks growing past the limit are refused too.
    const std::string chunk = std::string(2000, 'b');
    // 7d0 is 2000 in hexadecimal. Two chunks make 4000 bytes and still fit into 4096; the third
    // would make 6000.
    const std::string chunked = "POST /f HTTP/1.1\r\nHost: x\r\nContent-Type: " + form +
                                "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
                                "7d0\r\n" + chunk + "\r\n7d0\r\n" + chunk + "\r\n7d0\r\n" + chunk + "\r\n0\r\n\r\n";
    EXPECT_EQ(exchange(web.port(), chunked).status, 413);
    EXPECT_EQ(routed, 0);
    // Within the limit, and an empty body to the route taking none: served.
    Answer within = exchange(web.port(), withBody("POST", "/f", form, "a=" + std::string(4000, 'x')));
    // With a= the body has 4002 bytes, just under the limit of 4096.
    EXPECT_EQ(within.status, 200);
    // Content-Length: 0 counts as no body, so noBody does not refuse it.
    EXPECT_EQ(exchange(web.port(), withBody("POST", "/none", form, "")).status, 200);
    EXPECT_EQ(routed, 2);
}

// The fortieth answer announces the end with Connection: close, and the close follows; the 39
// before it carry no Connection field. The loop starts at 1, so i is the request's number on the
// connection.
TEST(WebService, AKeptAliveConnectionCarriesManyRequestsUpToItsLimit) {
    vesk::web::Service::Options options;
    options.keepAliveRequests = 40;
    Running web([](const std::string&, Param& p, Session&) { p.Success(); }, options);
    const int fd = connectTo(web.port());
    ASSERT_GE(fd, 0);
    for (int i = 1; i <= 40; ++i) {
        sendAll(fd, "GET /k HTTP/1.1\r\nHost: x\r\n\r\n");
        Answer a = readAnswer(fd);
        ASSERT_EQ(a.status, 200) << i;
        EXPECT_EQ(a.body, "{\"message\":\"success\",\"result\":true}\n");
        EXPECT_EQ(a.header("Connection"), i == 40 ? "close" : "") << i;
    }
    EXPECT_TRUE(closedByPeer(fd));
    ::close(fd);
}

// The task waits up to 10 s for the test to say that it has the whole answer, and reports whether
// that came. If the answer were held back until the task was done, the wait would run out and the
// result would be false.
TEST(WebService, TasksAfterTheAnswerRunOnceTheClientHasIt) {
    std::promise<void> clientHasAnswer;
    std::shared_future<void> hasAnswer = clientHasAnswer.get_future().share();
    std::promise<bool> taskRan;
    std::future<bool> ranAfter = taskRan.get_future();
    Running web([&](const std::string&, Param& p, Session&) {
        // hasAnswer is copied into the task, while taskRan is used by reference and has to live
        // until the task is done; the wait on ranAfter sees to that.
        vesk::web::AfterAnswer([&, hasAnswer] {
            // Had the task run before the answer went out, the client would
            // still be waiting for it.
            taskRan.set_value(hasAnswer.wait_for(10s) == std::future_status::ready);
        });
        p.Success();
    });
    const int fd = connectTo(web.port());
    ASSERT_GE(fd, 0);
    const std::string request = "GET /x HTTP/1.1\r\nHost: x\r\n\r\n";  // kept alive
    ASSERT_EQ(::write(fd, request.data(), request.size()), ssize_t(request.size()));
    std::string data;
    const std::string body = "{\"message\":\"success\",\"result\":true}\n";
    // The connection stays open, so the end of the answer is recognised by its known body and not
    // by a close.
    while (!data.ends_with(body)) {
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 10000), 1) << data;
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        ASSERT_GT(n, 0) << data;
        data.append(buf, size_t(n));
    }
    clientHasAnswer.set_value();
    ASSERT_EQ(ranAfter.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(ranAfter.get());
    ::close(fd);

    // Outside a served request the task runs at once.
    bool ran = false;
    vesk::web::AfterAnswer([&] { ran = true; });
    EXPECT_TRUE(ran);
}

}  // namespace

// ---- The static-file answer ----

// A file served by ServeContent at every path, with a fixed modification time.
struct ServedFile {
    static constexpr std::time_t modified = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
    std::filesystem::path path;
    std::uint64_t size = 0;
    // Declared last, so the service is stopped before path and size, which its route reads, are
    // destroyed.
    Running web;

    explicit ServedFile(const std::string& content, std::uint64_t sparseSize = 0,
                        vesk::web::Service::Options options = {})
        : path(std::filesystem::temp_directory_path() / ("serve-" + std::to_string(::getpid()) + "-" +
                                                         std::to_string(counter()++))),
          web([this](const std::string&, Param& p, Session&) {
              // Opened anew for each request and passed on in a shared pointer, so the descriptor
              // can outlive the call of the route.
              auto fd = std::make_shared<vesk::UniqueFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
              if (!*fd) return (void)p.SendError(404, "missing");
              vesk::web::ServeContent(p, fd, size, modified);
          },
              options) {
        {
            // The inner block closes the stream, so the content is written out before size and
            // times are taken care of. The service already runs by now, but no test sends a
            // request until the constructor is done.
            std::ofstream out(path, std::ios::binary);
            out << content;
        }
        // Extends the file with zero bytes, normally without using disk space for them; this is
        // how the streaming test gets its 200 MiB.
        if (sparseSize) std::filesystem::resize_file(path, sparseSize);
        size = std::filesystem::file_size(path);
        // Comes after the last change to the file, since writing or resizing would move the
        // modification time away from the one passed to ServeContent.
        const timespec times[2] = {{modified, 0}, {modified, 0}};
        ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
    ~ServedFile() { std::filesystem::remove(path); }

    Answer get(const std::string& headers = "", const std::string& method = "GET") {
        return exchange(web.port(), method + " /f HTTP/1.1\r\nHost: x\r\n" + headers + "Connection: close\r\n\r\n");
    }

    // Keeps apart the names of several files made in one process; the process ID in the name does
    // so for parallel runs.
    static int& counter() {
        static int n = 0;
        return n;
    }
};

TEST(ServeContent, WholeFileHeadAndConditionals) {
    ServedFile f("hello, plain world\n");
    const std::string lastModified = "Tue, 14 Nov 2023 22:13:20 GMT";

    Answer whole = f.get();
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, "hello, plain world\n");
    // Neither the path /f nor the arguments of ServeContent carry a file extension, so the type
    // does not come from one.
    EXPECT_EQ(whole.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(whole.header("Content-Length"), "19");
    EXPECT_EQ(whole.header("Last-Modified"), lastModified);
    EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");

    Answer head = f.get("", "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    // HEAD announces the 19 bytes a GET would bring and sends none of them.
    EXPECT_EQ(head.header("Content-Length"), "19");
    EXPECT_EQ(head.header("Last-Modified"), lastModified);

    struct Case {
        std::string headers;
        int status;
        std::string body;
    };
    // The file's date is compared to the second: If-Modified-Since with the same or a later date
    // gives 304, one second earlier gives the whole file. The older date form with the full
    // weekday is understood, and an unreadable date is ignored. If-Unmodified-Since with an
    // earlier date fails with 412.
    const Case cases[] = {
        {"If-Modified-Since: " + lastModified + "\r\n", 304, ""},
        {"If-Modified-Since: Wed, 15 Nov 2023 00:00:00 GMT\r\n", 304, ""},
        {"If-Modified-Since: Tuesday, 14-Nov-23 22:13:20 GMT\r\n", 304, ""},
        {"If-Modified-Since: Tue, 14 Nov 2023 22:13:19 GMT\r\n", 200, "hello, plain world\n"},
        {"If-Modified-Since: not a date\r\n", 200, "hello, plain world\n"},
        {"If-Unmodified-Since: Tue, 14 Nov 2023 22:13:19 GMT\r\n", 412, ""},
        {"If-Unmodified-Since: " + lastModified + "\r\n", 200, "hello, plain world\n"},
        // If-Range: the exact date keeps the range; another date or an entity tag asks for the whole.
        {"Range: bytes=0-4\r\nIf-Range: " + lastModified + "\r\n", 206, "hello"},
        {"Range: bytes=0-4\r\nIf-Range: Tue, 14 Nov 2023 22:13:19 GMT\r\n", 200, "hello, plain world\n"},
        {"Range: bytes=0-4\r\nIf-Range: \"abc\"\r\n", 200, "hello, plain world\n"},
    };
    for (const Case& c : cases) {
        Answer a = f.get(c.headers);
        EXPECT_EQ(a.status, c.status) << c.headers;
        EXPECT_EQ(a.body, c.body) << c.headers;
        // A 304 has no body and hence no type, but still tells the date.
        if (c.status == 304) {
            EXPECT_EQ(a.header("Last-Modified"), lastModified);
            EXPECT_EQ(a.header("Content-Type"), "") << c.headers;
        }
    }
}

TEST(ServeContent, Ranges) {
    const std::string content = "0123456789abcdefghij";  // 20 bytes
    ServedFile f(content);
    struct Case {
        std::string range;
        int status;
        std::string body;
        std::string contentRange;
    };
    // Both ends of a range are included, so 0-4 is five bytes. An open end runs to byte 19; -3
    // counts from the end, 20 - 3 = 17; -50 asks for more than there is and starts at 0; 18-99 is
    // cut at 19. 20- starts behind the last byte and -0 asks for nothing, so both give 416 with
    // only the size in Content-Range.
    const Case cases[] = {
        {"bytes=0-4", 206, "01234", "bytes 0-4/20"},
        {"bytes=15-", 206, "fghij", "bytes 15-19/20"},
        {"bytes=-3", 206, "hij", "bytes 17-19/20"},
        {"bytes=-50", 206, content, "bytes 0-19/20"},
        {"bytes=18-99", 206, "ij", "bytes 18-19/20"},
        {"bytes=25-30, 3-3", 206, "3", "bytes 3-3/20"},  // an unsatisfiable range among others is left out
        {"bytes=20-", 416, "", "bytes */20"},
        {"bytes=-0", 416, "", "bytes */20"},
        // Ranges that add up to more than the file: the whole file once.
        {"bytes=0-19,0-19", 200, content, ""},
    };
    for (const Case& c : cases) {
        Answer a = f.get("Range: " + c.range + "\r\n");
        EXPECT_EQ(a.status, c.status) << c.range;
        // The body of a 416 is an error text, so only its message is looked for. Content-Length
        // has to match the body in either case.
        if (c.status != 416) {
            EXPECT_EQ(a.body, c.body) << c.range;
        } else {
            EXPECT_NE(a.body.find("Range Not Satisfiable"), std::string::npos) << c.range;
        }
        EXPECT_EQ(a.header("Content-Range"), c.contentRange) << c.range;
        EXPECT_EQ(a.header("Content-Length"), std::to_string(a.body.size())) << c.range;
    }

    // Several ranges: one multipart/byteranges answer, parts in the order asked.
    Answer multi = f.get("Range: bytes=0-1,10-12\r\n");
    ASSERT_EQ(multi.status, 206);
    const std::string type = multi.header("Content-Type");
    const std::string prefix = "multipart/byteranges; boundary=";
    ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
    // The server chooses the boundary, so it is read off the header and used to build the expected
    // body. That body opens with a CR LF ahead of the first delimiter, and each part repeats the
    // type and gives its own range.
    const std::string b = type.substr(prefix.size());
    EXPECT_EQ(multi.body, "\r\n--" + b + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 0-1/20\r\n\r\n01" +
                              "\r\n--" + b + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 10-12/20\r\n\r\nabc" +
                              "\r\n--" + b + "--\r\n");
    EXPECT_EQ(multi.header("Content-Length"), std::to_string(multi.body.size()));

    // A range with HEAD: the headers of the part, no body.
    Answer head = f.get("Range: bytes=0-4\r\n", "HEAD");
    EXPECT_EQ(head.status, 206);
    EXPECT_EQ(head.header("Content-Length"), "5");
    EXPECT_EQ(head.body, "");
}

// VmHWM is the highest resident size the process has reached, in KiB. It keeps a short peak that a
// reading after the transfer would miss. The label has 6 characters, and -1 means that the line
// was not found.
long peakKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// The client counts the bytes and keeps little more than the head, since it shares the process
// with the service and a stored body would show up in the same measurement.
TEST(ServeContent, LargeFileStreamsWithFlatMemory) {
    constexpr std::uint64_t size = 200ull << 20;
    ServedFile f("start", size);
    const long before = peakKiB();
    const int fd = connectTo(f.web.port());
    ASSERT_GE(fd, 0);
    const std::string request = "GET /f HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    std::uint64_t received = 0;
    std::string head;
    std::vector<char> buf(1 << 16);
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 30000) <= 0) break;
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0) break;
        // Collects until the blank line has been seen. A read may bring body bytes along, which
        // does not matter because headEnd marks where the head stops.
        if (head.size() < 4096 && head.find("\r\n\r\n") == std::string::npos) head.append(buf.data(), n);
        received += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    const auto headEnd = head.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 200");
    EXPECT_NE(head.find("Content-Length: " + std::to_string(size)), std::string::npos) << head.substr(0, headEnd);
    // received covers head and body; without the head and the 4 bytes of its blank line the file's
    // size has to remain.
    EXPECT_EQ(received - (headEnd + 4), size);
    // The answer never sat in memory: far less growth than its size.
    EXPECT_LT(peakKiB() - before, 64 * 1024);
}

// Forty clients each ask for 16 MiB and do not read, so their answers stall on full buffers. With
// two workers, others can be served only if no worker waits for such a client.
TEST(ServeContent, ClientsNotReadingAStreamedFileHoldNoWorker) {
    std::string content(16 << 20, '\0');
    // The pattern repeats every 23 bytes, and no power of two is a multiple of 23, so a block of
    // such a size that was lost or sent twice would show in the comparison.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 23);
    vesk::web::Service::Options options;
    options.maxWorkers = 2;
    // The stalled readers must not be dropped before the last of them is read below.
    options.writeTimeout = std::chrono::seconds(60);
    // The waiting reader's next request may come long after the server wrote
    // the last of the file when the machine is busy.
    options.keepAliveTimeout = std::chrono::seconds(60);
    ServedFile f(content, 0, options);
    ASSERT_EQ(f.get("Range: bytes=0-0\r\n").status, 206);
    const long threadsBefore = ownThreads();
    // Declared after f, so these connections are closed before the service stops.
    std::vector<vesk::UniqueFd> idle;
    for (int i = 0; i < 40; ++i) {
        idle.emplace_back(connectTo(f.web.port()));
        ASSERT_TRUE(idle.back());
        sendAll(idle.back().get(), "GET /f HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    // Fresh clients are served meanwhile by the two workers, none of whom
    // waits for a reader.
    for (int i = 0; i < 10; ++i) {
        const Answer a = f.get("Range: bytes=100-104\r\n");
        EXPECT_EQ(a.status, 206) << i;
        // 100 % 23 is 8, so the five bytes are ijklm.
        EXPECT_EQ(a.body, content.substr(100, 5)) << i;
    }
    EXPECT_LE(ownThreads(), threadsBefore + options.maxWorkers) << "threads: " << threadsBefore << " before";
    // A waiting reader still gets the whole file, byte for byte, and its
    // connection carries its next request.
    const int fd = idle.back().get();
    Answer whole = readAnswer(fd);
    EXPECT_EQ(whole.status, 200);
    // Compared inside EXPECT_TRUE, so that a mismatch does not print 16 MiB of text.
    EXPECT_TRUE(whole.body == content);
    sendAll(fd, "GET /f HTTP/1.1\r\nHost: x\r\nRange: bytes=5-6\r\n\r\n");
    EXPECT_EQ(readAnswer(fd).body, content.substr(5, 2));
}
