#include "vesk/web/httplib_config.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <unordered_map>

#include <fmt/printf.h>

#include "vesk/base/failure.h"
#include "vesk/base/fd.h"
#include "vesk/base/io.h"
#include "vesk/base/stack.h"
#include "vesk/log/log.h"
#include "vesk/util/strutils.h"
#include "vesk/web/connection.h"
#include "vesk/web/front.h"
#include "vesk/web/multipart.h"
#include "vesk/web/web.h"

namespace vesk::web {

namespace {

constexpr const char* kCookieName = "vesksessionID";

// The connection being served by this thread (routes run on it).
thread_local Connection* tlsConnection = nullptr;

// The HTTP library's server with our own connection handling: the front
// (an event loop) holds connections while their requests come in, and a
// worker serves each request here once it has come.
class HttpServer final : public httplib::Server {
public:
    HttpServer(const Service::Options& options, int stopFd) : options_(options), stopFd_(stopFd) {}

    // The library listens with a backlog of 5; a burst of connects beyond it
    // would be dropped and retried a second later.
    bool widenBacklog() {
        const int backlog = options_.listenBacklog > 0 ? options_.listenBacklog : SOMAXCONN;
        return ::listen(svr_sock_, backlog) == 0;
    }

    // Serves until `stopFd` turns readable; the listening socket is closed then.
    bool serveAll(FrontBody frontBody) {
        const int sock = svr_sock_;
        if (sock == INVALID_SOCKET) return false;
        Front front(
            options_, sock, stopFd_, [this](Arrival& a) { return serveOne(a); }, std::move(frontBody));
        const bool ran = front.run();
        // Streamed answers read this as the service's end.
        svr_sock_ = INVALID_SOCKET;
        return ran;
    }

private:
    // Serves the one request that has come on the connection; true when the
    // connection stays open, with what was read beyond the request left in
    // the arrival.
    bool serveOne(Arrival& a) {
        if (a.ends.remotePort < 0) a.ends = Connection::endsOf(a.sock);
        Connection conn(a.sock, stopFd_, options_, a.ends, std::move(a.bytes), a.headEnded, a.late);
        a.bytes.clear();
        tlsConnection = &conn;
        const bool last = a.served + 1 >= options_.keepAliveRequests;
        conn.beginRequest();
        bool closed = false;
        const bool ok = process_request(conn, last, closed, nullptr);
        const bool ended = !ok || closed || last || conn.ended() || !conn.wasRouted();
        conn.takeAnswer(a.out);
        if (conn.waitsForAnswer()) {
            // Its tasks run once the client has the answer.
            const bool sent = sendWaiting(a.sock, a.out);
            tlsConnection = nullptr;
            conn.runAfterAnswer();
            if (!sent || ended) return false;
        } else {
            // What the socket takes goes now; a client slow to take the rest
            // holds no worker: the front writes it.
            static thread_local std::string scratch;
            const bool sent = a.out.sendSome(a.sock, scratch) != Outgoing::Sent::failed;
            tlsConnection = nullptr;
            conn.runAfterAnswer();
            if (!sent) return false;
            if (ended) {
                // The front sends the rest and reads away what still comes before it closes.
                a.closeAfterOut = true;
                return !conn.dropped();
            }
        }
        a.bytes = conn.takeUnread();
        ++a.served;
        return true;
    }

    // Sends the whole answer, waiting for the client up to the write
    // time-out at a time.
    bool sendWaiting(int sock, Outgoing& out) {
        static thread_local std::string scratch;
        for (;;) {
            switch (out.sendSome(sock, scratch)) {
                case Outgoing::Sent::all: return true;
                case Outgoing::Sent::failed: out.clear(); return false;
                case Outgoing::Sent::blocked: break;
            }
            pollfd p[2] = {{sock, POLLOUT, 0}, {stopFd_, POLLIN, 0}};
            int rc;
            do {
                rc = ::poll(p, 2, static_cast<int>(options_.writeTimeout.count()));
            } while (rc < 0 && errno == EINTR);
            if (rc <= 0 || p[1].revents != 0) {
                out.clear();
                return false;
            }
        }
    }

