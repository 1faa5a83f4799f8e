// Many new files on the real vornserver over the wire client: files created
// (O101 create, one 4 KiB W101, C201) in one folder and in 100 folders, then
// each opened and read back (O101, one R101, C201), on a quiet machine and on
// a loaded one. Baselines run in the same rounds on the same disk, taking
// turns with ours:
//  - bare: open/write/close and open/read/close, the file system's share alone;
//  - same work: the bare file calls plus what the exchange itself costs any
//    server: the history's rows inserted into the same MariaDB (a statement
//    prepared once on a plain Connector/C connection) and three lock-step
//    round trips over loopback per file, request and answer sizes like the
//    three requests'. The history records a created file twice, "CF" when it
//    is made and "CP" with the bytes written when it is closed, and a file
//    read back once, "FR" at its close; the baseline inserts those rows
//    where the server writes them.
//  - one row: the same work with the created file's "CF" row alone, the
//    baseline as first set, kept so the figures stay comparable with earlier
//    runs.
// The kinds take turns of 500 files, the kind going first moving on from
// turn to turn: a load that comes and goes between passes of thousands of
// files weighed on one kind and not the next, and the loaded ratios jumped by
// a factor of two from round to round. The figure of a kind is the median
// over its turns of the time a file took.
// Ours over the same-work baseline is the figure that counts. The per-file
// cost in the full folder beside that in the small folders tells whether
// filling a folder stays linear. The processor time a file took is printed
// beside the times: on a loaded machine a kind waits for the processors in
// proportion to what it asks of them. Needs the private MariaDB that scripts/bench
// starts. VORN_BENCH_CREATE_FILES sets the files per round (default 20,000);
// VORN_BENCH_LOAD the busy processes of the loaded rounds (harness.h).
#include <fcntl.h>
#include <fmt/format.h>
#include <mysql.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchClient.h"
#include "bench/harness.h"
#include "testing/database.h"
#include "testing/listener.h"
#include "testing/realServer.h"
#include "testing/wireClient.h"
#include "testing/wireFiles.h"
#include "vesk/base/fd.h"
#include "vesk/base/io.h"

namespace {

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;
using vbench::readExact;

constexpr int folders = 100;
constexpr int runs = 3;
constexpr size_t fileBytes = 4096;

int fileCount() {
    return static_cast<int>(std::max<long>(folders, vbench::envNumber("VORN_BENCH_CREATE_FILES", 20000)));
}
const int files = fileCount();

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_creates: %s\n", what.c_str());
    std::exit(1);
}

// The name of file i: all in one folder, or spread over `folders` folders.
std::string nameOf(const std::string& top, bool spread, int i) {
    if (!spread) return fmt::format("{}/f{:05}.dat", top, i);
    return fmt::format("{}/d{:03}/f{:05}.dat", top, i % folders, i);
}

void makeFolders(const std::string& top, bool spread) {
    fs::create_directories(top);
    if (!spread) return;
    for (int d = 0; d < folders; ++d) fs::create_directories(fmt::format("{}/d{:03}", top, d));
}

