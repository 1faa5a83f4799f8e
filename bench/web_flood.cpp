// Hostile web clients against the real vornserver: thousands of connections
// from 16 loopback addresses (127.0.1.1-16) that trickle request heads a byte
// at a time, trickle form bodies, stay silent, pipeline requests and never
// read the answers, announce a large body to a route that takes none, or
// connect and leave again at once; each is opened again whenever the server
// closes it. Beside them an honest client from 127.0.2.1 asks /isSessionAlive
// on a fresh connection ten times a second. Prints the honest client's
// latency (median, p95, max, failures) in a quiet run and under the flood,
// and the server's resident memory and threads when idle, under the flood and
// after it. Not run by scripts/bench with the others' figures in mind: it
// takes about a minute. VORN_FLOOD_CONNECTIONS sets the hostile connections
// (default 10,000), VORN_FLOOD_SECONDS how long the honest client asks under
// the flood (default 20). Needs the private MariaDB.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/harness.h"
#include "testing/realServer.h"

namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kAddresses = 16;

struct Proc {
    long rssKiB = 0;
    long threads = 0;
};

Proc procOf(pid_t pid) {
    Proc p;
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) p.rssKiB = std::stol(line.substr(6));
        if (line.starts_with("Threads:")) p.threads = std::stol(line.substr(8));
    }
    return p;
}

int connectFrom(const std::string& from, int port, bool blocking) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | (blocking ? 0 : SOCK_NONBLOCK), 0);
    if (fd < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Closes with a reset: thousands of reconnects leave no TIME_WAIT behind.
void resetClose(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
}

enum class Kind { headTrickler, bodyTrickler, silent, nonReader, greedy, reconnector };
const char* kindName(Kind k) {
    switch (k) {
        case Kind::headTrickler: return "head tricklers";
        case Kind::bodyTrickler: return "body tricklers";
        case Kind::silent: return "silent";
        case Kind::nonReader: return "non-readers";
        case Kind::greedy: return "greedy bodies";
        case Kind::reconnector: return "reconnectors";
    }
    return "";
}

struct Hostile {
    Kind kind;
    std::string from;
    int fd = -1;
    Steady::time_point opened{};
    std::size_t sent = 0;
};

// Drives every hostile connection from one task, five times a second.
class Flood {
public:
    Flood(int port, int connections) : port_(port) {
        const Kind mix[] = {Kind::headTrickler, Kind::headTrickler, Kind::headTrickler, Kind::bodyTrickler,
                            Kind::bodyTrickler, Kind::bodyTrickler, Kind::silent, Kind::silent,
                            Kind::nonReader, Kind::greedy, Kind::reconnector, Kind::reconnector};
        for (int i = 0; i < connections; ++i) {
            hostiles_.push_back({mix[i % std::size(mix)], fmt::format("127.0.1.{}", 1 + i % kAddresses)});
        }
    }

    void start() {
        task_ = std::thread([this] { run(); });
    }
    void stop() {
        stop_ = true;
        task_.join();
        for (Hostile& h : hostiles_) {
            if (h.fd >= 0) resetClose(h.fd);
            h.fd = -1;
        }
    }
    int open() const { return open_.load(); }
    long reopened() const { return reopened_.load(); }

private:
    void run() {
        const std::string headStart = "GET /isSessionAlive HTTP/1.1\r\nHost: x\r\nX-Slow: ";
        const std::string bodyHead = "POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded"
                                     "\r\nContent-Length: 65536\r\n\r\nid=";
        const std::string greedyHead = "POST /isSessionAlive HTTP/1.1\r\nHost: x\r\nContent-Type: "
                                       "application/x-www-form-urlencoded\r\nContent-Length: 10485760\r\n\r\n";
        std::string pipelined;
        for (int i = 0; i < 64; ++i) pipelined += "GET /isSessionAlive HTTP/1.1\r\nHost: x\r\n\r\n";
        const std::string filler(65536, 'a');
        while (!stop_) {
            const auto now = Steady::now();
            int open = 0;
            for (Hostile& h : hostiles_) {
                if (h.fd >= 0 && closedByServer(h)) {
                    resetClose(h.fd);
                    h.fd = -1;
                    ++reopened_;
                }
                if (h.fd < 0) {
                    h.fd = connectFrom(h.from, port_, false);
                    h.opened = now;
                    h.sent = 0;
                    if (h.fd < 0) continue;
                }
                ++open;
                switch (h.kind) {
                    case Kind::headTrickler:
                        if (h.sent == 0) send(h, headStart);
                        else send(h, "a");
                        break;
                    case Kind::bodyTrickler:
                        if (h.sent == 0) send(h, bodyHead);
                        else send(h, "x");
                        break;
                    case Kind::silent: break;
                    case Kind::nonReader: send(h, pipelined); break;
                    case Kind::greedy:
                        if (h.sent == 0) send(h, greedyHead);
                        else if (h.sent < 10485759) send(h, std::string_view(filler).substr(0, std::min<std::size_t>(filler.size(), 10485759 + greedyHead.size() - h.sent)));
                        break;
                    case Kind::reconnector:
                        if (now - h.opened > 400ms) {
                            resetClose(h.fd);
                            h.fd = -1;
                            ++reopened_;
                        } else if (h.sent == 0) {
                            send(h, headStart);
                        }
                        break;
                }
            }
            open_ = open;
            std::this_thread::sleep_until(now + 200ms);
        }
    }

    static void send(Hostile& h, std::string_view bytes) {
        const ssize_t n = ::send(h.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) h.sent += static_cast<std::size_t>(n);
    }

    // Whether the server has closed it (non-readers' answers are left unread).
    static bool closedByServer(Hostile& h) {
        char buf[1];
        const ssize_t n = ::recv(h.fd, buf, sizeof buf, MSG_DONTWAIT | MSG_PEEK);
        if (n == 0) return true;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN && errno != EINPROGRESS) return true;
        if (n > 0 && h.kind != Kind::nonReader) {
            // An answer (a refusal) came: read it away and watch for the close.
            char sink[4096];
            while (::recv(h.fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
            }
        }
        return false;
    }

    const int port_;
    std::vector<Hostile> hostiles_;
    std::thread task_;
    std::atomic<bool> stop_{false};
    std::atomic<int> open_{0};
    std::atomic<long> reopened_{0};
};

struct Honest {
    std::vector<double> millis;
    int failed = 0;
};

// One /isSessionAlive on a fresh connection; its milliseconds, or -1.
double askOnce(int port) {
    const auto start = Steady::now();
    const int fd = connectFrom("127.0.2.1", port, true);
    if (fd < 0) return -1;
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string ask = "GET /isSessionAlive HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    if (::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(ask.size())) {
        ::close(fd);
        return -1;
    }
    std::string got;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!got.starts_with("HTTP/1.1 200") || got.find("\"result\"") == std::string::npos) return -1;
    return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

