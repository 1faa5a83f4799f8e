#include "vesk/web/front.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "vesk/base/peakTrim.h"
#include "vesk/log/log.h"
#include "vesk/web/connection.h"

namespace vesk::web {

namespace {

// A replaced clock moves without waking the loop: deadlines are looked at this
// often then; on the real clock, at the pace below.
constexpr std::chrono::milliseconds kTestClockTick{20};
constexpr std::chrono::milliseconds kTick{100};
// A connection refused for its head is read and thrown away this long, so the
// refusal is not lost to a reset before the client has read it.
constexpr std::chrono::milliseconds kDrainTime{1000};
// The most bytes taken from one connection at one readiness, so that one fast
// sender does not hold up the loop.
constexpr std::size_t kReadSlice = 65536;
// The most answer bytes written to one connection at one readiness.
constexpr std::size_t kWriteSlice = 1 << 20;
// A worker done with a request waits this long for the connection's next one
// while no request waits for a worker: a client asking again soon is then
// served without a round through the loop, as a task of its own would serve
// it. A request that finds no worker ends every such wait at once.
constexpr std::chrono::microseconds kLinger{3000};
// A worker without a request for this long ends: the pool shrinks back
// after a busy spell.
constexpr std::chrono::seconds kWorkerIdle{5};
// When no descriptor is left to accept with, accepting pauses this long.
constexpr std::chrono::milliseconds kAcceptPause{100};

std::string hostOf(const sockaddr_storage& addr) {
    char text[INET6_ADDRSTRLEN] = "";
    if (addr.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(addr).sin_addr, text, sizeof text);
    } else if (addr.ss_family == AF_INET6) {
        const auto& a6 = reinterpret_cast<const sockaddr_in6&>(addr);
        if (IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr)) {
            ::inet_ntop(AF_INET, &a6.sin6_addr.s6_addr[12], text, sizeof text);
        } else {
            ::inet_ntop(AF_INET6, &a6.sin6_addr, text, sizeof text);
        }
    }
    return text;
}

void closeSocket(int sock) {
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
}

bool methodTakesBody(std::string_view method) {
    return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

bool nameIs(std::string_view name, std::string_view wanted) {
    return name.size() == wanted.size() && strncasecmp(name.data(), wanted.data(), name.size()) == 0;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// How the body of a head is framed, as far as the front needs to know it: a
// framing the worker refuses counts as none.
struct Framing {
    std::string_view method, target;
    std::optional<std::uint64_t> length;  // one plain Content-Length
    bool chunked = false;                 // a lone "chunked" coding, no length
};

Framing framingOf(std::string_view head) {
    Framing f;
    const std::size_t lineEnd = head.find('\n');
    std::string_view line = trimmed(head.substr(0, lineEnd));
    const std::size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return f;
    f.method = line.substr(0, sp1);
    const std::size_t sp2 = line.find(' ', sp1 + 1);
    f.target = line.substr(sp1 + 1, sp2 == std::string_view::npos ? std::string_view::npos : sp2 - sp1 - 1);
    int lengths = 0, codings = 0;
    std::uint64_t length = 0;
    bool lengthBad = false;
    std::string_view rest = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 1);
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view h = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const std::size_t colon = h.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = h.substr(0, colon), value = trimmed(h.substr(colon + 1));
        if (nameIs(name, "Content-Length")) {
            std::uint64_t n = 0;
            const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (ec != std::errc() || p != value.data() + value.size() || value.empty() || (lengths && n != length)) {
                lengthBad = true;
            }
            length = n;
            ++lengths;
        } else if (nameIs(name, "Transfer-Encoding")) {
            ++codings;
            if (!nameIs(value, "chunked")) lengthBad = true;
        }
    }
    if (lengthBad || (lengths && codings) || codings > 1) return f;
    if (lengths) f.length = length;
    f.chunked = codings == 1;
    return f;
}

}  // namespace