    const Service::Options& options_;
    const int stopFd_;
};

std::string formatAddress(std::string host, int port) {
    // A dual-stack listener reports IPv4 peers as "::ffff:a.b.c.d".
    if (host.rfind("::ffff:", 0) == 0 && host.find('.') != std::string::npos) host.erase(0, 7);
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return host + ":" + std::to_string(port);
}

// The value of the first cookie named `name`, looking through the Cookie
// headers in order.
std::optional<std::string> firstCookie(const httplib::Request& req, std::string_view name) {
    const std::size_t headers = req.get_header_value_count("Cookie");
    for (std::size_t i = 0; i < headers; ++i) {
        const std::string line = req.get_header_value("Cookie", i);
        std::string_view rest(line);
        while (!rest.empty()) {
            std::string_view part = rest.substr(0, rest.find(';'));
            rest.remove_prefix(std::min(rest.size(), part.size() + 1));
            while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
            while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
            const std::size_t eq = part.find('=');
            if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
            std::string_view value = part.substr(eq + 1);
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                value = value.substr(1, value.size() - 2);
            }
            return std::string(value);
        }
    }
    return std::nullopt;
}

// "Mon, 02 Jan 2006 15:04:05 GMT"
std::string httpDate(Clock::time_point t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

std::string sessionCookie(const std::string& id) {
    return fmt::sprintf("%s=%s; Path=/; Expires=%s", kCookieName, id,
                        httpDate(Clock::current().now() + std::chrono::hours(24)));
}

// A session Open made for one request: when the request ends (answered,
// refused or failed) it is kept, with its cookie in the answer, if the route
// stored something in it, and released otherwise.
class SessionOfRequest {
public:
    SessionOfRequest(SessionTable& table, SessionTable::Opened opened, httplib::Response& res)
        : table_(table), opened_(std::move(opened)), res_(res) {}
    ~SessionOfRequest() {
        if (opened_.created && table_.KeepIfStored(opened_.session)) {
            res_.set_header("Set-Cookie", sessionCookie(opened_.session->SessionID));
        }
    }
    SessionOfRequest(const SessionOfRequest&) = delete;
    SessionOfRequest& operator=(const SessionOfRequest&) = delete;

    Session& session() { return *opened_.session; }

private:
    SessionTable& table_;
    SessionTable::Opened opened_;
    httplib::Response& res_;
};

// Drops the connection of the request being served without an answer.
void dropConnection() {
    if (tlsConnection) tlsConnection->drop();
}

Request toRequest(const httplib::Request& req) {
    Request r;
    r.Method = req.method;
    r.Path = req.path;
    if (const auto q = req.target.find('?'); q != std::string::npos) r.RawQuery = req.target.substr(q + 1);
    r.RemoteAddr = formatAddress(req.remote_addr, req.remote_port);
    for (const auto& [name, value] : req.headers) r.Headers.emplace_back(name, value);
    return r;
}

void appendValues(Values& to, const Values& from) {
    for (const auto& [key, values] : from) to[key].insert(to[key].end(), values.begin(), values.end());
}

// A request without Content-Length or chunked coding has no body; the HTTP
// library would wait for the peer to close instead.
bool hasBody(const httplib::Request& req) {
    return req.has_header("Content-Length") ||
           strcasecmp(req.get_header_value("Transfer-Encoding").c_str(), "chunked") == 0;
}

// A body that readers could frame differently, so that the bytes one takes for
// this request's body another takes for the next request: a Content-Length
// that is not a decimal number, two that differ, a Transfer-Encoding beside a
// Content-Length, and any coding but a lone "chunked" (which alone is read as
// chunks here). False when the framing is plain.
bool ambiguousFraming(const httplib::Request& req) {
    const std::size_t lengths = req.get_header_value_count("Content-Length");
    std::optional<std::uint64_t> length;
    for (std::size_t i = 0; i < lengths; ++i) {
        const std::string value = req.get_header_value("Content-Length", i);
        if (value.empty() || value.size() > 19 || value.find_first_not_of("0123456789") != std::string::npos) {
            return true;
        }
        const std::uint64_t n = std::stoull(value);
        if (length && *length != n) return true;
        length = n;
    }
    const std::size_t codings = req.get_header_value_count("Transfer-Encoding");
    if (codings == 0) return false;
    return lengths > 0 || codings > 1 || strcasecmp(req.get_header_value("Transfer-Encoding").c_str(), "chunked") != 0;
}

enum class BodyRead { whole, badMultipart, cutShort, tooLarge };

// Reads a multipart body into the request: its files as `rule` lets them in
// (none when it takes no files), its fields up to the form limit. A body
// announced larger than the route takes is refused before a byte of it is
// read.
BodyRead readMultipart(const httplib::Request& req, const httplib::ContentReader& reader, Request& into,
                       const UploadRule& rule, std::uint64_t formLimit) {
    if (!hasBody(req)) return BodyRead::badMultipart;
    const std::uint64_t fileBytes = rule.files ? rule.limit : 0;
    const std::uint64_t bodyBytes = rule.files ? rule.limit : formLimit;
    if (req.has_header("Content-Length") && std::stoull(req.get_header_value("Content-Length")) > bodyBytes) {
        return BodyRead::tooLarge;
    }
    into.Multipart = true;
    MultipartSink sink(into, rule.files ? rule.folder : std::string(), fileBytes, formLimit);
    const bool ok = reader(
        [&](const httplib::MultipartFormData& part) { return sink.begin(part.name, part.filename, part.content_type); },
        [&](const char* data, std::size_t len) { return sink.content({data, len}); });
    sink.finish();
    if (sink.failure()) Err.Printf("An upload could not be stored: %s", sink.failure().text());
    if (sink.tooLarge()) return BodyRead::tooLarge;
    return ok ? BodyRead::whole : BodyRead::badMultipart;
}

// Content-Length, when there is one (ambiguous framing was refused before).
std::optional<std::uint64_t> contentLength(const httplib::Request& req) {
    if (!req.has_header("Content-Length")) return std::nullopt;
    return std::stoull(req.get_header_value("Content-Length"));
}

// Reads a POST body into the request's form. A multipart body that cannot be
// parsed, and any body that does not arrive whole (the client stopped, the
// connection dropped, broken chunked coding), fail: a route must never see
// part of a form. A body past `formLimit` is refused, unread when its length
// is announced.
BodyRead readForm(const httplib::Request& req, const httplib::ContentReader& reader, Request& into,
                  std::uint64_t formLimit) {
    if (req.is_multipart_form_data()) {
        if (const BodyRead read = readMultipart(req, reader, into, {}, formLimit); read != BodyRead::whole) {
            return read;
        }
    } else if (hasBody(req)) {
        if (contentLength(req).value_or(0) > formLimit) return BodyRead::tooLarge;
        std::string body;
        bool tooLong = false;
        const bool whole = reader([&](const char* data, std::size_t len) {
            tooLong = body.size() + len > formLimit;
            if (!tooLong) body.append(data, len);
            return !tooLong;
        });
        if (tooLong) return BodyRead::tooLarge;
        if (!whole) return BodyRead::cutShort;
        into.Form = ParseQuery(body);
    }
    appendValues(into.Form, ParseQuery(into.RawQuery));
    return BodyRead::whole;
}

bool headerIs(const std::string& name, std::string_view wanted) {
    return name.size() == wanted.size() && strcasecmp(name.c_str(), wanted.data()) == 0;
}

// The writer's answer as the library writes it. A streamed body is no
// content of the library's: it announces its length, and the connection sends
// it from its file after the head (none to HEAD).
void toResponse(const Writer& writer, httplib::Response& res, bool head) {
    res.status = writer.Status();
    const bool streamed = static_cast<bool>(writer.StreamFile());
    for (const auto& [name, value] : writer.Headers()) {
        // The library counts a body it holds itself.
        if (headerIs(name, "Content-Length")) continue;
        res.set_header(name, value);
    }
    if (!streamed) {
        res.body = writer.Body();
        return;
    }
    std::uint64_t total = 0;
    for (const StreamPiece& p : writer.StreamPieces()) total += p.size();
    res.set_header("Content-Length", std::to_string(total));
    if (!head && tlsConnection) tlsConnection->streamBody(writer.StreamFile(), writer.StreamPieces());
}

}  // namespace

struct Service::Impl {
    SessionTable& sessions;
    DocHandler docHandler;
    const Options options;
    UniqueFd stopRead, stopWrite;  // readable once the service stops: every connection's waits end
    HttpServer server;
    int port = -1;
    std::string address;
    std::atomic<bool> stopped{false};

