// Thousands of hostile connections on the real server's client port beside an
// honest client: half-frame senders (a pre-login frame's head and half its
// body, then nothing), tricklers (a byte of a frame every second), silent
// ones, non-readers (echo requests sent back to back, no reply read) and
// churners (connect, a few bytes, close, again), from 16 addresses of
// 127.0.0.0/8, each reopened when the server lets it go. The honest client,
// from 127.0.0.1, connects, asks C901 and closes, over and over; its latency
// is printed against a quiet run before the flood, with the server's resident
// memory and threads quiet, under the flood and after it.
//
// VORN_FLOOD_CONNECTIONS (default 10000) hostile connections held,
// VORN_FLOOD_SECONDS (default 30) of flood once they are open.
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/harness.h"
#include "testing/realServer.h"
#include "testing/wireClient.h"
#include "vesk/base/fd.h"

namespace {

using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int addresses = 16;

// Scans /proc/<pid>/status for the line starting with `field` and returns the rest of it without
// surrounding blanks. The colon belongs in `field`, since the match is a bare prefix. "?" comes
// back when the file can't be opened or no line matches, so a dead server still yields a printable
// value.
std::string statusField(pid_t pid, const char* field) {
    std::FILE* f = std::fopen(fmt::format("/proc/{}/status", pid).c_str(), "r");
    if (!f) return "?";
    char line[256];
    std::string value = "?";
    while (std::fgets(line, sizeof line, f)) {
        std::string_view l(line);
        if (l.starts_with(field)) {
            l.remove_prefix(std::string_view(field).size());
            while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
            while (!l.empty() && (l.back() == '\n' || l.back() == ' ')) l.remove_suffix(1);
            value = std::string(l);
        }
    }
    std::fclose(f);
    return value;
}

// The kernel gives VmRSS in kB, and strtol stops at the blank before the unit: "123456 kB" becomes
// 123456 / 1024 = 120 MiB. The "?" of a failed lookup parses as 0.
long residentMiB(pid_t pid) { return std::strtol(statusField(pid, "VmRSS:").c_str(), nullptr, 10) / 1024; }

// Counts the entries of /proc/<pid>/fd. The error_code overloads keep a vanished process or a
// denied directory from throwing; the count reached so far, possibly 0, is returned.
size_t openDescriptors(pid_t pid) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++n;
    }
    return n;
}

// Big-endian, the byte order of the frame's length field: 16384 is 0x4000 and gives the bytes 00
// 00 40 00.
std::string u32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

enum class kind { halfFrame, trickle, silent, nonReader, churn };
// The constructor deals these out with `i % 5`, so a kind added here needs that divisor changed
// too.
constexpr kind kinds[] = {kind::halfFrame, kind::trickle, kind::silent, kind::nonReader, kind::churn};
struct hostile {
    kind k;
    int address;
    vesk::UniqueFd fd;
    // Offset of the next byte to send within the current message. It restarts at 0 on every
    // reopening and, for non-readers, after each complete echo request.
    size_t sent = 0;
    // While the descriptor is open, the earliest time of the next action; while it is closed, the
    // earliest time of a reconnect. The default value lies in the past, so the first pass connects
    // at once.
    steady::time_point next{};
};

// A non-blocking connection from 127.0.1.<address + 1>.
vesk::UniqueFd connectFrom(int address, int port) {
    // An empty descriptor is returned on any failure, and step() tests for it. The options below
    // go before connect() because the port choice and the TCP window are settled there.
    vesk::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return fd;
    int on = 1;
    ::setsockopt(fd.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    // Small buffers: a non-reader's replies stop fitting soon.
    const int small = 4096;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    // The source port stays 0. With IP_BIND_ADDRESS_NO_PORT the kernel picks it at connect(), when
    // the destination is known, instead of reserving one at bind().
    from.sin_addr.s_addr = htonl((127u << 24) | (1u << 8) | static_cast<uint32_t>(address + 1));
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) return {};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // EINPROGRESS is the normal result for a non-blocking socket. The handshake ends later, and a
    // refusal shows up as an error on a later recv or send.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) return {};
    return fd;
}

