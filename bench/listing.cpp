// Folder listings over HTTP: the real server's /getFiles of folders of 1,000,
// 10,000 and 100,000 entries, logged in as a browser is, on one kept-alive
// connection, beside a bare cpp-httplib server in this program doing the same
// work for each request: it opens the folder, reads it, takes each entry's own
// status, sorts the entries by name, writes the same JSON into one buffer and
// answers it. The two answers are checked to be the same bytes before they are
// timed. Rounds alternate ours and bare; each prints the median time of a
// request, the time per entry and the median of the rounds' ratios ours/bare,
// on a quiet machine and again beside `VORN_BENCH_LOAD` busy processes
// (default one per core). Needs the private MariaDB that scripts/bench starts.

#include "vesk/web/httplib_config.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/harness.h"
#include "bench/bareHttp.h"
#include "bench/keepAlive.h"
#include "testing/adminTables.h"
#include "testing/database.h"
#include "testing/realServer.h"
#include "testing/testpool.h"
#include "vornserver/web/web_testing.h"

namespace {

using Steady = std::chrono::steady_clock;

// A JSON text as the server's writer gives it, for the names this program
// makes: ASCII and valid UTF-8 (no U+2028/U+2029, no bad bytes).
void appendText(std::string& out, const std::string& text) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(ch);
        } else if (c == '\n' || c == '\r' || c == '\t') {
            out.push_back('\\');
            out.push_back(c == '\n' ? 'n' : c == '\r' ? 'r' : 't');
        } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        } else {
            out.push_back(ch);
        }
    }
    out.push_back('"');
}

struct BareEntry {
    std::string name;
    struct stat st {};
};

// The bare listing: everything /getFiles must do for one request, and no more.
std::string bareListing(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (dir == nullptr) return "{\"message\":\"cannot read\",\"result\":false}\n";
    std::vector<BareEntry> entries;
    while (const dirent* d = ::readdir(dir)) {
        if (d->d_name[0] == '.' && (d->d_name[1] == '\0' || (d->d_name[1] == '.' && d->d_name[2] == '\0'))) continue;
        BareEntry e{d->d_name};
        if (::fstatat(fd, d->d_name, &e.st, AT_SYMLINK_NOFOLLOW) == 0) entries.push_back(std::move(e));
    }
    ::closedir(dir);
    std::vector<std::uint32_t> order(entries.size());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return entries[a].name < entries[b].name; });
    std::string out;
    out.reserve(entries.size() * 96 + 64);
    out += "{\"files\":[";
    for (std::size_t i = 0; i < order.size(); ++i) {
        const BareEntry& e = entries[order[i]];
        if (i != 0) out.push_back(',');
        std::tm tm{};
        ::gmtime_r(&e.st.st_mtime, &tm);
        fmt::format_to(std::back_inserter(out), "{{\"last_modified_at\":\"{:04}/{:02}/{:02} {:02}:{:02}:{:02}\",\"name\":",
                       tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        appendText(out, e.name);
        fmt::format_to(std::back_inserter(out), ",\"size\":{},\"type\":{}}}", static_cast<std::int64_t>(e.st.st_size),
                       S_ISDIR(e.st.st_mode) ? 1 : 2);
    }
    out += "],\"message\":\"success\",\"result\":true}\n";
    return out;
}

// A folder of `count` entries made in a shuffled order: files of assorted
// sizes, a folder every 50th, and a few names the JSON must escape.
void fillFolder(const std::filesystem::path& folder, int count) {
    std::filesystem::create_directories(folder);
    std::vector<int> order(static_cast<std::size_t>(count));
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), std::mt19937(12345));
    const std::vector<std::string> odd = {"a <b> & \"c\"", "back\\slash", "caf\xc3\xa9.txt", "tab\there", ".hidden"};
    for (const int i : order) {
        const std::string name = static_cast<std::size_t>(i) < odd.size()
                                     ? odd[static_cast<std::size_t>(i)]
                                     : fmt::format("{}-{:06}.dat", i % 7 == 0 ? "Report" : "doc", i);
        const std::filesystem::path p = folder / name;
        if (i % 50 == 49) {
            ::mkdir(p.c_str(), 0755);
            continue;
        }
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(i % 9973) * 37) != 0) {
            std::perror(p.c_str());
            std::exit(1);
        }
        ::close(fd);
    }
}