    static std::pair<UniqueFd, UniqueFd> stopPipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            throw Failure(fail(fmt::sprintf("web service: pipe: %s", io::ErrnoText(errno))));
        }
        return {UniqueFd(fds[0]), UniqueFd(fds[1])};
    }

    Impl(SessionTable& s, DocHandler h, const Options& o, std::pair<UniqueFd, UniqueFd> stop = stopPipe())
        : sessions(s),
          docHandler(std::move(h)),
          options(o),
          stopRead(std::move(stop.first)),
          stopWrite(std::move(stop.second)),
          server(options, stopRead.get()) {
        server.set_socket_options([](socket_t sock) {
            int yes = 1, no = 0;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            ::setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
        });
        // What the library announces in its Keep-Alive header; the connection loop keeps to it.
        server.set_keep_alive_max_count(static_cast<std::size_t>(options.keepAliveRequests));
        server.set_keep_alive_timeout(
            std::chrono::duration_cast<std::chrono::seconds>(options.keepAliveTimeout).count());
        auto plain = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res, nullptr); };
        auto withBody = [this](const httplib::Request& req, httplib::Response& res,
                               const httplib::ContentReader& reader) { handle(req, res, &reader); };
        // A request the library answers by itself (a head it could not read)
        // ends its connection (serveOne), and its answer says so.
        server.set_error_handler(httplib::Server::HandlerWithResponse(
            [](const httplib::Request&, httplib::Response& res) {
                if (tlsConnection && !tlsConnection->wasRouted()) res.set_header("Connection", "close");
                return httplib::Server::HandlerResponse::Unhandled;
            }));
        server.Get(".*", plain);
        server.Options(".*", plain);
        server.Post(".*", withBody);
        server.Put(".*", withBody);
        server.Patch(".*", withBody);
        server.Delete(".*", withBody);
    }

    // How many body bytes the front holds before a worker takes the request:
    // a form's, up to the limit; none of a route that takes files (it reads
    // them once its guard has passed) or no body (refused unread).
    std::uint64_t bodyHeldAhead(std::string_view method, std::string_view target) const {
        if (method != "POST") return options.maxFormBytes;
        if (!options.uploads) return options.maxFormBytes;
        const std::string path = httplib::detail::decode_url(std::string(target.substr(0, target.find('?'))), false);
        const UploadRule rule = options.uploads(path);
        return rule.files || rule.noBody ? 0 : options.maxFormBytes;
    }

    // A failure that escapes a request ends only that request: its connection
    // goes without an answer.
    void handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
        if (tlsConnection) tlsConnection->routed();
        try {
            serveRequest(req, res, reader);
        } catch (const std::exception& e) {
            Err.Printf("The web request '%s' from %s failed: %s", strutils::LogCut(req.path),
                       formatAddress(req.remote_addr, req.remote_port), e.what());
            dropConnection();
        } catch (...) {
            Err.Printf("The web request '%s' from %s failed", strutils::LogCut(req.path),
                       formatAddress(req.remote_addr, req.remote_port));
            dropConnection();
        }
    }

    // Answers `status` with `text` without running the route; the connection
    // closes after it, since what is left of the body is still on the wire.
    static void refuseBody(Param& param, httplib::Response& res, std::string_view text, int status = 400) {
        param.SendError(status, text);
        toResponse(param.Writer, res, param.Request.Method == "HEAD");
        res.set_header("Connection", "close");
        if (tlsConnection) tlsConnection->closeAfterAnswer();
    }

    void serveRequest(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
        // Byte ranges are the routes' business (ServeContent): the library
        // would otherwise cut every answer, JSON ones too, to the ranges
        // asked. The request object is the library's own non-const local.
        const_cast<httplib::Request&>(req).ranges.clear();
        Param param(toRequest(req));
        if (ambiguousFraming(req)) return refuseBody(param, res, "AMBIGUOUS_BODY");
        const std::optional<std::string> cookie = firstCookie(req, kCookieName);
        SessionOfRequest session(sessions, sessions.Open(cookie ? &*cookie : nullptr), res);

        const UploadRule rule = options.uploads && reader && req.method == "POST" ? options.uploads(param.Request.Path)
                                                                                  : UploadRule{};
        if (rule.noBody && hasBody(req) && contentLength(req) != 0u) {
            return refuseBody(param, res, "FILE_TOO_BIG", 413);
        }
        if (rule.files && req.is_multipart_form_data()) {
            // Read once the route's guard has passed; the query's values stay after the body's.
            param.Request.Form = ParseQuery(param.Request.RawQuery);
            param.WaitingUploads = [&req, reader, &param, rule, formLimit = options.maxFormBytes] {
                Values query = std::move(param.Request.Form);
                param.Request.Form.clear();
                const BodyRead read = readMultipart(req, *reader, param.Request, rule, formLimit);
                appendValues(param.Request.Form, query);
                if (read == BodyRead::whole) return 0;
                if (tlsConnection) tlsConnection->closeAfterAnswer();
                return read == BodyRead::tooLarge ? 413 : 400;
            };
        } else if (reader && req.method == "POST") {
            switch (readForm(req, *reader, param.Request, options.maxFormBytes)) {
                case BodyRead::whole: break;
                case BodyRead::badMultipart: return refuseBody(param, res, "FILE_TOO_BIG");
                case BodyRead::tooLarge: return refuseBody(param, res, "FILE_TOO_BIG", 413);
                case BodyRead::cutShort: return refuseBody(param, res, "INCOMPLETE_BODY");
            }
        } else if (reader && hasBody(req)) {
            // Read and thrown away, up to the form limit.
            std::uint64_t bytes = 0;
            if (contentLength(req).value_or(0) > options.maxFormBytes) {
                return refuseBody(param, res, "FILE_TOO_BIG", 413);
            }
            if (!(*reader)([&](const char*, std::size_t len) { return (bytes += len) <= options.maxFormBytes; })) {
                return bytes > options.maxFormBytes ? refuseBody(param, res, "FILE_TOO_BIG", 413)
                                                    : refuseBody(param, res, "INCOMPLETE_BODY");
            }
        } else if (!reader && hasBody(req) && req.get_header_value("Content-Length") != "0" && tlsConnection) {
            // The library reads no body of a GET: its bytes must not be taken
            // for the next request.
            tlsConnection->closeAfterAnswer();
        }

        docHandler(param.Request.Path, param, session.session());
        // A body the route never asked for (its guard refused) is still on the wire.
        if (param.WaitingUploads && tlsConnection) tlsConnection->closeAfterAnswer();
        toResponse(param.Writer, res, param.Request.Method == "HEAD");
        if (tlsConnection && tlsConnection->closing()) res.set_header("Connection", "close");
    }
};