// Drives all hostile connections from one thread without blocking. Nothing moves between calls to
// step(), so the caller has to keep calling it; there is no locking, and main uses the object from
// its own thread alone.
class flood {
public:
    flood(int port, size_t count) : port_(port) {
        // The head declares 16384 bytes, but 4 + 4 + 8000 = 8008 exist to be sent, so the server
        // is left waiting for the rest.
        half_ = u32(16384) + "CHCK" + std::string(8000, 'h');
        // This one is complete, 4 + 4 + 16376 = 16384 bytes, yet at one byte a second it would
        // take over four and a half hours to arrive.
        trickle_ = u32(16384) + "CHCK" + std::string(16376, 't');
        vtest::WireWriter w;
        w.text(std::string(8000, 'n'));
        echo_ = vtest::wireFrame("CHCK", w.data());
        // 5 and 16 share no factor, so every 80 consecutive connections pair each kind with each
        // address once. The default 10000 gives 2000 of each kind and 625 per address.
        for (size_t i = 0; i < count; ++i) conns_.push_back({kinds[i % 5], static_cast<int>(i % addresses), {}});
    }

    // One pass over every connection; reopens those the server let go.
    void step() {
        // One timestamp serves the whole pass, so all deadlines set in it count from the same
        // moment.
        const auto now = steady::now();
        char sink[4096];
        for (hostile& h : conns_) {
            if (!h.fd) {
                if (now < h.next) continue;
                h.fd = connectFrom(h.address, port_);
                h.sent = 0;
                ++opened_;
                if (!h.fd) {
                    h.next = now + 100ms;
                    continue;
                }
                // Makes the new connection due immediately, so its first action can happen in this
                // same pass.
                h.next = now;
            }
            // Closed by the server? (Non-readers never read: their close shows on a send.)
            if (h.k != kind::nonReader) {
                // Received bytes are thrown away; the call is there to notice an end of stream (0)
                // or a hard error. EAGAIN and ENOTCONN just mean that nothing has arrived or the
                // handshake is unfinished.
                const ssize_t got = ::recv(h.fd.get(), sink, sizeof sink, MSG_DONTWAIT);
                if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN)) {
                    h.fd.reset();
                    ++closedByServer_;
                    continue;
                }
            }
            if (now < h.next) continue;
            switch (h.k) {
                case kind::halfFrame: send(h, half_, half_.size()); h.next = now + 1h; break;
                // Raises the limit by one byte per turn. Once the frame is complete, send() clamps
                // the limit to its size and does nothing more.
                case kind::trickle: send(h, trickle_, h.sent + 1); h.next = now + 1s; break;
                case kind::silent: h.next = now + 1h; break;
                // Sends whole requests until the socket takes no more. A partial send ends the
                // loop with `sent` inside the request, and the next turn resumes there, which
                // keeps the stream correctly framed.
                case kind::nonReader:
                    while (send(h, echo_, echo_.size()) && h.sent == echo_.size()) h.sent = 0;
                    h.next = now + 50ms;
                    break;
                case kind::churn:
                    // Two turns per life: the first sends up to 100 bytes, the second, 200 ms
                    // later, closes. If nothing could be sent, `sent` is still 0 and the first
                    // turn is repeated.
                    if (h.sent == 0) {
                        send(h, half_, 100);
                        h.next = now + 200ms;
                    } else {
                        h.fd.reset();
                        h.next = now;
                    }
                    break;
            }
        }
    }

    size_t open() const {
        return static_cast<size_t>(std::count_if(conns_.begin(), conns_.end(), [](const hostile& h) { return bool(h.fd); }));
    }
    long opened() const { return opened_; }
    long closedByServer() const { return closedByServer_; }
    void closeAll() {
        for (hostile& h : conns_) h.fd.reset();
    }

private:
    // Sends `what` up to `upTo` from where the connection is; false when the
    // socket took nothing more.
    bool send(hostile& h, const std::string& what, size_t upTo) {
        // Clamping lets callers ask for more than the message holds. MSG_NOSIGNAL below turns a
        // write to a closed peer into an error instead of a SIGPIPE that would end the bench.
        upTo = std::min(upTo, what.size());
        if (h.sent >= upTo) return false;
        const ssize_t n = ::send(h.fd.get(), what.data() + h.sent, upTo - h.sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            h.sent += static_cast<size_t>(n);
            return true;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN) {
            h.fd.reset();
            ++closedByServer_;
        }
        return false;
    }

    int port_;
    std::string half_, trickle_, echo_;
    std::vector<hostile> conns_;
    // Counts connection attempts, including those for which connectFrom gave no descriptor.
    long opened_ = 0;
    long closedByServer_ = 0;
};

struct latencies {
    std::vector<double> ms;
    int failed = 0;
    // Sorts the samples in place, which is why it isn't const. Of 300 samples, p = 0.50 picks
    // index 150; p = 1.0 would index one past the end and is clamped to the last, the maximum.
    double percentile(double p) {
        if (ms.empty()) return 0;
        std::sort(ms.begin(), ms.end());
        return ms[std::min(ms.size() - 1, static_cast<size_t>(p * ms.size()))];
    }
};