// One kept-alive connection that logs in again whenever the server ends it.
class Client {
public:
    Client(int port, std::string login) : port_(port), login_(std::move(login)) {}
    ~Client() { drop(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // The answer's body; empty when the request failed twice.
    std::string post(const std::string& body) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (fd_ < 0 && !connect()) continue;
            bool closing = false;
            std::string answer;
            const bool ok = vbench::roundTrip(fd_, closing, cookie_, "/getFiles", body, &answer);
            if (!ok || closing) drop();
            if (ok) return answer;
        }
        return "";
    }

private:
    bool connect() {
        if ((fd_ = vbench::connectLoopback(port_)) < 0) return false;
        if (login_.empty()) return true;
        bool closing = false;
        if (!vbench::roundTrip(fd_, closing, cookie_, "/login", login_) || closing) {
            drop();
            return false;
        }
        return true;
    }
    void drop() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    int port_;
    std::string login_;
    std::string cookie_;
    int fd_ = -1;
};

// Seconds per request over `requests` requests.
double timed(Client& c, const std::string& body, int requests, bool& failed) {
    const auto start = Steady::now();
    for (int i = 0; i < requests; ++i) {
        if (c.post(body).empty()) failed = true;
    }
    return std::chrono::duration<double>(Steady::now() - start).count() / requests;
}

}  // namespace

int main() {
    const int rounds = static_cast<int>(std::max(1L, vbench::envNumber("VORN_BENCH_LISTING_ROUNDS", 9)));
    const int loadWorkers = static_cast<int>(
        vbench::envNumber("VORN_BENCH_LOAD", static_cast<long>(std::max(1u, std::thread::hardware_concurrency()))));

    httplib::Server bare;
    bare.set_tcp_nodelay(true);
    bare.set_keep_alive_max_count(1000000);
    bare.Post("/getFiles", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(bareListing(req.get_param_value("path")), "application/json");
    });
    std::thread bareThread;
    const int barePort = vbench::serveLoopback(bare, bareThread);

    int status = 0;
    {
        vtest::RealServer server;
        server.start();
        const vesk::xsql::DB db(vtest::openTestPool());
        vtest::AdminTables(db).addUser(vtest::webUser("bench", "bench-pw"));
        vtest::secretFolderTables(db);

        const std::vector<int> sizes = {1000, 10000, 100000};
        for (const int n : sizes) fillFolder(server.storageRoot() / fmt::format("list{}", n), n);

        Client ours(server.webPort(), "id=bench&pwd=bench-pw");
        Client bareClient(barePort, "");
        for (const bool loaded : {false, true}) {
            std::unique_ptr<vbench::Load> load = loaded ? std::make_unique<vbench::Load>(loadWorkers) : nullptr;
            std::printf("-- %s (%d busy processes)\n", vbench::loadName(loaded), loaded ? loadWorkers : 0);
            for (const int n : sizes) {
                const std::string body = "path=" + (server.storageRoot() / fmt::format("list{}", n)).string();
                // The same bytes from both, and a warm cache for the rounds.
                const std::string mine = ours.post(body), theirs = bareClient.post(body);
                if (mine.empty() || mine != theirs) {
                    const auto at = std::mismatch(mine.begin(), mine.end(), theirs.begin(), theirs.end()).first;
                    const std::size_t pos = static_cast<std::size_t>(at - mine.begin());
                    std::printf("%d entries: the answers differ at byte %zu of %zu/%zu:\n  ours %.120s\n  bare %.120s\n",
                                n, pos, mine.size(), theirs.size(), mine.c_str() + std::min(pos, mine.size()),
                                theirs.c_str() + std::min(pos, theirs.size()));
                    status = 1;
                    continue;
                }
                const int perRound = std::max(1, 100000 / n);
                std::vector<double> oursTimes, bareTimes, ratios;
                bool failed = false;
                for (int r = 0; r < rounds; ++r) {
                    // Who goes first alternates, so neither always finds the other's leftovers.
                    double o = 0, b = 0;
                    if (r % 2 == 0) {
                        o = timed(ours, body, perRound, failed);
                        b = timed(bareClient, body, perRound, failed);
                    } else {
                        b = timed(bareClient, body, perRound, failed);
                        o = timed(ours, body, perRound, failed);
                    }
                    oursTimes.push_back(o);
                    bareTimes.push_back(b);
                    ratios.push_back(o / b);
                }
                if (failed) status = 1;
                const double o = vbench::median(oursTimes), b = vbench::median(bareTimes);
                std::printf("/getFiles of %6d entries (%7.1f KiB): ours %9.2f ms (%5.2f us an entry), bare %9.2f ms "
                            "(%5.2f us an entry), ratio ours/bare %.2f (median of %d rounds of %d)%s\n",
                            n, static_cast<double>(mine.size()) / 1024, o * 1e3, o * 1e6 / n, b * 1e3, b * 1e6 / n,
                            vbench::median(ratios), rounds, perRound, failed ? " FAILED REQUESTS" : "");
                std::fflush(stdout);
            }
            if (loaded) std::printf("   load average %.1f\n", vbench::Load::average());
        }
        server.stop();
        vtest::dropTestDatabase();
    }
    bare.stop();
    bareThread.join();
    return status;
}