Honest askFor(int port, std::chrono::seconds length) {
    Honest h;
    const auto end = Steady::now() + length;
    auto next = Steady::now();
    while (Steady::now() < end) {
        const double ms = askOnce(port);
        if (ms < 0) {
            ++h.failed;
        } else {
            h.millis.push_back(ms);
        }
        next += 100ms;
        std::this_thread::sleep_until(next);
    }
    return h;
}

void print(const char* what, Honest h) {
    std::sort(h.millis.begin(), h.millis.end());
    auto at = [&](double q) { return h.millis.empty() ? 0.0 : h.millis[static_cast<std::size_t>(q * (h.millis.size() - 1))]; };
    std::printf("honest /isSessionAlive, %s: %zu served, %d failed; median %.2f ms, p95 %.2f ms, max %.2f ms\n", what,
                h.millis.size(), h.failed, at(0.5), at(0.95), h.millis.empty() ? 0.0 : h.millis.back());
}

}  // namespace

int main() {
    const int connections = static_cast<int>(vbench::envNumber("VORN_FLOOD_CONNECTIONS", 10000));
    const auto seconds = std::chrono::seconds(vbench::envNumber("VORN_FLOOD_SECONDS", 20));
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);

    vtest::RealServer server;
    server.start();
    const int port = server.webPort();
    std::this_thread::sleep_for(1s);
    const Proc idle = procOf(server.pid());
    std::printf("server idle: %ld KiB resident, %ld threads\n", idle.rssKiB, idle.threads);
    print("quiet", askFor(port, 5s));

    Flood flood(port, connections);
    flood.start();
    std::this_thread::sleep_for(5s);  // the connections open and settle
    Proc peak = procOf(server.pid());
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
        while (sampling) {
            const Proc p = procOf(server.pid());
            peak.rssKiB = std::max(peak.rssKiB, p.rssKiB);
            peak.threads = std::max(peak.threads, p.threads);
            std::this_thread::sleep_for(250ms);
        }
    });
    const Honest underFlood = askFor(port, seconds);
    sampling = false;
    sampler.join();
    std::printf("hostile connections: %d asked (%d kinds over %d addresses), %d open at the end, %ld reopened after "
                "the server closed them\n",
                connections, 6, kAddresses, flood.open(), flood.reopened());
    for (Kind k : {Kind::headTrickler, Kind::bodyTrickler, Kind::silent, Kind::nonReader, Kind::greedy,
                   Kind::reconnector}) {
        std::printf("  %s", kindName(k));
    }
    std::printf("\n");
    print("under the flood", underFlood);
    std::printf("server under the flood: at most %ld KiB resident (+%ld KiB over idle), %ld threads\n", peak.rssKiB,
                peak.rssKiB - idle.rssKiB, peak.threads);
    flood.stop();
    std::this_thread::sleep_for(8s);
    const Proc after = procOf(server.pid());
    std::printf("server 8 s after the flood: %ld KiB resident, %ld threads\n", after.rssKiB, after.threads);
    print("after the flood", askFor(port, 3s));
    return 0;
}