// The honest client: a fresh connection, C901, close; again until `until`.
latencies honest(int port, steady::time_point until, std::chrono::milliseconds pause) {
    latencies out;
    while (steady::now() < until) {
        // Timing starts before the client is built, so connecting is part of the latency.
        const auto start = steady::now();
        try {
            vtest::WireClient c(port);
            // A false answer counts as failed but still leaves a sample, whereas an exception
            // leaves none. The printed request count therefore excludes calls that threw.
            if (!c.call("C901", {}, vtest::plain, 10s).reader().boolean()) ++out.failed;
            out.ms.push_back(std::chrono::duration<double, std::milli>(steady::now() - start).count());
        } catch (const std::exception&) {
            ++out.failed;
        }
        std::this_thread::sleep_for(pause);
    }
    return out;
}

void report(const char* when, latencies& l, pid_t pid) {
    std::printf("%-22s honest requests %5zu, failed %d, p50 %8.2f ms, p95 %8.2f ms, max %8.2f ms | server %4ld MiB, "
                "%s threads, %zu descriptors\n",
                when, l.ms.size(), l.failed, l.percentile(0.50), l.percentile(0.95), l.percentile(1.0),
                residentMiB(pid), statusField(pid, "Threads:").c_str(), openDescriptors(pid));
    std::fflush(stdout);
}

}  // namespace

int main() {
    const size_t count = static_cast<size_t>(vbench::envNumber("VORN_FLOOD_CONNECTIONS", 10000));
    const long seconds = vbench::envNumber("VORN_FLOOD_SECONDS", 30);
    rlimit open{};
    if (::getrlimit(RLIMIT_NOFILE, &open) == 0) {
        // Every held connection costs this process a descriptor, so the soft limit is raised to
        // the hard one before any are opened.
        open.rlim_cur = open.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &open);
    }

    vtest::RealServer server;
    server.start();
    const pid_t pid = server.pid();
    const int port = server.port();
    std::this_thread::sleep_for(1s);
    // The baseline for the final memory check, taken after a second of settling and before any
    // client connects.
    const long idle = residentMiB(pid);
    std::printf("server idle: %ld MiB, %s threads; %zu hostile connections from %d addresses (%s, one fifth each)\n",
                idle, statusField(pid, "Threads:").c_str(), count, addresses, "half-frame, trickle, silent, "
                "non-reader, churn");

    latencies quiet = honest(port, steady::now() + 5s, 10ms);
    report("quiet", quiet, pid);

    flood f(port, count);
    const auto ramp = steady::now();
    // Nine tenths is enough, 9000 of 10000, because churners are briefly closed between passes.
    // After 60 s the run goes on with whatever is open.
    while (f.open() < count * 9 / 10 && steady::now() - ramp < 60s) {
        f.step();
        std::this_thread::sleep_for(10ms);
    }
    std::printf("flood open: %zu of %zu after %.1f s\n", f.open(), count,
                std::chrono::duration<double>(steady::now() - ramp).count());
    std::fflush(stdout);

    const auto until = steady::now() + std::chrono::seconds(seconds);
    latencies loaded;
    // The honest client gets its own thread so that passes over the flood don't delay it. It
    // writes `loaded`, which must not be read before the join.
    std::thread client([&] { loaded = honest(port, until, 10ms); });
    long peak = 0;
    std::string peakThreads;
    size_t lowest = count;
    while (steady::now() < until) {
        f.step();
        lowest = std::min(lowest, f.open());
        // The thread count is the one seen at the memory peak, not the highest of the run.
        if (const long r = residentMiB(pid); r > peak) {
            peak = r;
            peakThreads = statusField(pid, "Threads:");
        }
        std::this_thread::sleep_for(20ms);
    }
    client.join();
    report("under the flood", loaded, pid);
    std::printf("flood: at least %zu open throughout, %ld opened, %ld let go by the server; server peak %ld MiB "
                "(%+ld over idle) with %s threads\n",
                lowest, f.opened(), f.closedByServer(), peak, peak - idle, peakThreads.c_str());

    f.closeAll();
    std::this_thread::sleep_for(3s);
    latencies after = honest(port, steady::now() + 3s, 10ms);
    report("after the flood", after, pid);
    // The verdict rests on the flood phase and the idle baseline; the quiet and after figures are
    // printed for comparison and don't affect the exit code.
    const bool ok = loaded.failed == 0 && loaded.percentile(0.95) < 1000 && peak - idle <= 256;
    std::printf("%s: every honest request served, p95 under 1 s, memory within 256 MiB over idle\n",
                ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