// A loopback peer in a task of its own answering lock-step requests: each
// request is [length][answer length][bytes], answered by that many bytes.
class LockStep {
public:
    LockStep() : listener_(1) {
        sockaddr_in a = vesk::io::LoopbackAddress(static_cast<uint16_t>(listener_.port()));
        peer_ = std::thread([this] { serve(); });
        s_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (::connect(s_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("loopback connect");
        int on = 1;
        ::setsockopt(s_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    ~LockStep() {
        s_.reset();
        peer_.join();
    }

    // The processor time the answering task has used, in nanoseconds.
    double peerCpuNs() { return vbench::threadCpuNs(peer_.native_handle()); }

    // One request of `ask` bytes answered by `answer` bytes.
    void roundTrip(size_t ask, size_t answer) {
        request_.resize(std::max<size_t>(ask, 8));
        const auto len = static_cast<uint32_t>(request_.size());
        const auto ans = static_cast<uint32_t>(answer);
        std::memcpy(request_.data(), &len, 4);
        std::memcpy(request_.data() + 4, &ans, 4);
        if (vesk::io::WriteAll(s_.get(), request_)) die("lock-step send");
        reply_.resize(answer);
        if (!readExact(s_.get(), reply_.data(), answer)) die("lock-step answer");
    }

private:
    void serve() {
        vesk::UniqueFd c(::accept(listener_.fd(), nullptr, nullptr));
        int on = 1;
        ::setsockopt(c.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::string buf;
        for (;;) {
            uint32_t head[2];
            if (!readExact(c.get(), reinterpret_cast<char*>(head), sizeof head)) return;
            buf.resize(head[0] - 8);
            if (!readExact(c.get(), buf.data(), buf.size())) return;
            buf.assign(head[1], 'a');
            if (vesk::io::WriteAll(c.get(), buf)) return;
        }
    }

    vtest::Listener listener_;
    std::thread peer_;
    vesk::UniqueFd s_;
    std::string request_, reply_;
};

// One row per created file into a copy of the file-action table, as bare as
// Connector/C goes: a statement prepared once, its values bound per row.
class BareRows {
public:
    BareRows() : m_(vtest::connectTestDatabase()) {
        run("create table if not exists bench_data_log like data_log");
        st_ = mysql_stmt_init(m_.get());
        static const char sql[] =
            "insert into bench_data_log(ci_corpid, ui_userid, fi_folderid, dl_filepath, fi_destid, dl_destpath, "
            "dl_type, dl_desc, dl_regdate, dl_size, dl_ip, api_type) values (?, ?, ?, ?, ?, ?, ?, '', now(), ?, "
            "'127.0.0.1', 0)";
        if (mysql_stmt_prepare(st_, sql, sizeof sql - 1) != 0) die(mysql_stmt_error(st_));
    }
    ~BareRows() {
        mysql_stmt_close(st_);
        run("drop table if exists bench_data_log");
    }

    void insert(const std::string& path, const std::string& action, unsigned long long size) {
        const std::string ids[] = {"1", "bench", "0"};
        MYSQL_BIND p[8]{};
        unsigned long lengths[7];
        const std::string* values[] = {&ids[0], &ids[1], &ids[2], &path, &ids[2], &path, &action};
        for (int i = 0; i < 7; ++i) {
            lengths[i] = values[i]->size();
            p[i].buffer_type = MYSQL_TYPE_STRING;
            p[i].buffer = const_cast<char*>(values[i]->data());
            p[i].buffer_length = lengths[i];
            p[i].length = &lengths[i];
        }
        p[7].buffer_type = MYSQL_TYPE_LONGLONG;
        p[7].is_unsigned = true;
        p[7].buffer = &size;
        if (mysql_stmt_bind_param(st_, p) != 0 || mysql_stmt_execute(st_) != 0) die(mysql_stmt_error(st_));
    }

private:
    void run(const std::string& sql) {
        if (mysql_real_query(m_.get(), sql.data(), sql.size()) != 0) die(sql + ": " + mysql_error(m_.get()));
    }

    vtest::MysqlPtr m_;
    MYSQL_STMT* st_ = nullptr;
};

// The sizes of the three requests of a create and of a read-back, and their answers.
constexpr size_t openAsk = 96, openAnswer = 40, closeAsk = 80, closeAnswer = 24;

// The kinds of work timed side by side, in turns.
enum kind { bareKind, sameKind, oneRowKind, oursKind, kinds };
constexpr const char* kindNames[kinds] = {"bare", "same", "one", "ours"};

// One created file by the bare file calls; with `exchange`, also the rows and
// the round trips: the created file's "CF" row, and with `closeRow` its "CP"
// row at the close.
void bareCreate(const std::string& name, LockStep* exchange, BareRows* rows, bool closeRow) {
    static const std::string data(fileBytes, 'b');
    if (exchange) exchange->roundTrip(openAsk, openAnswer);
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) die("bare create");
    if (rows) rows->insert(name, "CF", 0);
    if (exchange) exchange->roundTrip(fileBytes + 64, 32);
    if (::pwrite(fd, data.data(), data.size(), 0) != static_cast<ssize_t>(data.size())) die("bare write");
    if (exchange) exchange->roundTrip(closeAsk, closeAnswer);
    ::close(fd);
    if (rows && closeRow) rows->insert(name, "CP", fileBytes);
}

// One file read back by the bare calls; with `exchange`, also its "FR" row
// at the close and the round trips.
void bareRead(const std::string& name, LockStep* exchange, BareRows* rows) {
    static std::string back(fileBytes, '\0');
    if (exchange) exchange->roundTrip(openAsk, openAnswer);
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (exchange) exchange->roundTrip(64, fileBytes + 32);
    if (fd < 0 || ::pread(fd, back.data(), back.size(), 0) != static_cast<ssize_t>(back.size())) die("bare read");
    if (exchange) exchange->roundTrip(closeAsk, closeAnswer);
    ::close(fd);
    if (rows) rows->insert(name, "FR", fileBytes);
}

void oursCreate(vtest::WireFiles& wire, const std::string& name) {
    static const std::string data(fileBytes, 'o');
    const vtest::WireAnswer h = wire.open(name, {.existOnly = false});
    if (!h.ok) die("create: " + h.text);
    if (wire.write(h.value, 0, data).value != static_cast<int64_t>(fileBytes)) die("write");
    wire.close(h.value, 0, fileBytes);
}

void oursRead(vtest::WireFiles& wire, const std::string& name) {
    const vtest::WireAnswer h = wire.open(name, {.readonly = true});
    if (!h.ok) die("open: " + h.text);
    if (wire.read(h.value, 0, fileBytes).bytes.size() != fileBytes) die("read");
    wire.close(h.value, fileBytes, 0);
}

// The median time of one file of each kind in one round, and the processor
// time a file took (microseconds); [create or read][kind]. The processor time
// is the caller's task's and its peer's: the server's tasks for ours, the
// lock-step peer's for the baselines with round trips. The database's own is
// left out of every kind: the rows are the same.
struct roundTimes {
    double at[2][kinds] = {};
    double cpu[2][kinds] = {};
    double peerCpu[2][kinds] = {};
};

// Files a kind makes in a row before the next kind takes its turn: enough
// that each works warm, few enough that a load that comes and goes weighs on
// every kind alike. On this kind of virtual machine turns of 50 files made
// every kind slower, ours by 1.7 times and the baselines by 1.2-1.5 times,
// against passes of all the files: the tasks, database connections and
// processors that waited through the others' turns start cold.
constexpr int block = 500;

// One round: the files made (and then read back) by each kind in turns of a
// block, the kind going first moving on by one from turn to turn. Each kind
// works in a folder (or 100) of its own; `top` names them below `bareRoot`
// and, for ours, below the server's storage root. A kind's figure is the
// median over its turns of the time a file took.
roundTimes runRound(vtest::WireFiles& wire, pid_t server, const std::string& storageRoot,
                    const std::string& bareRoot, const std::string& top, bool spread, LockStep& exchange,
                    BareRows& rows) {
    std::string tops[kinds];
    for (int k = 0; k < kinds; ++k) {
        tops[k] = k == oursKind ? "/" + top : fmt::format("{}/{}-{}", bareRoot, top, kindNames[k]);
        makeFolders(k == oursKind ? storageRoot + tops[k] : tops[k], spread);
    }
    roundTimes r;
    for (int phase = 0; phase < 2; ++phase) {
        // A file read back has one row, so the one-row kind reads nothing.
        std::vector<double> times[kinds];
        double ownNs[kinds] = {}, peerNs[kinds] = {};
        int done[kinds] = {};
        for (int first = 0, turn = 0; first < files; first += block, ++turn) {
            const int last = std::min(files, first + block);
            for (int step = 0; step < kinds; ++step) {
                const int k = (turn + step) % kinds;
                if (phase == 1 && k == oneRowKind) continue;
                // Read outside the timed part: reading the server's tasks takes time of its own.
                const auto peerCpu = [&] {
                    if (k == oursKind) return vbench::processCpuNs(server);
                    return k == bareKind ? 0.0 : exchange.peerCpuNs();
                };
                const double peerBefore = peerCpu();
                const double ownBefore = vbench::threadCpuNs(::pthread_self());
                const auto start = steady::now();
                for (int i = first; i < last; ++i) {
                    const std::string name = nameOf(tops[k], spread, i);
                    switch (k) {
                        case bareKind:
                            phase == 0 ? bareCreate(name, nullptr, nullptr, false) : bareRead(name, nullptr, nullptr);
                            break;
                        case sameKind:
                            phase == 0 ? bareCreate(name, &exchange, &rows, true) : bareRead(name, &exchange, &rows);
                            break;
                        case oneRowKind: bareCreate(name, &exchange, &rows, false); break;
                        default: phase == 0 ? oursCreate(wire, name) : oursRead(wire, name); break;
                    }
                }
                times[k].push_back(vbench::microsecondsPer(last - first, start));
                ownNs[k] += vbench::threadCpuNs(::pthread_self()) - ownBefore;
                peerNs[k] += peerCpu() - peerBefore;
                done[k] += last - first;
            }
        }
        for (int k = 0; k < kinds; ++k) {
            r.at[phase][k] = times[k].empty() ? 0 : vbench::median(times[k]);
            if (done[k] == 0) continue;
            r.cpu[phase][k] = (ownNs[k] + peerNs[k]) / 1000 / done[k];
            r.peerCpu[phase][k] = peerNs[k] / 1000 / done[k];
        }
    }
    for (int k = 0; k < kinds; ++k) fs::remove_all(k == oursKind ? storageRoot + tops[k] : tops[k]);
    return r;
}

}  // namespace

int main() {
    vtest::RealServer server;
    server.start();
    vbench::BenchClient client(server.port());
    vtest::WireFiles& wire = client.files;
    const std::string root = server.storageRoot().string();
    const fs::path bareRoot = server.storageRoot().parent_path() / "bare-creates";
    LockStep exchange;
    BareRows rows;

    std::printf("%d files of %zu bytes a round, the kinds taking turns of %d files; the median over the turns of "
                "the time a file took, median of %d rounds. Ratios are ours over the bare file calls and over the "
                "same-work baseline (file calls + the history's rows + three loopback round trips a file; \"one "
                "row\": a created file's first row alone), each the median of the rounds' ratios\n",
                files, fileBytes, block, runs);
    for (const bool loaded : {false, true}) {
        // [spread] the rounds
        std::vector<roundTimes> s[2];
        double loadSeen = 0;
        {
            std::unique_ptr<vbench::Load> load = loaded ? std::make_unique<vbench::Load>() : nullptr;
            for (int r = 0; r < runs; ++r) try {
                for (bool spread : {false, true}) {
                    const std::string top = fmt::format("{}{}{}", loaded ? "l" : "q", r, spread ? "spread" : "one");
                    s[spread].push_back(
                        runRound(wire, server.pid(), root, bareRoot.string(), top, spread, exchange, rows));
                }
            } catch (const std::exception& e) {
                const std::string log = server.log();
                const size_t tail = log.size() > 4000 ? log.size() - 4000 : 0;
                die(std::string(e.what()) + "; the server's last lines:\n" + log.substr(tail));
            }
            loadSeen = vbench::Load::average();
        }
        std::printf("-- %s (load average %.1f)\n", vbench::loadName(loaded), loadSeen);
        const auto row = [](const char* what, const std::vector<roundTimes>& rounds, int phase) {
            const auto figure = [&](int k) {
                std::vector<double> v;
                for (const roundTimes& r : rounds) v.push_back(r.at[phase][k]);
                return vbench::median(v);
            };
            const auto ratio = [&](int k) {
                std::vector<double> v;
                for (const roundTimes& r : rounds) v.push_back(r.at[phase][oursKind] / r.at[phase][k]);
                return vbench::median(v);
            };
            std::printf("%-34s %8.1f us/file   bare %7.1f (ratio %5.1f)   same work %7.1f (ratio %5.2f)",
                        what, figure(oursKind), figure(bareKind), ratio(bareKind), figure(sameKind),
                        ratio(sameKind));
            if (phase == 0) std::printf("   one row %7.1f (ratio %5.2f)", figure(oneRowKind), ratio(oneRowKind));
            std::printf("\n");
        };
        row("create+write+close, one folder", s[0], 0);
        row("create+write+close, 100 folders", s[1], 0);
        row("open+read+close, one folder", s[0], 1);
        row("open+read+close, 100 folders", s[1], 1);
        // Where a busy machine's share of the processors goes: a kind that
        // needs more processor time a file waits for it longer.
        const auto cpuRow = [](const char* what, const std::vector<roundTimes>& rounds, int phase) {
            std::vector<double> ours, oursPeer, same, samePeer, ratio;
            for (const roundTimes& r : rounds) {
                ours.push_back(r.cpu[phase][oursKind]);
                oursPeer.push_back(r.peerCpu[phase][oursKind]);
                same.push_back(r.cpu[phase][sameKind]);
                samePeer.push_back(r.peerCpu[phase][sameKind]);
                ratio.push_back(r.cpu[phase][oursKind] / r.cpu[phase][sameKind]);
            }
            std::printf("%-34s processor %6.1f us/file (server %6.1f)   same work %6.1f (peer %5.1f)   ratio %5.2f\n",
                        what, vbench::median(ours), vbench::median(oursPeer), vbench::median(same),
                        vbench::median(samePeer), vbench::median(ratio));
        };
        cpuRow("create+write+close, one folder", s[0], 0);
        cpuRow("create+write+close, 100 folders", s[1], 0);
        cpuRow("open+read+close, one folder", s[0], 1);
        cpuRow("open+read+close, 100 folders", s[1], 1);
        std::vector<double> fill;
        for (int r = 0; r < runs; ++r) fill.push_back(s[0][r].at[0][oursKind] / s[1][r].at[0][oursKind]);
        std::printf("one folder / 100 folders, per created file: %.2f\n", vbench::median(fill));
    }
    return 0;
}