Service::Service(SessionTable& sessions, DocHandler docHandler, Options options)
    : impl_(std::make_unique<Impl>(sessions, std::move(docHandler), options)) {}

Service::~Service() {
    Stop();
}

Error Service::Bind(int port, const char* only) {
    // Every interface: IPv6 and IPv4 on one socket where the host has IPv6.
    const std::vector<const char*> hosts = only ? std::vector{only} : std::vector{"::", "0.0.0.0"};
    for (const char* host : hosts) {
        errno = 0;
        if (port == 0) {
            const int bound = impl_->server.bind_to_any_port(host);
            if (bound > 0) {
                impl_->port = bound;
                impl_->address = host;
                impl_->server.widenBacklog();
                return {};
            }
        } else if (impl_->server.bind_to_port(host, port)) {
            impl_->port = port;
            impl_->address = host;
            impl_->server.widenBacklog();
            return {};
        }
        if (errno == EADDRINUSE || errno == EACCES) break;
    }
    const int code = errno;
    return fail(fmt::sprintf("listen tcp :%d: bind: %s", port, code ? io::ErrnoText(code) : "failed"));
}

int Service::Port() const { return impl_->port; }

const char* Service::Address() const { return impl_->address.c_str(); }

Error Service::Serve() {
    const bool ok = impl_->stopped || impl_->server.serveAll([impl = impl_.get()](std::string_view method,
                                                                                    std::string_view target) {
        return impl->bodyHeldAhead(method, target);
    });
    if (ok || impl_->stopped) return {};
    return fail(fmt::sprintf("serve tcp :%d: the listener failed", impl_->port));
}

