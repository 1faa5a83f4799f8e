/*
 * Exercises the form, upload and byte-writer calls of the HTTP code against a loopback server
 * running inside the test process. RawServer takes one connection at a time on its own thread,
 * stores the request as a Captured and writes back the string its Answer function returns, so a
 * test can check both the bytes sent and how a reply is handled. A request is recorded before its
 * reply is written, so once a call has returned with an answer, requests() already holds it. The
 * recorded requests are shared between the threads under a mutex, and a pipe tells the server
 * thread to stop.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "testing/tempdir.h"
#include "vesk/base/clock.h"
#include "vesk/http/http.h"

namespace {

using namespace std::chrono_literals;
using vesk::http::Client;
using vesk::http::Form;

// One request as it came over the wire.
struct Captured {
    // The request line and headers, up to and including the line break of the last header but
    // without the blank line, so header() finds a line break after the last value too.
    std::string head;
    std::string body;

    // Matches without regard to case by lowering copies of both sides, then cuts the value from
    // the original head so its own case survives. A missing header and an empty one both give "",
    // so a test cannot tell them apart here.
    std::string header(std::string name) const {
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        std::string lower = head;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        // The leading line break ties the name to the start of a line: "Type" does not match
        // inside "Content-Type", and the request line is never taken for a header.
        auto at = lower.find("\r\n" + name + ":");
        if (at == std::string::npos) return "";
        // Skips the line break, the name and the colon: for "Expect" that is 6 + 3 = 9 characters.
        at += name.size() + 3;
        auto end = head.find("\r\n", at);
        std::string value = head.substr(at, end - at);
        // For a blank value find_first_not_of gives npos, and erase(0, npos) leaves an empty
        // string.
        return value.erase(0, value.find_first_not_of(' '));
    }
};

// A loopback HTTP peer that records each request and answers it with canned
// bytes; an empty answer holds the connection open until the server ends.
class RawServer {
public:
    using Answer = std::function<std::string(const Captured&)>;

    // The socket is already listening when the constructor returns, so a client may connect at
    // once; its connection waits in the backlog until the thread accepts it.
    explicit RawServer(Answer answer) : answer_(std::move(answer)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays zero, which lets the kernel pick a free one; getsockname below finds out
        // which, so tests running side by side do not collide.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listener_, 16), 0);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        EXPECT_EQ(::pipe(stop_), 0);
        // Started last, because serve() polls both the listening socket and the pipe from the new
        // thread.
        thread_ = std::thread([this] { serve(); });
    }
    // The stop byte is never read out of the pipe, so it stays readable: handle() gives up on its
    // connection first, and then serve() sees the same byte and ends too. The descriptors are
    // closed only after the join, since the thread polls them until then.
    ~RawServer() {
        (void)!::write(stop_[1], "x", 1);
        thread_.join();
        ::close(listener_);
        ::close(stop_[0]);
        ::close(stop_[1]);
    }

    int port() const { return port_; }
    std::string url(const std::string& path = "/x") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    // Hands out a copy made under the lock, so a test can look through it while the server thread
    // appends more.
    std::vector<Captured> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Waits up to 10 seconds of real time and returns false if fewer than `n` requests have come.
    // Requests recorded before the call count, as the condition is checked before waiting.
    bool waitForRequests(std::size_t n) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, 10s, [&] { return requests_.size() >= n; });
    }

private:
    // Waits for `fd` to be readable; false when the server is asked to end.
    bool readable(int fd) {
        // Polling both descriptors without a timeout lets the stop byte wake the thread even while
        // a peer stays silent.
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        ::poll(fds, 2, -1);
        // The stop byte wins even if `fd` has data as well. A peer that hangs up also gives true,
        // and the read that follows then reports the end.
        return (fds[1].revents & POLLIN) == 0;
    }

    // Connections are handled strictly one after another, so a peer held open by an empty answer
    // keeps later ones waiting in the backlog.
    void serve() {
        while (readable(listener_)) {
            int conn = ::accept(listener_, nullptr, nullptr);
            if (conn < 0) continue;
            handle(conn);
            ::close(conn);
        }
    }

    // Reads until the blank line and the announced number of body bytes are in, records the
    // request, then answers. The body length comes from Content-Length alone; without that header
    // the request counts as complete at the blank line.
    void handle(int conn) {
        Captured req;
        std::string data;
        char buf[4096];
        std::size_t headEnd = std::string::npos;
        std::size_t need = 0;
        while (readable(conn)) {
            ssize_t n = ::read(conn, buf, sizeof buf);
            // A peer that closes or fails before its request is complete leaves no record.
            if (n <= 0) return;
            data.append(buf, static_cast<std::size_t>(n));
            // Searches the whole buffer again after each read, so a blank line split across two
            // reads is still found; once found, the search is not repeated.
            if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
                req.head = data.substr(0, headEnd + 2);
                std::string length = req.header("Content-Length");
                // Counted from the start of the data: a head ending at offset 100 with a
                // Content-Length of 5 needs 100 + 4 + 5 = 109 bytes.
                need = headEnd + 4 + (length.empty() ? 0 : std::stoul(length));
            }
            if (headEnd != std::string::npos && data.size() >= need) break;
        }
        // Reached without a head when the stop byte arrives before the blank line did.
        if (headEnd == std::string::npos) return;
        req.body = data.substr(headEnd + 4);
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(req);
        }
        arrived_.notify_all();
        // Called on the server thread and outside the lock, so an Answer that takes its time does
        // not block requests() in the test.
        std::string reply = answer_(req);
        if (reply.empty()) {
            // Swallows whatever else the peer sends until it closes the connection or the server
            // is stopped; no reply goes out.
            while (readable(conn) && ::read(conn, buf, sizeof buf) > 0) {
            }
            return;
        }
        (void)!::write(conn, reply.data(), reply.size());
    }

    Answer answer_;
    int listener_ = -1;
    int port_ = 0;
    // A pipe: the thread polls end 0, and the destructor writes to end 1.
    int stop_[2] = {-1, -1};
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Captured> requests_;
    std::thread thread_;
};

// `extra` goes in verbatim between the headers, so it must be made of whole header lines, each
// with its own line break at the end.
std::string answer(int status, const std::string& body, const std::string& extra = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n" + extra + "Connection: close\r\n\r\n" + body;
}

// Captures by copy, because the Answer runs later on the server thread, after the arguments are
// gone.
RawServer::Answer always(int status, const std::string& body) {
    return [=](const Captured&) { return answer(status, body); };
}

TEST(FormPost, SendsTheFormUrlEncodedByteForByte) {
    RawServer server(always(200, "{}"));
    Client client;
    const Form form = {{"b", {"2", " x&y=z"}}, {"a", {"\xc3\xa9/+~._-"}}, {"empty", {""}}, {"none", {}}};
    ASSERT_FALSE(vesk::http::HTTPFormPostEx(client, server.url("/push"), form));
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].head.substr(0, reqs[0].head.find("\r\n")), "POST /push HTTP/1.1");
    // Keys come out sorted although the form lists "b" first, while the two values of "b" keep
    // their order. A space turns into "+", the bytes C3 A9 into %C3%A9, and "~._-" stay as they
    // are. An empty value still sends "empty=", but "none", which has no values, sends nothing.
    EXPECT_EQ(reqs[0].body, "a=%C3%A9%2F%2B~._-&b=2&b=+x%26y%3Dz&empty=");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(reqs[0].header("Connection"), "close");
    // RawServer replies only after the whole body is in, so a client that held the body back for
    // an interim "100 Continue" would stall.
    EXPECT_EQ(reqs[0].header("Expect"), "");

    // An absent form posts an empty body.
    ASSERT_FALSE(vesk::http::HTTPFormPostEx(client, server.url(), Form{}));
    EXPECT_EQ(server.requests().at(1).body, "");
    EXPECT_EQ(server.requests().at(1).header("Content-Length"), "0");
}

TEST(FormPost, SendsTheClientsExtraHeaders) {
    RawServer server(always(200, "{}"));
    // An entry with a line break inside must be dropped whole: neither X-Bad nor the extra line it
    // would have formed reaches the server.
    Client client(vesk::http::ClientOptions{.headers = {"Authorization: key=abc", "X-Bad: a\r\nX-Injected: 1"}});
    ASSERT_FALSE(vesk::http::Post(client, server.url("/send"), "application/json", "{}\n").err);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("Authorization"), "key=abc");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].header("X-Injected"), "");
    EXPECT_EQ(reqs[0].header("X-Bad"), "");
}

// A status of 500 is not an error in itself: the body is decoded as usual and the status is handed
// over separately.
TEST(FormPost, DecodesTheAnswerWhateverItsStatus) {
    RawServer server(always(500, "{\"result\":true}"));
    Client client;
    nlohmann::json ans;
    int status = 0;
    ASSERT_FALSE(vesk::http::HTTPFormPostEx(client, server.url(), {}, ans, &status));
    EXPECT_EQ(ans, nlohmann::json({{"result", true}}));
    EXPECT_EQ(status, 500);

    std::map<std::string, bool> typed;
    ASSERT_FALSE(vesk::http::HTTPFormPostEx(client, server.url(), {}, typed));
    EXPECT_TRUE(typed.at("result"));
    // Valid JSON of the wrong shape, an object for a vector, must come back as an error and not as
    // an exception.
    std::vector<int> wrongType;
    EXPECT_TRUE(vesk::http::HTTPFormPostEx(client, server.url(), {}, wrongType));
}

// The overload makes the difference: with a target to fill, an empty body is not valid JSON;
// without one, the body is not parsed and the call succeeds.
TEST(FormPost, EmptyAnswerFailsOnlyWhenDecoded) {
    RawServer server(always(200, ""));
    Client client;
    nlohmann::json ans;
    vesk::Error err = vesk::http::HTTPFormPostEx(client, server.url(), {}, ans);
    EXPECT_TRUE(err);
    EXPECT_NE(err.text(), "");
    EXPECT_FALSE(vesk::http::HTTPFormPostEx(client, server.url(), {}));
}

TEST(FormPost, FormPostExWantsAJsonObject) {
    struct Case {
        std::string body;
        std::string error;
    };
    const Case cases[] = {
        {"{\"result\":true,\"n\":[1]}\n", ""},
        {"[1,2]", "Can't convert a response to JSON"},
        {"\"text\"", "Can't convert a response to JSON"},
        {"12", "Can't convert a response to JSON"},
        {"null", "Can't convert a response to JSON"},
        {"true", "Can't convert a response to JSON"},
    };
    for (const Case& c : cases) {
        RawServer server(always(200, c.body));
        Client client;
        auto r = vesk::http::FormPostEx(client, server.url(), {{"k", {"v"}}});
        EXPECT_EQ(r.err.text(), c.error) << c.body;
        if (c.error.empty()) {
            EXPECT_EQ(r.value.at("result"), true);
            EXPECT_EQ(r.value.at("n"), nlohmann::json::array({1}));
        }
    }
    // Broken JSON must give a different text from valid JSON that is no object, so a caller can
    // tell the two apart.
    RawServer broken(always(200, "{"));
    Client client;
    auto r = vesk::http::FormPostEx(client, broken.url(), {});
    EXPECT_TRUE(r.err);
    EXPECT_NE(r.err.text(), "Can't convert a response to JSON");
}

TEST(FormPost, BadUrlsAndDeadPeersAreErrors) {
    RawServer server(always(200, "{}"));
    Client client;
    for (const std::string& url : {std::string("http://[127.0.0.1/x"), std::string("no scheme"),
                                  std::string(""), "ftp://127.0.0.1:" + std::to_string(server.port()) + "/"}) {
        EXPECT_TRUE(vesk::http::HTTPFormPostEx(client, url, {})) << url;
    }
    // The ftp address names this server's live port, so an empty list shows that the scheme was
    // refused before any request was sent.
    EXPECT_TRUE(server.requests().empty());

    // A port that was just bound and released is one that most likely nobody listens on, so
    // connecting is refused quickly.
    int closedPort;
    {
        RawServer gone(always(200, "{}"));
        closedPort = gone.port();
    }
    // Starting from -1 proves that the call itself sets the status to 0 when no answer came.
    int status = -1;
    vesk::Error err = vesk::http::HTTPFormPostEx(
        client, "http://127.0.0.1:" + std::to_string(closedPort) + "/x", {}, &status);
    EXPECT_TRUE(err);
    EXPECT_NE(err.text().find("Post \"http://127.0.0.1:"), std::string::npos) << err.text();
    EXPECT_EQ(status, 0);
}

// The reply announces 100 bytes but the connection closes after 10. Without decoding this passes
// as a 200; with decoding it fails, because the 10 bytes are not complete JSON.
TEST(FormPost, ABodyCutShortCountsWithWhatArrived) {
    RawServer server([](const Captured&) {
        return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"partial\"");
    });
    Client client;
    int status = 0;
    EXPECT_FALSE(vesk::http::HTTPFormPostEx(client, server.url(), {}, &status));
    EXPECT_EQ(status, 200);
    nlohmann::json ans;
    EXPECT_TRUE(vesk::http::HTTPFormPostEx(client, server.url(), {}, ans));
}

// The client's timeout follows the TestClock, so a minute passes through advance() and the test
// needs only a moment of real time.
TEST(FormPost, GivesUpOnAPeerThatNeverAnswers) {
    auto clock = std::make_shared<vesk::TestClock>(vesk::localDateTime(2024, 1, 1));
    vesk::ScopedClock scoped(clock);
    RawServer server([](const Captured&) { return std::string(); });
    Client client(vesk::http::ClientOptions{.connectTimeout = 10s, .timeout = 60s});
    // The post blocks until it times out, so it runs on another thread while this one moves the
    // clock.
    auto post = std::async(std::launch::async, [&] {
        int status = -1;
        vesk::Error err = vesk::http::HTTPFormPostEx(client, server.url(), {{"a", {"1"}}}, &status);
        return std::make_pair(err, status);
    });
    // The clock may move only once the request has reached the server, or the time could pass
    // before the call started counting.
    ASSERT_TRUE(server.waitForRequests(1));
    // One second short of the 60: the call must still be waiting after 100 ms of real time. The
    // next advance completes the 60 seconds and ends it.
    clock->advance(59s);
    EXPECT_EQ(post.wait_for(100ms), std::future_status::timeout);
    clock->advance(1s);
    ASSERT_EQ(post.wait_for(10s), std::future_status::ready);
    auto [err, status] = post.get();
    EXPECT_EQ(err.text(), "Post \"" + server.url() + "\": no answer within 60000 ms");
    EXPECT_EQ(status, 0);
}

TEST(FormPost, AClientKeepsItsCookies) {
    RawServer server([](const Captured& req) {
        if (req.head.find("POST /login") == 0) {
            return answer(200, "{\"result\":true}", "Set-Cookie: vesksessionID=abc-123; Path=/\r\n");
        }
        return answer(200, "{\"result\":true}");
    });
    Client keeping;
    Client forgetting(vesk::http::ClientOptions{.keepCookies = false});
    // The server sees the requests in this order: 0 and 1 from the keeping client, 2 and 3 from
    // the forgetting one, which the indexes below rely on.
    for (Client* c : {&keeping, &forgetting}) {
        ASSERT_FALSE(vesk::http::HTTPFormPostEx(*c, server.url("/login"), {}));
        ASSERT_FALSE(vesk::http::HTTPFormPostEx(*c, server.url("/next"), {}));
    }
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[0].header("Cookie"), "");
    // Only the name and value go back; the Path attribute steers the client and is not sent.
    EXPECT_EQ(reqs[1].header("Cookie"), "vesksessionID=abc-123");
    EXPECT_EQ(reqs[3].header("Cookie"), "");
}

// A wrong prefix is noted as a failure but the function carries on; a Content-Type shorter than
// the prefix makes the last substr throw, which ends the test.
std::string boundaryOf(const Captured& req) {
    const std::string ct = req.header("Content-Type");
    const std::string prefix = "multipart/form-data; boundary=";
    EXPECT_EQ(ct.substr(0, prefix.size()), prefix);
    return ct.substr(prefix.size());
}

TEST(UploadPost, SendsTheFilePartFirstThenTheFields) {
    vtest::TempDir dir;
    // The explicit length of 15 keeps the zero byte and the six letters after it, which a plain C
    // string would lose. The line breaks inside check that the content is sent unchanged.
    const std::string content("\x89PNG\r\n\x1a\n\0binary", 15);
    vtest::writeFile(dir / "photo.jpg", content);
    RawServer server(always(200, "{\"result\":true}"));
    Client client;
    nlohmann::json ans;
    int status = 0;
    ASSERT_FALSE(vesk::http::HTTPUploadPostEx(client, server.url("/imagingJournaling"),
                                              {{"user_id", {"u1", "u2"}}, {"ext", {"jpg"}}}, "file",
                                              (dir / "photo.jpg").string(), ans, &status));
    EXPECT_EQ(ans["result"], true);
    EXPECT_EQ(status, 200);
    const Captured req = server.requests().at(0);
    const std::string b = boundaryOf(req);
    EXPECT_EQ(b.size(), 60u);
    EXPECT_EQ(req.header("Connection"), "close");
    // The fields follow the file in key order, "ext" before "user_id", although the call lists
    // them the other way round. Only the first value of a field is sent: u1 appears, u2 does not.
    const std::string want = "--" + b + "\r\n" +
                             "Content-Disposition: form-data; name=\"file\"; filename=\"photo.jpg\"\r\n"
                             "Content-Type: application/octet-stream\r\n\r\n" +
                             content + "\r\n--" + b + "\r\n" +
                             "Content-Disposition: form-data; name=\"ext\"\r\n\r\njpg\r\n--" + b + "\r\n" +
                             "Content-Disposition: form-data; name=\"user_id\"\r\n\r\nu1\r\n--" + b + "--\r\n";
    EXPECT_EQ(req.body, want);
}

TEST(UploadPost, EmptyFileMissingFileAndFreshBoundaries) {
    vtest::TempDir dir;
    vtest::writeFile(dir / "empty", "");
    RawServer server(always(200, "{}"));
    Client client;
    // The quote in the field name must arrive escaped with a backslash, or it would end the name
    // early. An empty file still gets its own part, with nothing between the blank line and the
    // next boundary.
    ASSERT_FALSE(vesk::http::HTTPUploadPostEx(client, server.url(), {}, "f\"x", (dir / "empty").string()));
    ASSERT_FALSE(vesk::http::HTTPUploadPostEx(client, server.url(), {}, "f\"x", (dir / "empty").string()));
    auto reqs = server.requests();
    const std::string b = boundaryOf(reqs.at(0));
    EXPECT_EQ(reqs[0].body, "--" + b +
                                "\r\nContent-Disposition: form-data; name=\"f\\\"x\"; filename=\"empty\"\r\n"
                                "Content-Type: application/octet-stream\r\n\r\n\r\n--" +
                                b + "--\r\n");
    // The two calls were identical, so the boundary must be made anew for each request.
    EXPECT_NE(boundaryOf(reqs.at(1)), b);

    int status = -1;
    vesk::Error err =
        vesk::http::HTTPUploadPostEx(client, server.url(), {}, "file", (dir / "missing").string(), &status);
    EXPECT_TRUE(err);
    EXPECT_NE(err.text().find("missing"), std::string::npos);
    EXPECT_EQ(status, 0);
    // A file that opens but cannot be read is no empty file.
    err = vesk::http::HTTPUploadPostEx(client, server.url(), {}, "file", dir.str(), &status);
    EXPECT_TRUE(err);
    EXPECT_NE(err.text().find("Is a directory"), std::string::npos) << err.text();
    // Still the two uploads from above: a file that cannot be opened or read fails before a
    // request is sent.
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST(ByteWriter, KeepsWritesInOrder) {
    vesk::http::ByteWriter w = vesk::http::NewByteWriter();
    EXPECT_EQ(w.Buf, "");
    EXPECT_EQ(w.Write("ab").value, 2u);
    EXPECT_EQ(w.Write("").value, 0u);
    // The explicit length makes the zero byte part of the data; it must be counted and stored like
    // any other.
    auto r = w.Write(std::string_view("c\0", 2));
    EXPECT_EQ(r.value, 2u);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(w.Buf, std::string("abc\0", 4));
}

}  // namespace
