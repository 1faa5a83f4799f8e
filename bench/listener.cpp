// The client listener on the real vornserver: the C901 round trip (8-byte
// request, 20-byte reply) at 1 and 64 connections against a bare loopback TCP
// server that answers the same sizes on a task per connection, in a process
// of its own as the server is, in the same run; then the server's resident
// memory per idle connection over 1,000 of them. Needs the private MariaDB
// that scripts/bench starts.
#include <fmt/format.h>
#include <csignal>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/harness.h"
#include "testing/listener.h"
#include "testing/realServer.h"
#include "testing/wireClient.h"
#include "vesk/base/fd.h"
#include "vesk/base/io.h"

namespace {

using steady = std::chrono::steady_clock;

constexpr int repetitions = 5;
constexpr int idleConnections = 1000;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_listener: %s\n", what.c_str());
    std::exit(1);
}

// Resident memory of a process, in KiB.
long residentKiB(pid_t pid) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    die("no VmRSS");
}

// The baseline: a bare TCP server on loopback, a task per connection, reading
// each 8-byte request whole and answering 20 bytes in one write. It runs in a
// child process, forked before this program starts any task, so that it
// crosses the same process boundary as the real server.
class BareServer {
public:
    BareServer() {
        child_ = ::fork();
        if (child_ < 0) die("fork");
        if (child_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // ends with this program however it ends
            serve(listener_.fd());
            std::_Exit(0);
        }
    }
    ~BareServer() {
        ::kill(child_, SIGKILL);
        ::waitpid(child_, nullptr, 0);
    }
    BareServer(const BareServer&) = delete;
    BareServer& operator=(const BareServer&) = delete;

    int port() const { return listener_.port(); }

private:
    static void serve(int fd) {
        {
            for (;;) {
                const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                std::thread([c] {
                    int on = 1;
                    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                    const std::string reply = vtest::wireFrame("C901", vtest::WireWriter().boolean(true).text("success").data());
                    char request[8];
                    for (;;) {
                        size_t got = 0;
                        while (got < sizeof request) {
                            const ssize_t n = ::recv(c, request + got, sizeof request - got, 0);
                            if (n <= 0) {
                                ::close(c);
                                return;
                            }
                            got += static_cast<size_t>(n);
                        }
                        if (::send(c, reply.data(), reply.size(), MSG_NOSIGNAL) <= 0) break;
                    }
                    ::close(c);
                }).detach();
            }
        }
    }

    vtest::Listener listener_{1024};
    pid_t child_ = -1;
};

struct Latencies {
    double median = 0;  // microseconds
    double p99 = 0;
};

// Round trips of `connections` clients at once, `perConnection` each.
Latencies roundTrips(int port, int connections, int perConnection) {
    std::vector<std::unique_ptr<vtest::WireClient>> clients;
    for (int i = 0; i < connections; ++i) clients.push_back(std::make_unique<vtest::WireClient>(port));
    std::vector<std::vector<double>> samples(connections);
    const std::string request = vtest::wireFrame("C901", "");
    vbench::timeTasks(connections, perConnection, [&](int task, int) {
        vtest::WireClient& c = *clients[task];
        const auto start = steady::now();
        c.sendRaw(request);
        auto r = c.read();
        if (r.how != vtest::wireRead::reply || r.reply.length != 20) die("no reply to C901");
        samples[task].push_back(std::chrono::duration<double, std::micro>(steady::now() - start).count());
    });
    std::vector<double> all;
    for (auto& s : samples) all.insert(all.end(), s.begin(), s.end());
    std::sort(all.begin(), all.end());
    return {all[all.size() / 2], all[all.size() * 99 / 100]};
}

void compare(int ours, int bare, int connections, int perConnection) {
    std::vector<double> ourMedian, ourP99, bareMedian, bareP99;
    roundTrips(ours, connections, perConnection / 10);  // warm-up
    roundTrips(bare, connections, perConnection / 10);
    for (int i = 0; i < repetitions; ++i) {
        const Latencies o = roundTrips(ours, connections, perConnection);
        const Latencies b = roundTrips(bare, connections, perConnection);
        ourMedian.push_back(o.median);
        ourP99.push_back(o.p99);
        bareMedian.push_back(b.median);
        bareP99.push_back(b.p99);
    }
    const double om = vbench::median(ourMedian), op = vbench::median(ourP99);
    const double bm = vbench::median(bareMedian), bp = vbench::median(bareP99);
    std::printf("C901 round trip, %2d connection%s: median %7.1f us (bare %7.1f us, ratio %.2f), "
                "p99 %7.1f us (bare %7.1f us, ratio %.2f)\n",
                connections, connections == 1 ? " " : "s", om, bm, om / bm, op, bp, op / bp);
}

void idleMemory(vtest::RealServer& server) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long before = residentKiB(server.pid());
    std::vector<std::unique_ptr<vtest::WireClient>> clients;
    for (int i = 0; i < idleConnections; ++i) {
        clients.push_back(std::make_unique<vtest::WireClient>(server.port()));
        if (!clients.back()->call("C901").reader().boolean()) die("C901 refused");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long after = residentKiB(server.pid());
    std::printf("resident memory: %ld KiB before, %ld KiB with %d idle connections: %.1f KiB per connection\n",
                before, after, idleConnections, double(after - before) / idleConnections);
}

}  // namespace

int main() {
    BareServer bare;  // first: the fork must come before any task starts
    vtest::RealServer server;
    server.start();
    compare(server.port(), bare.port(), 1, 20000);
    compare(server.port(), bare.port(), 64, 1000);
    idleMemory(server);
    return 0;
}
