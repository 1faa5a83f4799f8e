/*
 * Runs an httplib server on a loopback port and keeps a copy of each request it handles, so a test
 * can look at what its client sent. The constructor binds the port, starts the serving thread and
 * returns once the loop runs. From then on handle() records a request, wakes the waiters, holds it
 * if asked to, and only then picks the answer. The test's thread and the handlers share the
 * requests, answers and flags in Impl under one mutex, with one condition variable for both kinds
 * of waiting.
 */
#include "testing/httpRecorder.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "vesk/base/io.h"
#include "vesk/web/httplib_config.h"

namespace vtest {
namespace {

// An escape is decoded only when two hex digits follow: "%26" gives 2 * 16 + 6 = 38, an ampersand.
// A cut-off or malformed one such as "%2" or "%zz" is kept as it stands, since hi or lo is then -1
// or negative.
std::string percentDecode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (const int hi = i + 2 < text.size() ? vesk::io::HexValue(text[i + 1]) : -1,
                   lo = i + 2 < text.size() ? vesk::io::HexValue(text[i + 2]) : -1;
                   c == '%' && hi >= 0 && lo >= 0) {
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> decodeForm(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t from = 0;
    // The bound is <= so that a text ending in "&" runs one more round with an empty pair, which
    // is skipped. Without a further "&", end becomes the size and from = end + 1 ends the loop.
    while (!text.empty() && from <= text.size()) {
        size_t end = text.find('&', from);
        if (end == std::string::npos) end = text.size();
        const std::string pair = text.substr(from, end - from);
        if (!pair.empty()) {
            const size_t eq = pair.find('=');
            if (eq == std::string::npos) {
                out.emplace_back(percentDecode(pair), "");
            } else {
                // Splitting comes before decoding, so an escaped "&" or "=" stays part of its name
                // or value. Only the first "=" separates: "a=b=c" gives "a" and "b=c".
                out.emplace_back(percentDecode(pair.substr(0, eq)), percentDecode(pair.substr(eq + 1)));
            }
        }
        from = end + 1;
    }
    return out;
}

std::vector<std::string> HttpRequest::fieldNames() const {
    std::vector<std::string> names;
    for (const auto& [name, value] : form) names.push_back(name);
    std::sort(names.begin(), names.end());
    return names;
}

std::string HttpRequest::field(const std::string& name) const {
    for (const auto& [n, value] : form) {
        if (n == name) return value;
    }
    return "";
}

struct HttpRecorder::Impl {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    bool listening = false;

    mutable std::mutex sync;  // guards everything below
    mutable std::condition_variable changed;
    std::vector<HttpRequest> requests;
    int status = 200;
    std::string body = "{}";
    std::string contentType = "application/json";
    struct reply {
        int status;
        std::string body;
        std::string contentType;
    };
    // Looked up by the exact request path, so an entry for "/login" does not serve "/login/".
    std::map<std::string, reply> pathAnswers;
    std::string cookie;
    bool hanging = false;
    bool ending = false;

    void handle(const httplib::Request& req, httplib::Response& res) {
        HttpRequest r;
        r.method = req.method;
        r.path = req.path;
        r.body = req.body;
        for (const auto& [name, value] : req.headers) {
            std::string lower = name;
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
            // Names are lower-cased so lookups need not care how the client spelled them. When a
            // header comes more than once, the last value wins.
            r.headers[lower] = value;
        }
        // Asking count() first keeps operator[] from adding an empty entry, so the recorded map
        // holds only headers that were sent.
        r.contentType = r.headers.count("content-type") ? r.headers["content-type"] : "";
        // A prefix test, because parameters such as a charset or the multipart boundary may follow
        // the type.
        if (r.contentType.rfind("application/x-www-form-urlencoded", 0) == 0) r.form = decodeForm(req.body);
        if (r.contentType.rfind("multipart/form-data", 0) == 0) {
            for (const auto& [name, part] : req.files) {
                if (part.filename.empty()) {
                    r.form.emplace_back(name, part.content);
                } else {
                    r.files.push_back({name, part.filename, part.content_type, part.content});
                }
            }
        }
        // With exceptions turned off, a body that is no JSON yields a discarded value instead of
        // throwing out of the handler.
        r.json = nlohmann::json::parse(req.body, nullptr, false);

        std::unique_lock lock(sync);
        // Recorded before any holding, so waitForRequests() sees a request that is still
        // unanswered.
        requests.push_back(std::move(r));
        changed.notify_all();
        // The wait gives up the mutex, so other requests and the test's calls go on meanwhile. The
        // answer is picked afterwards: a held request gets whatever is set when it is released.
        if (hanging) changed.wait(lock, [&] { return !hanging || ending; });
        if (auto it = pathAnswers.find(req.path); it != pathAnswers.end()) {
            res.status = it->second.status;
            res.set_content(it->second.body, it->second.contentType);
        } else {
            res.status = status;
            res.set_content(body, contentType);
        }
        if (!cookie.empty()) res.set_header("Set-Cookie", cookie + "; Path=/");
    }

    void stop() {
        {
            // Held handlers must be let go before the join below, which waits for the server loop
            // and the handlers it runs. The lock ends with this block because those handlers need
            // it to finish.
            std::lock_guard lock(sync);
            ending = true;
            changed.notify_all();
        }
        // Makes a second call harmless, as when the destructor runs after refuse().
        if (listening) {
            server.stop();
            thread.join();
            listening = false;
        }
    }
};

HttpRecorder::HttpRecorder() : impl_(std::make_unique<Impl>()) {
    Impl& i = *impl_;
    auto handler = [&i](const httplib::Request& req, httplib::Response& res) { i.handle(req, res); };
    i.server.Post(".*", handler);
    i.server.Get(".*", handler);
    i.server.Put(".*", handler);
    i.server.Delete(".*", handler);
    i.port = i.server.bind_to_any_port("127.0.0.1");
    if (i.port <= 0) throw std::runtime_error("cannot listen on 127.0.0.1");
    i.listening = true;
    // The thread and the handlers refer to the Impl on the heap, which outlives them because
    // stop() joins before it is destroyed.
    i.thread = std::thread([&i] { i.server.listen_after_bind(); });
    // stop() only ends a server that is running: wait for the loop to start.
    while (!i.server.is_running()) std::this_thread::yield();
}

HttpRecorder::~HttpRecorder() { impl_->stop(); }

int HttpRecorder::port() const { return impl_->port; }

std::string HttpRecorder::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void HttpRecorder::answer(int status, std::string body, std::string contentType) {
    std::lock_guard lock(impl_->sync);
    impl_->status = status;
    impl_->body = std::move(body);
    impl_->contentType = std::move(contentType);
}

void HttpRecorder::answerPath(const std::string& path, int status, std::string body, std::string contentType) {
    std::lock_guard lock(impl_->sync);
    impl_->pathAnswers[path] = {status, std::move(body), std::move(contentType)};
}

void HttpRecorder::setCookie(std::string nameValue) {
    std::lock_guard lock(impl_->sync);
    impl_->cookie = std::move(nameValue);
}

void HttpRecorder::hang() {
    std::lock_guard lock(impl_->sync);
    impl_->hanging = true;
}

void HttpRecorder::release() {
    std::lock_guard lock(impl_->sync);
    impl_->hanging = false;
    impl_->changed.notify_all();
}

void HttpRecorder::refuse() { impl_->stop(); }

std::vector<HttpRequest> HttpRecorder::requests() const {
    std::lock_guard lock(impl_->sync);
    return impl_->requests;
}

bool HttpRecorder::waitForRequests(size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->sync);
    // Counts requests since construction, as the list is never emptied. The result is false if the
    // limit passes first.
    return impl_->changed.wait_for(lock, limit, [&] { return impl_->requests.size() >= n; });
}

}  // namespace vtest
