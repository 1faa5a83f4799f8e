// The client listener on the real vornserver: the C901 round trip (8-byte
// request, 20-byte reply) at 1 and 64 connections against a bare loopback TCP
// server that answers the same sizes on a task per connection, in the same
// run; then the server's resident memory per idle connection over 1,000 of
// them. Needs the private MariaDB that scripts/bench starts.
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/printf.h>
#include <mysql.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <cctype>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/harness.h"
#include "testing/wireClient.h"
#include "vesk/base/fd.h"
#include "vesk/base/io.h"
#include "vesk/process/process.h"

namespace {

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

constexpr int repetitions = 5;
constexpr int idleConnections = 1000;
const std::string database = "vorn_bench_listener";

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_listener: %s\n", what.c_str());
    std::exit(1);
}

std::string env(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : fallback;
}

struct DbSettings {
    std::string host = env("VORN_TEST_DB_HOST", "127.0.0.1");
    unsigned port = static_cast<unsigned>(std::stoul(env("VORN_TEST_DB_PORT", "23306")));
    std::string user = env("VORN_TEST_DB_USER", "vorn");
    std::string password = env("VORN_TEST_DB_PASSWORD", "vorn");
};

void sql(const DbSettings& s, const std::string& statement) {
    MYSQL* m = mysql_init(nullptr);
    if (mysql_real_connect(m, s.host.c_str(), s.user.c_str(), s.password.c_str(), nullptr, s.port, nullptr, 0) ==
            nullptr ||
        mysql_real_query(m, statement.data(), statement.size()) != 0) {
        const std::string error = mysql_error(m);
        mysql_close(m);
        die(fmt::sprintf("%s: %s (start the database with scripts/mariadb start)", statement, error));
    }
    mysql_close(m);
}

int freePort() {
    vesk::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = vesk::io::LoopbackAddress(0);
    socklen_t len = sizeof a;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        die("no free port");
    }
    return ntohs(a.sin_port);
}

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string setAttribute(std::string text, const std::string& element, const std::string& attribute,
                         const std::string& value) {
    size_t tag = text.find("<" + element + " ");
    if (tag == std::string::npos) tag = text.find("<" + element + "\n");
    const size_t close = tag == std::string::npos ? tag : text.find('>', tag);
    size_t at = tag;
    while (at != std::string::npos) {
        at = text.find(attribute + "=\"", at + 1);
        if (at == std::string::npos || at > close) die("the sample configuration has no " + element + " " + attribute);
        if (std::isspace(static_cast<unsigned char>(text[at - 1]))) break;
    }
    const size_t from = at + attribute.size() + 2;
    return text.replace(from, text.find('"', from) - from, value);
}

// The real program on a private configuration, its database and folders.
class Server {
public:
    explicit Server(const DbSettings& db) : db_(db) {
        char pattern[] = "/tmp/vorn-bench-listener-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) die("no temporary folder");
        dir_ = pattern;
        const fs::path conf = dir_ / "conf";
        fs::create_directories(conf);
        fs::create_directories(dir_ / "storage/T1");
        for (const char* name : {"resource.xml", "lockpolicy.xml"}) {
            fs::copy_file(fs::path(VORN_SOURCE_DIR) / "conf" / name, conf / name);
        }
        sql(db_, "drop database if exists " + database);
        sql(db_, "create database " + database + " character set utf8mb4");
        port = freePort();
        std::string xml = readAll(fs::path(VORN_SOURCE_DIR) / "conf/vornserver.conf");
        xml = setAttribute(xml, "server", "port", std::to_string(port));
        xml = setAttribute(xml, "server", "service_path", (dir_ / "storage/T1").string());
        xml = setAttribute(xml, "server", "revision_path", (dir_ / "storage/REV").string());
        xml = setAttribute(xml, "kelm_s", "takeout_archive_path", (dir_ / "storage/TAP").string());
        xml = setAttribute(xml, "serverside_encryption", "temp_path", (dir_ / "temp").string());
        xml = setAttribute(xml, "web_server", "port", std::to_string(freePort()));
        xml = setAttribute(xml, "database", "dsn", database);
        xml = setAttribute(xml, "database", "user", db_.user);
        xml = setAttribute(xml, "database", "password", db_.password);
        xml = setAttribute(xml, "database", "protocol", fmt::format("tcp({}:{})", db_.host, db_.port));
        xml = setAttribute(xml, "log", "path", (dir_ / "logs").string());
        std::ofstream(conf / "vornserver.conf") << xml;

        vesk::UniqueFd out(::open((dir_ / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        const fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "vornserver";
        auto started = vesk::process::Child::start({program.string(), {"-config", conf.string()}, dir_.string()},
                                                   vesk::process::Stdio::null(), vesk::process::Stdio::fd(out.get()),
                                                   vesk::process::Stdio::fd(out.get()));
        if (started.err) die("cannot start " + program.string() + ": " + started.err.text());
        child_ = std::move(started.value);
        const auto until = steady::now() + std::chrono::seconds(120);
        for (;;) {
            try {
                vtest::WireClient c(port);
                if (c.call("C901").reader().boolean()) break;
            } catch (const std::exception&) {
            }
            if (child_.tryWait() || steady::now() > until) die("the server did not come up:\n" + readAll(dir_ / "out.txt"));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~Server() {
        child_.signal(SIGTERM);
        child_.wait();
        std::error_code ec;
        fs::remove_all(dir_, ec);
        sql(db_, "drop database if exists " + database);
    }

    // Resident memory of the server process, in KiB.
    long residentKiB() {
        std::ifstream status(fmt::format("/proc/{}/status", child_.pid()));
        std::string line;
        while (std::getline(status, line)) {
            if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
        }
        die("no VmRSS");
    }

    int port = 0;

private:
    DbSettings db_;
    fs::path dir_;
    vesk::process::Child child_;
};

// The baseline: a bare TCP server on loopback, a task per connection, reading
// each 8-byte request whole and answering 20 bytes in one write.
class BareServer {
public:
    BareServer() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a = vesk::io::LoopbackAddress(0);
        socklen_t len = sizeof a;
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_.get(), 1024) != 0 ||
            ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            die("the bare server cannot listen");
        }
        port = ntohs(a.sin_port);
        std::thread([fd = fd_.get()] {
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
        }).detach();
    }

    int port = 0;

private:
    vesk::UniqueFd fd_;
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

void idleMemory(Server& server) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long before = server.residentKiB();
    std::vector<std::unique_ptr<vtest::WireClient>> clients;
    for (int i = 0; i < idleConnections; ++i) {
        clients.push_back(std::make_unique<vtest::WireClient>(server.port));
        if (!clients.back()->call("C901").reader().boolean()) die("C901 refused");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long after = server.residentKiB();
    std::printf("resident memory: %ld KiB before, %ld KiB with %d idle connections: %.1f KiB per connection\n",
                before, after, idleConnections, double(after - before) / idleConnections);
}

}  // namespace

int main() {
    DbSettings db;
    Server server(db);
    BareServer bare;
    compare(server.port, bare.port, 1, 20000);
    compare(server.port, bare.port, 64, 1000);
    idleMemory(server);
    return 0;
}