struct Front::Impl {
    const ServiceOptions& options;
    const int listenSock;
    const int stopFd;
    const ServeArrival serve;
    const FrontBody frontBody;
    int epoll = -1;
    int wake = -1;  // an eventfd: a worker gave a connection back
    // An eventfd counting tokens, one for each request waiting while no
    // worker is free: a worker waiting for its connection's next request
    // that takes a token gives the connection back and serves the queue.
    // One token frees one worker, not every waiting one.
    int pressure = -1;

    enum class Stage {
        idle,      // between requests: nothing of the next one yet
        head,      // its head is coming in
        body,      // its head is in; the body the front holds is coming
        draining,  // refused; read and thrown away until closed
        writing,   // an answer's rest goes out as the client takes it
        atWorker,  // a worker serves it
    };
    struct Conn {
        Arrival arrival;
        Stage stage = Stage::idle;
        Clock::mono_point since{};   // idle and head: when the wait began; draining: when it was refused
        Clock::mono_point lastByte{};  // body: when its latest bytes came
        std::size_t scanned = 0;     // bytes searched for the head's end
        std::size_t lines = 0;       // complete lines among them
        std::size_t headLength = 0;  // once the head is in
        std::uint64_t bodyWant = 0;  // body bytes held before the worker takes it
        bool chunked = false;
        bool armed = false;  // in the epoll set for its next readiness
    };
    std::unordered_map<int, Conn> conns;
    std::string scratch;  // file pieces of streamed answers on their way
    std::size_t held = 0;  // bytes held in all connections' buffers
    struct PerHost {
        int open = 0;
        bool refusing = false;  // within a burst of refusals (logged once)
    };
    std::unordered_map<std::string, PerHost> perHost;
    bool refusingAll = false;
    PeakTrim trim;
    bool acceptPaused = false;
    Clock::mono_point acceptAgain{};

    // The worker pool.
    std::mutex poolMutex;
    std::condition_variable poolWake;
    // Requests waiting for a worker, by client address, taken an address at
    // a time in turn: an address with many waiting costs the others a turn
    // each, however many it has.
    std::unordered_map<std::string, std::deque<Arrival>> waiting;
    std::deque<std::string> turns;  // addresses with requests waiting, in their order
    std::size_t queued = 0;
    std::vector<std::thread> workers;
    std::vector<std::thread> retired;  // ended for idleness, to be joined by the loop
    int idleWorkers = 0;
    // Tokens in `pressure`; changed under poolMutex, looked at without it.
    std::atomic<std::size_t> tokens{0};
    bool poolStopping = false;

    // Connections the workers gave back: still open (true) or to be closed.
    std::mutex backMutex;
    std::vector<std::pair<Arrival, bool>> back;

    Impl(const ServiceOptions& o, int l, int s, ServeArrival sv, FrontBody fb)
        : options(o), listenSock(l), stopFd(s), serve(std::move(sv)), frontBody(std::move(fb)) {}

    ~Impl() {
        if (epoll >= 0) ::close(epoll);
        if (wake >= 0) ::close(wake);
        if (pressure >= 0) ::close(pressure);
    }

    static Clock::mono_point now() { return Clock::current().monotonic(); }

