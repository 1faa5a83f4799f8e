#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "vesk/crypto/hash.h"
#include "vesk/web/web.h"

namespace {

using namespace std::chrono_literals;
using vesk::web::Param;
using vesk::web::Session;

// An answer as it came over the wire.
struct Answer {
    bool any = false;  // false: the connection closed without a byte
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::vector<std::string> all(std::string name) const {
        std::vector<std::string> out;
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        for (auto [key, value] : headers) {
            std::transform(key.begin(), key.end(), key.begin(), ::tolower);
            if (key == name) out.push_back(value);
        }
        return out;
    }
    std::string header(const std::string& name) const {
        auto v = all(name);
        return v.empty() ? "" : v.front();
    }
};

int connectTo(int port, bool v6 = false) {
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    int rc;
    if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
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
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) break;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    a.any = !data.empty();
    const auto headEnd = data.find("\r\n\r\n");
    if (headEnd == std::string::npos) return a;
    a.status = std::stoi(data.substr(9, 3));
    std::size_t at = data.find("\r\n") + 2;
    while (at < headEnd) {
        const auto end = data.find("\r\n", at);
        const std::string line = data.substr(at, end - at);
        const auto colon = line.find(':');
        a.headers.emplace_back(line.substr(0, colon), line.substr(line.find_first_not_of(' ', colon + 1)));
        at = end + 2;
    }
    a.body = data.substr(headEnd + 4);
    return a;
}

std::string get(const std::string& target, const std::string& extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + extra + "Connection: close\r\n\r\n";
}

std::string withBody(const std::string& method, const std::string& target, const std::string& type,
                     const std::string& body, const std::string& extra = "") {
    return method + " " + target + " HTTP/1.1\r\nHost: x\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "Connection: close\r\n\r\n" +
           body;
}

class Counting : public vesk::web::CustomSession {
public:
    explicit Counting(std::atomic<int>& released) : released_(released) {}
    void Release() override { ++released_; }

private:
    std::atomic<int>& released_;
};

// A service on a free loopback port with its own session table.
struct Running {
    std::atomic<int> made{0}, released{0};
    vesk::web::SessionTable table{[this] {
        ++made;
        return std::make_shared<Counting>(released);
    }};
    vesk::web::Service service;
    std::thread thread;

    explicit Running(vesk::web::DocHandler handler) : service(table, std::move(handler)) {
        vesk::Error err = service.Bind(0);
        EXPECT_FALSE(err) << err.text();
        thread = std::thread([this] { EXPECT_FALSE(service.Serve()); });
    }
    ~Running() {
        service.Stop();
        thread.join();
    }
    int port() const { return service.Port(); }
};

std::string cookieValue(const std::string& setCookie) {
    const std::string prefix = "vesksessionID=";
    if (setCookie.rfind(prefix, 0) != 0) return "";
    return setCookie.substr(prefix.size(), setCookie.find(';') - prefix.size());
}