void Service::Stop() {
    // The front's loop ends on the stop pipe, also when it starts after this.
    if (!impl_->stopped.exchange(true)) (void)!::write(impl_->stopWrite.get(), "x", 1);
}

void AfterAnswer(std::function<void()> task) {
    if (tlsConnection) {
        tlsConnection->afterAnswer(std::move(task));
    } else {
        task();
    }
}

void NewWeb(int servicePort, DocHandler docHandler, NewCustomSession newCustomSession, Service::Options options) {
    // The table outlives the static destructors while a request may still be running.
    static const std::shared_ptr<SessionTable> shared = std::make_shared<SessionTable>();
    const std::shared_ptr<SessionTable> sessions = shared;
    for (;;) {
        try {
            sessions->SetFactory(newCustomSession);
            sessions->StartSweeper();
            Service service(*sessions, docHandler, options);
            Error err = service.Bind(servicePort);
            if (options.bound) options.bound(err, err ? 0 : service.Port());
            // The port bound, also when the kernel chose it: whoever starts the
            // server learns where the web interface answers.
            if (!err) {
                Info.Printf("The web service listening port %d on all interfaces (%s)", service.Port(),
                            service.Address());
                err = service.Serve();
            }
            if (err) Critical.Println(err.text());
            return;
        } catch (const std::exception& e) {
            Critical.Println(e.what());
        } catch (...) {
            Critical.Println("unknown failure");
        }
        Critical.Println(StackText());
    }
}

}  // namespace vesk::web