    void watch(int fd, bool on) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.fd = fd;
        ::epoll_ctl(epoll, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, fd, &e);
    }

    // A connection's readiness is reported once, then it is armed again for
    // the next: one call per event, none when a worker takes the connection
    // (it is not armed then), and a connection a worker holds is never
    // reported to the loop. Closing the socket leaves the set by itself.
    void arm(Conn& c) {
        epoll_event e{};
        e.events = (c.stage == Stage::writing ? EPOLLOUT : EPOLLIN | EPOLLRDHUP) | EPOLLONESHOT;
        e.data.fd = c.arrival.sock;
        ::epoll_ctl(epoll, EPOLL_CTL_MOD, c.arrival.sock, &e);
        c.armed = true;
    }

    void disarm(Conn& c) {
        if (!c.armed) return;
        epoll_event e{};
        e.data.fd = c.arrival.sock;
        ::epoll_ctl(epoll, EPOLL_CTL_MOD, c.arrival.sock, &e);
        c.armed = false;
    }

    // Arms connection `fd` again after it was looked at, unless it is gone
    // or at a worker.
    void rearm(int fd) {
        auto it = conns.find(fd);
        if (it != conns.end() && it->second.stage != Stage::atWorker && !it->second.armed) arm(it->second);
    }

    bool run() {
        epoll = ::epoll_create1(EPOLL_CLOEXEC);
        wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        pressure = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
        if (epoll < 0 || wake < 0 || pressure < 0) {
            Err.Printf("The web service cannot wait for its connections: %s", std::strerror(errno));
            ::close(listenSock);
            return false;
        }
        ::fcntl(listenSock, F_SETFL, ::fcntl(listenSock, F_GETFL) | O_NONBLOCK);
        watch(listenSock, true);
        watch(stopFd, true);
        watch(wake, true);
        const bool realClock = dynamic_cast<RealClock*>(&Clock::current()) != nullptr;
        const auto tick = realClock ? kTick : kTestClockTick;
        Clock::mono_point lastSweep = now();
        std::vector<epoll_event> ready(512);
        bool stopping = false;
        while (!stopping) {
            const int n = ::epoll_wait(epoll, ready.data(), static_cast<int>(ready.size()),
                                       static_cast<int>(tick.count()));
            if (n < 0 && errno != EINTR) {
                Err.Printf("The web service's event loop failed: %s", std::strerror(errno));
                break;
            }
            for (int i = 0; i < n; ++i) {
                const int fd = ready[static_cast<std::size_t>(i)].data.fd;
                if (fd == stopFd) {
                    stopping = true;
                } else if (fd == listenSock) {
                    acceptAll();
                } else if (fd == wake) {
                    takeBack();
                } else {
                    readable(fd);
                    rearm(fd);
                }
            }
            if (const auto t = now(); t - lastSweep >= tick || t < lastSweep) {
                lastSweep = t;
                sweep(t);
            }
        }
        finish();
        return true;
    }

    // Stops accepting, ends the workers and closes every connection.
    void finish() {
        ::close(listenSock);
        {
            std::lock_guard lock(poolMutex);
            poolStopping = true;
        }
        poolWake.notify_all();
        for (std::thread& t : workers) t.join();
        workers.clear();
        joinRetired();
        for (auto& [fd, c] : conns) {
            if (c.stage != Stage::atWorker) closeSocket(fd);
        }
        std::lock_guard lock(backMutex);
        for (auto& [a, keep] : back) closeSocket(a.sock);
        back.clear();
        conns.clear();
    }

    void acceptAll() {
        for (;;) {
            sockaddr_storage addr{};
            socklen_t len = sizeof addr;
            const int sock = ::accept4(listenSock, reinterpret_cast<sockaddr*>(&addr), &len,
                                       SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (sock < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    Err.Printf("No web connection can be taken now: %s", std::strerror(errno));
                    watch(listenSock, false);
                    acceptPaused = true;
                    acceptAgain = now() + kAcceptPause;
                }
                return;
            }
            admit(sock, hostOf(addr));
        }
    }

    void admit(int sock, std::string host) {
        const int max = std::max(options.maxConnections, 1);
        if (static_cast<int>(conns.size()) >= max) {
            if (!refusingAll) {
                Warn.Printf("More than %d web connections are open; new ones are closed until some end", max);
            }
            refusingAll = true;
            closeSocket(sock);
            return;
        }
        refusingAll = false;
        const int perAddress = std::max(options.maxPerAddress, 1);
        PerHost& h = perHost[host];
        if (h.open >= perAddress) {
            if (!h.refusing) {
                Warn.Printf("More than %d web connections from %s are open; its new ones are closed until some end",
                            perAddress, host);
            }
            h.refusing = true;
            closeSocket(sock);
            return;
        }
        ++h.open;
        int yes = 1;
        ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        Conn& c = conns[sock];
        c = Conn{};
        c.arrival.sock = sock;
        c.arrival.host = std::move(host);
        c.since = now();
        epoll_event e{};
        e.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
        e.data.fd = sock;
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, sock, &e);
        c.armed = true;
    }

    void release(int fd) {
        auto it = conns.find(fd);
        if (it == conns.end()) return;
        if (it->second.stage != Stage::atWorker) {
            held -= it->second.arrival.bytes.size() + it->second.arrival.out.held();
        }
        auto h = perHost.find(it->second.arrival.host);
        if (h != perHost.end()) {
            if (--h->second.open <= 0) {
                perHost.erase(h);
            } else if (h->second.open < std::max(options.maxPerAddress, 1)) {
                h->second.refusing = false;
            }
        }
        conns.erase(it);
        closeSocket(fd);
    }

    void readable(int fd) {
        auto it = conns.find(fd);
        if (it == conns.end()) return;
        Conn& c = it->second;
        c.armed = false;  // reported: armed again once looked at
        if (c.stage == Stage::atWorker) return;
        if (c.stage == Stage::writing) return writable(c);
        char buf[16384];
        std::size_t taken = 0;
        while (taken < kReadSlice) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (n <= 0) {
                // The client has gone (or stopped sending): what it sent is
                // served as far as it goes; the worker reads the end itself.
                if (n == 0 && (c.stage == Stage::head || c.stage == Stage::body)) return handOver(c);
                return release(fd);
            }
            taken += static_cast<std::size_t>(n);
            if (c.stage == Stage::draining) continue;
            if (!hold(fd, static_cast<std::size_t>(n))) return;
            c.arrival.bytes.append(buf, static_cast<std::size_t>(n));
            held += static_cast<std::size_t>(n);
            c.lastByte = now();
            if (c.stage == Stage::idle) {
                c.stage = Stage::head;
                c.since = now();
            }
            if (!progress(c)) return;
        }
    }

    // Writes what the client takes of the answer's rest; once it is out, the
    // connection closes or waits for its next request.
    void writable(Conn& c) {
        const int fd = c.arrival.sock;
        Outgoing& out = c.arrival.out;
        const std::size_t before = out.held();
        const std::uint64_t sentBefore = out.sent();
        const Outgoing::Sent sent = out.sendSome(fd, scratch, kWriteSlice);
        held -= before - out.held();
        if (sent == Outgoing::Sent::failed) return release(fd);
        if (out.sent() != sentBefore) c.since = now();
        if (sent == Outgoing::Sent::blocked) return;
        if (c.arrival.closeAfterOut) return drain(c);
        c.stage = c.arrival.bytes.empty() ? Stage::idle : Stage::head;
        if (c.stage == Stage::head) progress(c);
    }

    // Makes room for `n` more bytes of connection `fd` within the held-bytes
    // budget: the connections holding the most are closed first, the one
    // asking among them. False when `fd` itself was closed.
    bool hold(int fd, std::size_t n) {
        const std::size_t budget = std::max<std::size_t>(options.maxHeldBytes, 1);
        if (held + n <= budget) return true;
        std::vector<std::pair<std::size_t, int>> holders;
        for (const auto& [f, c] : conns) {
            const std::size_t bytes = c.arrival.bytes.size() + c.arrival.out.held();
            if (c.stage != Stage::atWorker && bytes > 0) holders.emplace_back(bytes, f);
        }
        std::sort(holders.begin(), holders.end(), std::greater<>());
        Warn.Printf("The web connections hold more than %d bytes of requests and answers; the largest are closed",
                    budget);
        bool self = false;
        for (const auto& [size, f] : holders) {
            if (held + n <= budget / 4 * 3) break;
            self = self || f == fd;
            release(f);
        }
        return !self;
    }

    // Looks at what the connection has: hands it over once its request is in.
    // False when it was handed over or closed.
    bool progress(Conn& c) {
        if (c.stage == Stage::head) {
            const std::string& b = c.arrival.bytes;
            std::size_t from = c.scanned;
            std::size_t end = std::string::npos;
            for (std::size_t i = from; i < b.size(); ++i) {
                if (b[i] != '\n') continue;
                if (i >= 1 && b[i - 1] == '\r' && i >= 3 && b[i - 2] == '\n' && b[i - 3] == '\r' && c.lines > 0) {
                    end = i + 1;
                    break;
                }
                ++c.lines;
            }
            c.scanned = end == std::string::npos ? b.size() : end;
            const std::size_t headBytes = end == std::string::npos ? b.size() : end;
            if (headBytes > options.maxHeaderBytes || c.lines > options.maxHeaderCount + 1) {
                refuseHead(c);
                return false;
            }
            if (end == std::string::npos) return true;
            c.headLength = end;
            c.arrival.headEnded = now();
            // Taken through the clock, so that a test moves the time once it is.
            (void)Clock::current().deadlineIn(options.bodyTimeout);
            const Framing f = framingOf(std::string_view(b).substr(0, end));
            c.bodyWant = 0;
            c.chunked = false;
            if (methodTakesBody(f.method) && (f.length || f.chunked)) {
                const std::uint64_t limit = frontBody ? frontBody(f.method, f.target) : 0;
                if (f.length) {
                    c.bodyWant = *f.length <= limit ? *f.length : 0;
                } else {
                    c.bodyWant = limit;
                    c.chunked = limit > 0;
                }
            }
            c.stage = Stage::body;
        }
        if (c.stage == Stage::body) {
            const std::size_t body = c.arrival.bytes.size() - c.headLength;
            bool whole = body >= c.bodyWant;
            if (c.chunked) {
                // The last chunk (and no trailer) ends it; a body past the
                // limit goes to the worker, which refuses it.
                whole = body > c.bodyWant ||
                        (body >= 5 && std::string_view(c.arrival.bytes).substr(c.headLength).ends_with("0\r\n\r\n"));
            }
            if (whole) {
                handOver(c);
                return false;
            }
        }
        return true;
    }

    // Ends the connection once what the client still sends has been read
    // away (for a while): closing over unread bytes would reset it and could
    // lose the answer before the client has read it.
    void drain(Conn& c) {
        ::shutdown(c.arrival.sock, SHUT_WR);
        held -= c.arrival.bytes.size();
        c.arrival.bytes.clear();
        c.stage = Stage::draining;
        c.since = now();
        // Armed for reading by whoever looked at it.
        disarm(c);
    }

    void refuseHead(Conn& c) {
        const std::string& answer = HeadTooLargeAnswer();
        (void)!::send(c.arrival.sock, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::shutdown(c.arrival.sock, SHUT_WR);
        held -= c.arrival.bytes.size();
        c.arrival.bytes.clear();
        c.arrival.bytes.shrink_to_fit();
        c.stage = Stage::draining;
        c.since = now();
    }

    // When the body being held must have come whole by.
    Clock::mono_point bodyDeadline(const Conn& c) const {
        const auto rate = std::max<std::uint64_t>(options.minBodyRate, 1);
        const std::uint64_t bytes = c.arrival.bytes.size() - c.headLength;
        const auto earned = std::chrono::microseconds(bytes / rate * 1000000 + bytes % rate * 1000000 / rate);
        return *c.arrival.headEnded + options.bodyTimeout + earned;
    }

    void sweep(Clock::mono_point t) {
        if (acceptPaused && t >= acceptAgain) {
            acceptPaused = false;
            watch(listenSock, true);
        }
        joinRetired();
        trim.seen(conns.size());
        std::vector<int> late;
        std::vector<int> expired;
        for (auto& [fd, c] : conns) {
            switch (c.stage) {
                case Stage::idle:
                    if (t - c.since >= options.keepAliveTimeout) expired.push_back(fd);
                    break;
                case Stage::head:
                    if (t - c.since >= options.readTimeout) expired.push_back(fd);
                    break;
                case Stage::body:
                    // Its worker takes what came as all there is and refuses the body.
                    if (t > bodyDeadline(c) || t - c.lastByte >= options.readTimeout) late.push_back(fd);
                    break;
                case Stage::draining:
                    if (t - c.since >= kDrainTime) expired.push_back(fd);
                    break;
                case Stage::writing:
                    if (t - c.since >= options.writeTimeout) expired.push_back(fd);
                    break;
                case Stage::atWorker: break;
            }
        }
        for (int fd : expired) release(fd);
        for (int fd : late) {
            Conn& c = conns.at(fd);
            c.arrival.late = true;
            handOver(c);
        }
    }

    void handOver(Conn& c) {
        disarm(c);
        held -= c.arrival.bytes.size();
        c.stage = Stage::atWorker;
        Arrival a = std::move(c.arrival);
        c.arrival = Arrival{};
        c.arrival.sock = a.sock;
        c.arrival.host = a.host;
        submit(std::move(a));
    }

    void submit(Arrival a) {
        std::unique_lock lock(poolMutex);
        const int maxWorkers = std::max(options.maxWorkers, 1);
        if (static_cast<std::size_t>(idleWorkers) <= queued && static_cast<int>(workers.size()) < maxWorkers) {
            try {
                workers.emplace_back([this] { work(); });
            } catch (const std::system_error& e) {
                if (workers.empty()) {
                    lock.unlock();
                    Err.Printf("No task for a web connection (%s); it is closed", e.what());
                    giveBack(std::move(a), false);
                    return;
                }
            }
        }
        std::deque<Arrival>& mine = waiting[a.host];
        if (mine.empty()) turns.push_back(a.host);
        mine.push_back(std::move(a));
        ++queued;
        if (static_cast<std::size_t>(idleWorkers) < queued && static_cast<int>(workers.size()) >= maxWorkers &&
            tokens < queued - static_cast<std::size_t>(idleWorkers)) {
            ++tokens;
            const std::uint64_t one = 1;
            (void)!::write(pressure, &one, sizeof one);
        }
        lock.unlock();
        poolWake.notify_one();
    }

    // The next request to serve: the first of the address whose turn it is.
    Arrival next() {
        const std::string host = std::move(turns.front());
        turns.pop_front();
        auto it = waiting.find(host);
        Arrival a = std::move(it->second.front());
        it->second.pop_front();
        --queued;
        // A token no request needs any more would free a worker for nothing.
        while (tokens > queued) {
            std::uint64_t one;
            if (::read(pressure, &one, sizeof one) != sizeof one) break;
            --tokens;
        }
        if (it->second.empty()) {
            waiting.erase(it);
        } else {
            turns.push_back(host);
        }
        return a;
    }

    // After a request: whether the connection's next one has come whole
    // within the linger, while no request waits for a worker. What was read
    // of it stays in the arrival for the front otherwise.
    bool nextAtHand(Arrival& a) {
        if (!a.bytes.empty() || !a.out.empty()) return false;
        if (tokens > 0) return false;
        const auto until = std::chrono::steady_clock::now() + kLinger;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            // Not the stop too: a stop waits a linger at most, and every
            // descriptor all workers wait on is a lock they share.
            pollfd p[2] = {{a.sock, POLLIN, 0}, {pressure, POLLIN, 0}};
            const timespec wait{0, static_cast<long>(left.count())};
            const int n = ::ppoll(p, 2, &wait, nullptr);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            if (p[1].revents != 0) {
                std::uint64_t one;
                if (::read(pressure, &one, sizeof one) == sizeof one) {
                    std::lock_guard lock(poolMutex);
                    --tokens;
                    return false;
                }
            }
            if (p[0].revents != 0) break;
        }
        char buf[16384];
        const ssize_t n = ::recv(a.sock, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) return false;
        a.bytes.assign(buf, static_cast<std::size_t>(n));
        const std::size_t end = a.bytes.find("\r\n\r\n");
        if (end == 0 || end == std::string::npos || end + 4 > options.maxHeaderBytes ||
            static_cast<std::size_t>(std::count(a.bytes.begin(), a.bytes.begin() + static_cast<std::ptrdiff_t>(end), '\n')) >
                options.maxHeaderCount) {
            return false;
        }
        const Framing f = framingOf(std::string_view(a.bytes).substr(0, end + 4));
        if (f.chunked) return false;
        std::uint64_t want = 0;
        if (methodTakesBody(f.method) && f.length) {
            const std::uint64_t limit = frontBody ? frontBody(f.method, f.target) : 0;
            want = *f.length <= limit ? *f.length : 0;
        }
        if (a.bytes.size() - (end + 4) < want) return false;
        a.headEnded = now();
        return true;
    }

    void work() {
        const bool lingering = dynamic_cast<RealClock*>(&Clock::current()) != nullptr;
        std::unique_lock lock(poolMutex);
        for (;;) {
            ++idleWorkers;
            const bool woken = poolWake.wait_for(lock, kWorkerIdle, [&] { return poolStopping || queued > 0; });
            --idleWorkers;
            if (!woken) {
                const auto self = std::find_if(workers.begin(), workers.end(), [](const std::thread& t) {
                    return t.get_id() == std::this_thread::get_id();
                });
                if (self != workers.end()) {
                    retired.push_back(std::move(*self));
                    workers.erase(self);
                    return;
                }
                continue;
            }
            if (queued == 0) return;
            Arrival a = next();
            const bool stopping = poolStopping;
            lock.unlock();
            bool keep = false;
            if (!stopping) {
                try {
                    keep = serve(a);
                    while (keep && lingering && nextAtHand(a)) keep = serve(a);
                } catch (const std::exception& e) {
                    Err.Printf("A web connection ended with a failure: %s", e.what());
                } catch (...) {
                    Err.Println("A web connection ended with a failure");
                }
            }
            giveBack(std::move(a), keep);
            lock.lock();
        }
    }

    void joinRetired() {
        std::vector<std::thread> ended;
        {
            std::lock_guard lock(poolMutex);
            ended.swap(retired);
        }
        for (std::thread& t : ended) t.join();
        // What they held went back to their allocator arenas, which keep it.
        if (!ended.empty()) ::malloc_trim(0);
    }

    void giveBack(Arrival a, bool keep) {
        {
            std::lock_guard lock(backMutex);
            back.emplace_back(std::move(a), keep);
        }
        const std::uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
    }

    void takeBack() {
        std::uint64_t count;
        (void)!::read(wake, &count, sizeof count);
        std::vector<std::pair<Arrival, bool>> taken;
        {
            std::lock_guard lock(backMutex);
            taken.swap(back);
        }
        for (auto& [a, keep] : taken) {
            const int fd = a.sock;
            auto it = conns.find(fd);
            if (it == conns.end()) {
                closeSocket(fd);
                continue;
            }
            if (!keep) {
                release(fd);
                continue;
            }
            Conn& c = it->second;
            c = Conn{};
            c.arrival = std::move(a);
            c.arrival.headEnded.reset();
            c.arrival.late = false;
            c.since = now();
            held += c.arrival.bytes.size() + c.arrival.out.held();
            if (c.arrival.out.empty() && c.arrival.closeAfterOut) {
                drain(c);
            } else if (!c.arrival.out.empty()) {
                c.stage = Stage::writing;
            } else {
                c.stage = c.arrival.bytes.empty() ? Stage::idle : Stage::head;
                // A pipelined request may already be there whole.
                if (c.stage == Stage::head) progress(c);
            }
            rearm(fd);
        }
    }
};

Front::Front(const ServiceOptions& options, int listenSock, int stopFd, ServeArrival serve, FrontBody frontBody)
    : impl_(std::make_unique<Impl>(options, listenSock, stopFd, std::move(serve), std::move(frontBody))) {}

Front::~Front() = default;

bool Front::run() { return impl_->run(); }

}  // namespace vesk::web
