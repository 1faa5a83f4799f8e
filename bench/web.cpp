// Web service: a trivial JSON route over keep-alive connections, served by
// the library's web service and by a bare cpp-httplib server (TCP_NODELAY, a
// task per client, the same keep-alive request limit), at 1 and 64 clients
// that keep their session cookie as browsers do, and at 64 that never return
// it (a new session at every request). Then the real server's /getFiles of a
// folder of 200 files, logged in as a browser is, against a bare cpp-httplib
// route that reads the same folder, stats each entry and answers the same
// fields as JSON. Prints requests per second of each, their ratio and the
// median latency; several runs, medians. The listing needs the private
// MariaDB that scripts/bench starts.

#include "vesk/web/httplib_config.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/bareHttp.h"
#include "bench/keepAlive.h"
#include "testing/adminTables.h"
#include "testing/database.h"
#include "testing/realServer.h"
#include "testing/tempdir.h"
#include "testing/testpool.h"
#include "vesk/web/web.h"
#include "vornserver/web/web_testing.h"

namespace {

using vbench::connectLoopback;
using vbench::roundTrip;
using Steady = std::chrono::steady_clock;

constexpr int kRuns = 5;
constexpr auto kRunTime = std::chrono::milliseconds(1000);
constexpr auto kWarmUp = std::chrono::milliseconds(200);
const std::string kAnswer = "{\"message\":\"success\",\"result\":true}\n";

// What a client asks: GET of `target` without a body, else a form POST; with
// `login`, a form POST to /login on every new connection first.
struct Ask {
    std::string target = "/ping";
    std::string body;
    std::string login;
};

struct Measure {
    double perSecond = 0;
    double p50Micros = 0;
};

// `clients` threads send requests back to back for kRunTime after a warm-up,
// keeping their session cookie or (`cookies` false) never returning it.
Measure load(int port, int clients, bool cookies, const Ask& ask = {}) {
    std::atomic<bool> counting{false}, stop{false};
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            auto& mine = latencies[static_cast<std::size_t>(c)];
            mine.reserve(200000);
            int fd = -1;
            std::string cookie;
            while (!stop) {
                if (fd < 0) {
                    if ((fd = connectLoopback(port)) < 0) continue;
                    bool closing = false;
                    if (!ask.login.empty() && (!roundTrip(fd, closing, cookie, "/login", ask.login) || closing)) {
                        ::close(fd);
                        fd = -1;
                        continue;
                    }
                }
                bool closing = false;
                const auto start = Steady::now();
                const bool ok = roundTrip(fd, closing, cookie, ask.target, ask.body);
                if (!cookies) cookie.clear();
                const auto took = Steady::now() - start;
                if (ok && counting) mine.push_back(std::chrono::duration<double, std::micro>(took).count());
                if (!ok || closing) {
                    ::close(fd);
                    fd = -1;
                }
            }
            if (fd >= 0) ::close(fd);
        });
    }
    std::this_thread::sleep_for(kWarmUp);
    counting = true;
    const auto start = Steady::now();
    std::this_thread::sleep_for(kRunTime);
    counting = false;
    const double seconds = std::chrono::duration<double>(Steady::now() - start).count();
    stop = true;
    for (auto& t : threads) t.join();
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    Measure m;
    m.perSecond = static_cast<double>(all.size()) / seconds;
    if (!all.empty()) {
        std::nth_element(all.begin(), all.begin() + static_cast<long>(all.size() / 2), all.end());
        m.p50Micros = all[all.size() / 2];
    }
    return m;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Ours and the bare server in turn, kRuns times: the medians.
struct Compared {
    double ours = 0, bare = 0, ratio = 0, oursP50 = 0, bareP50 = 0;
};

Compared compare(int oursPort, int barePort, int clients, bool cookies, const Ask& ask = {}) {
    std::vector<double> oursRate, bareRate, ratios, oursP50, bareP50;
    for (int run = 0; run < kRuns; ++run) {
        const Measure o = load(oursPort, clients, cookies, ask);
        const Measure b = load(barePort, clients, cookies, ask);
        oursRate.push_back(o.perSecond);
        bareRate.push_back(b.perSecond);
        ratios.push_back(b.perSecond > 0 ? o.perSecond / b.perSecond : 0);
        oursP50.push_back(o.p50Micros);
        bareP50.push_back(b.p50Micros);
    }
    return {median(oursRate), median(bareRate), median(ratios), median(oursP50), median(bareP50)};
}

