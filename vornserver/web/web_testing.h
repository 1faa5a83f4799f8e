#pragma once
// Tests of the web routes: the dispatcher served over real HTTP on 127.0.0.1
// (in this process, or by the real program), browsers that keep their cookie,
// and the user rows the web logins read.
//
//   vtest::WebService web;                    // docHandler and newWebSession at a free port
//   vtest::Browser browser(web.port());
//   nlohmann::json a = browser.post("/login", {{"id", {"kim"}}, {"pwd", {"secret"}}});

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testing/adminTables.h"
#include "vesk/base/clock.h"
#include "vesk/base/fd.h"
#include "vesk/base/io.h"
#include "vesk/crypto/digest.h"
#include "vesk/http/http.h"
#include "vesk/web/web.h"
#include "vornserver/web/webDocs.h"
#include "vornserver/web/webSession.h"

namespace vtest {

// Polls `ready` every millisecond through the clock, at most `limit`; whether it came true.
inline bool waitUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto& clock = vesk::Clock::current();
    const auto deadline = clock.now() + limit;
    while (!ready()) {
        if (clock.now() > deadline) return false;
        clock.sleepFor(std::chrono::milliseconds(1));
    }
    return true;
}

// A user row as the administration component writes it for the web logins:
// ui_passwd_ex holds the SHA-256 digest of the password.
inline AdminUser webUser(const std::string& id, const std::string& password, const std::string& orgID = "O1") {
    AdminUser u;
    u.id = id;
    u.orgID = orgID;
    u.level = 1;
    u.passwdEx = vesk::SHA256String(password);
    return u;
}

// The route dispatcher behind the web service, served in this process. The
// web sessions it made are released when it goes, as the sweeper would.
class WebService {
public:
    WebService() : sessions_([this] { return made(); }), service_(sessions_, vorn::docHandler, options()) {
        const vesk::Error err = service_.Bind(0);
        if (err) throw std::runtime_error(err.text());
        thread_ = std::thread([this] { (void)service_.Serve(); });
    }
    ~WebService() {
        service_.Stop();
        thread_.join();
        std::lock_guard lock(sync_);
        for (const auto& s : made_) s->Release();
    }
    WebService(const WebService&) = delete;
    WebService& operator=(const WebService&) = delete;

    int port() const { return service_.Port(); }

private:
    static vesk::web::ServiceOptions options() {
        vesk::web::ServiceOptions o;
        o.uploads = vorn::webUploadRule;
        return o;
    }
    std::shared_ptr<vesk::web::CustomSession> made() {
        auto s = vorn::newWebSession();
        std::lock_guard lock(sync_);
        made_.push_back(s);
        return s;
    }

    std::mutex sync_;  // guards made_
    std::vector<std::shared_ptr<vesk::web::CustomSession>> made_;
    vesk::web::SessionTable sessions_;
    vesk::web::Service service_;
    std::thread thread_;
};

// One browser: its cookie session goes back with every request.
class Browser {
    static bool accepts(int port) {
        vesk::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const sockaddr_in a = vesk::io::LoopbackAddress(static_cast<uint16_t>(port));
        return fd && ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    }

public:
    // Waits (up to 20 s) until the port takes connections: the real server
    // starts its web service on a task of its own, beside the client port
    // that its start waits for.
    explicit Browser(int port) : port_(port), client_(options()) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!accepts(port) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // The route's JSON answer; a failed exchange (no answer) fails the test
    // and gives null.
    nlohmann::json post(const std::string& route, const vesk::http::Form& form = {}) {
        auto reply = exchange(route, form);
        if (reply.err) {
            ADD_FAILURE() << route << ": " << reply.err.text();
            return nullptr;
        }
        return reply.value;
    }

    // The exchange itself: an error when the server answered nothing.
    vesk::Result<nlohmann::json> exchange(const std::string& route, const vesk::http::Form& form = {}) {
        nlohmann::json answer;
        const vesk::Error err =
            vesk::http::HTTPFormPostEx(client_, fmt::format("http://127.0.0.1:{}{}", port_, route), form, answer);
        if (err) return {nullptr, err};
        return {answer, {}};
    }

    // The answer's body as the server wrote it (key order, escapes, the last
    // newline); a failed exchange fails the test and gives "".
    std::string rawPost(const std::string& route, const vesk::http::Form& form = {}) {
        auto reply = vesk::http::Post(client_, fmt::format("http://127.0.0.1:{}{}", port_, route),
                                      "application/x-www-form-urlencoded", vesk::http::EncodeForm(form));
        if (reply.err) ADD_FAILURE() << route << ": " << reply.err.text();
        return reply.value.body;
    }

private:
    static vesk::http::ClientOptions options() {
        vesk::http::ClientOptions o;
        o.connectTimeout = std::chrono::seconds(10);
        o.timeout = std::chrono::seconds(30);
        return o;
    }

    int port_;
    vesk::http::Client client_;
};

// An HTTP answer as it came over the wire.
struct Raw {
    int status = 0;
    std::string head;
    std::string body;
    std::string header(const std::string& name) const {
        const std::string key = "\r\n" + name + ": ";
        const size_t at = head.find(key);
        if (at == std::string::npos) return "";
        const size_t end = head.find("\r\n", at + key.size());
        return head.substr(at + key.size(), end - at - key.size());
    }
};

// A browser speaking raw HTTP/1.1, so a test can send any header; it keeps the
// session cookie the server sets.
class RawBrowser {
public:
    explicit RawBrowser(int port) : port_(port) { vtest::Browser waitForService(port); }

    Raw send(const std::string& method, const std::string& target, const std::string& body = "",
             const std::string& headers = "") {
        std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
        if (!cookie_.empty()) request += "Cookie: vesksessionID=" + cookie_ + "\r\n";
        if (method == "POST") {
            request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n";
        }
        request += headers + "\r\n" + body;
        vesk::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const sockaddr_in a = vesk::io::LoopbackAddress(static_cast<uint16_t>(port_));
        Raw raw;
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return raw;
        if (vesk::io::WriteAll(fd.get(), request)) return raw;
        std::string data;
        char buf[65536];
        for (;;) {
            pollfd p{fd.get(), POLLIN, 0};
            if (::poll(&p, 1, 30000) <= 0) break;
            const ssize_t n = ::read(fd.get(), buf, sizeof buf);
            if (n <= 0) break;
            data.append(buf, static_cast<size_t>(n));
        }
        const size_t end = data.find("\r\n\r\n");
        if (end == std::string::npos) return raw;
        raw.status = std::stoi(data.substr(9, 3));
        raw.head = data.substr(0, end + 2);
        raw.body = data.substr(end + 4);
        const std::string set = raw.header("Set-Cookie");
        if (set.starts_with("vesksessionID=")) cookie_ = set.substr(14, set.find(';') - 14);
        return raw;
    }

    Raw post(const std::string& route, const vesk::http::Form& form) {
        return send("POST", route, vesk::http::EncodeForm(form));
    }
    nlohmann::json postJSON(const std::string& route, const vesk::http::Form& form = {}) {
        return nlohmann::json::parse(post(route, form).body, nullptr, false);
    }

private:
    int port_;
    std::string cookie_;
};

}  // namespace vtest