TEST(WebService, CookieSessionLifeCycle) {
    auto clock = std::make_shared<vesk::TestClock>(vesk::localDateTime(2024, 3, 9, 12, 0, 0));
    vesk::ScopedClock scoped(clock);
    std::mutex seenMutex;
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
    ASSERT_EQ(id.size(), 36u) << setCookie;
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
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
    EXPECT_EQ(web.made, 3);
    std::lock_guard lock(seenMutex);
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0], id);
    EXPECT_EQ(seen[1], id);
    EXPECT_EQ(seen[2], id2);
    EXPECT_NE(seen[3], id);
    EXPECT_EQ(seen[4], id);
}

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
    nlohmann::json chunked = doc(exchange(web.port(),
                                          "POST /chunked HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                                          "Connection: close\r\n\r\n4\r\na=ch\r\n3\r\nunk\r\n0\r\n\r\n"));
    EXPECT_EQ(chunked["a"], "chunk");

    // Other methods see nothing.
    nlohmann::json put =
        doc(exchange(web.port(), withBody("PUT", "/put?a=1", "application/x-www-form-urlencoded", "a=2")));
    EXPECT_EQ(put["method"], "PUT");
    EXPECT_EQ(put["a"], "absent");

    Answer v6 = exchange(web.port(), get("/six"), true);
    if (v6.any) {
        const std::string addr6 = doc(v6)["addr"];
        EXPECT_EQ(addr6.rfind("[::1]:", 0), 0u) << addr6;
    }
}

std::string multipartBody(const std::string& b) {
    return "--" + b +
           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.jpg\"\r\n"
           "Content-Type: application/octet-stream\r\n\r\n" + std::string("\xFF\xD8\xFF\x00img", 7) + "\r\n--" +
           b + "\r\nContent-Disposition: form-data; name=\"user_id\"\r\n\r\nu1\r\n--" + b + "--\r\n";
}

TEST(WebService, ReadsMultipartPostsAndRefusesBrokenOnes) {
    std::atomic<int> routed{0};
    Running web([&](const std::string&, Param& p, Session&) {
        ++routed;
        auto file = p.GetParamFile("file");
        p.Ret["file"] = vesk::HexEncode(file.value);
        p.Ret["fileErr"] = file.err.text();
        p.Ret["user"] = p.GetParam("user_id");
        p.Ret["q"] = p.GetParam("q");
        p.SendDoc();
    });
    Answer ok = exchange(web.port(), withBody("POST", "/imagingJournaling?q=1", "multipart/form-data; boundary=XyZ",
                                              multipartBody("XyZ")));
    ASSERT_EQ(ok.status, 200);
    nlohmann::json doc = nlohmann::json::parse(ok.body);
    EXPECT_EQ(doc["file"], "ffd8ff00696d67");
    EXPECT_EQ(doc["user"], "u1");
    EXPECT_EQ(doc["q"], "1");
    EXPECT_EQ(routed, 1);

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
        EXPECT_EQ(bad.all("Set-Cookie").size(), 1u);
    }
    EXPECT_EQ(routed, 1);

    // The upload error of a request without a multipart body.
    Answer plain = exchange(web.port(), withBody("POST", "/x", "application/x-www-form-urlencoded", "user_id=u2"));
    doc = nlohmann::json::parse(plain.body);
    EXPECT_EQ(doc["user"], "u2");
    EXPECT_EQ(doc["fileErr"], "request Content-Type isn't multipart/form-data");
}

TEST(WebService, AnswersAsTheRouteWrote) {
    Running web([](const std::string& path, Param& p, Session&) {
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
    for (int i = 0; i < 1000 && waiting < 12; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(waiting, 12);
    Answer fast = exchange(web.port(), get("/fast"));
    EXPECT_EQ(fast.status, 200);
    release.set_value();
    for (auto& f : slow) EXPECT_EQ(f.get().status, 200);
}

TEST(WebService, NewWebReturnsWhenThePortIsTaken) {
    Running busy([](const std::string&, Param& p, Session&) { p.Success(); });
    testing::internal::CaptureStdout();
    auto done = std::async(std::launch::async, [&] {
        vesk::web::NewWeb(busy.port(), [](const std::string&, Param&, Session&) {}, nullptr);
    });
    const bool ended = done.wait_for(10s) == std::future_status::ready;
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ended);
    EXPECT_EQ(out.rfind("CRITICAL:", 0), 0u) << out;
    EXPECT_NE(out.find("listen tcp :" + std::to_string(busy.port()) + ": bind: Address already in use"),
              std::string::npos)
        << out;
}

}  // namespace

namespace {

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
    static inline int copies = 0;
    FailsOnFirstCopy() = default;
    FailsOnFirstCopy(FailsOnFirstCopy&&) = default;
    FailsOnFirstCopy(const FailsOnFirstCopy&) {
        if (copies++ == 0) throw std::runtime_error("start failed");
    }
    void operator()(const std::string&, Param& p, Session&) const { p.Success(); }
};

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
    EXPECT_LT(stack, bindError);
    EXPECT_EQ(FailsOnFirstCopy::copies, 2);
}

}  // namespace