constexpr int kListedFiles = 200;

// The bare listing: the folder read, each entry stated, the same fields as
// /getFiles answers, as JSON.
std::string bareListing(const std::string& folder) {
    nlohmann::json files = nlohmann::json::array();
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return "{}";
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::lstat((folder + "/" + name).c_str(), &st) != 0) continue;
        std::tm tm{};
        ::gmtime_r(&st.st_mtime, &tm);
        files.push_back({{"last_modified_at", fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900,
                                                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec)},
                         {"name", name},
                         {"size", int64_t(st.st_size)},
                         {"type", S_ISDIR(st.st_mode) ? 1 : 2}});
    }
    ::closedir(dir);
    return nlohmann::json{{"files", std::move(files)}, {"message", "success"}, {"result", true}}.dump() + "\n";
}

// /getFiles on the real server against the bare listing of the same folder.
int listings(int barePort) {
    vtest::RealServer server;
    server.start();
    const vesk::xsql::DB db(vtest::openTestPool());
    vtest::AdminTables(db).addUser(vtest::webUser("bench", "bench-pw"));
    vtest::secretFolderTables(db);
    const std::string folder = (server.storageRoot() / "list").string();
    std::filesystem::create_directories(folder);
    for (int i = 0; i < kListedFiles; ++i) {
        vtest::writeFile(fmt::format("{}/file{:03}.txt", folder, i), std::string(static_cast<size_t>(i), 'x'));
    }
    const Ask ask{"/getFiles", "path=" + folder, "id=bench&pwd=bench-pw"};

    int status = 0;
    for (const int clients : {1, 8}) {
        const Compared c = compare(server.webPort(), barePort, clients, true, ask);
        std::printf("/getFiles of %d files, %d keep-alive client%s: ours %9.0f req/s, bare listing (readdir, a stat "
                    "per entry, JSON) %9.0f req/s, ratio %.2f; p50 ours %.0f us, bare %.0f us (median of %d runs)\n",
                    kListedFiles, clients, clients == 1 ? " " : "s", c.ours, c.bare, c.ratio, c.oursP50, c.bareP50,
                    kRuns);
        if (c.ours <= 0) status = 1;
    }
    server.stop();
    vtest::dropTestDatabase();
    return status;
}

}  // namespace

int main() {
    const vesk::web::Service::Options options;

    vesk::web::SessionTable sessions;
    vesk::web::Service ours(sessions, [](const std::string&, vesk::web::Param& p, vesk::web::Session&) { p.Success(); },
                            options);
    if (vesk::Error err = ours.Bind(0)) {
        std::fprintf(stderr, "bind: %s\n", err.text().c_str());
        return 1;
    }
    std::thread oursThread([&] { (void)ours.Serve(); });

    httplib::Server bare;
    bare.new_task_queue = [] { return new httplib::ThreadPool(96); };
    bare.set_tcp_nodelay(true);
    bare.set_keep_alive_max_count(static_cast<std::size_t>(options.keepAliveRequests));
    bare.Get("/ping", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(kAnswer, "application/json");
    });
    bare.Post("/login", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(kAnswer, "application/json");
    });
    bare.Post("/getFiles", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(bareListing(req.get_param_value("path")), "application/json");
    });
    std::thread bareThread;
    const int barePort = vbench::serveLoopback(bare, bareThread);

    int status = 0;
    struct Setup {
        int clients;
        bool cookies;
    };
    for (const Setup setup : {Setup{1, true}, Setup{64, true}, Setup{64, false}}) {
        const int clients = setup.clients;
        const Compared c = compare(ours.Port(), barePort, clients, setup.cookies);
        std::printf("web JSON route, %2d keep-alive client%s%s: ours %9.0f req/s, bare cpp-httplib %9.0f req/s, "
                    "ratio %.2f; p50 ours %.0f us, bare %.0f us (median of %d runs)\n",
                    clients, clients == 1 ? " " : "s", setup.cookies ? "" : " returning no cookie (a session each)",
                    c.ours, c.bare, c.ratio, c.oursP50, c.bareP50, kRuns);
        if (c.ours <= 0) status = 1;
    }

    if (listings(barePort) != 0) status = 1;

    ours.Stop();
    oursThread.join();
    bare.stop();
    bareThread.join();
    return status;
}
