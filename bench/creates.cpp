// Many new files on the real vornserver over the wire client: files created
// (O101 create, one 4 KiB W101, C201) in one folder and in 100 folders, then
// each opened and read back (O101, one R101, C201), on a quiet machine and on
// a loaded one. Two baselines run in the same rounds on the same disk:
//  - bare: open/write/close and open/read/close, the file system's share alone;
//  - same work: the bare file calls plus what the exchange itself costs any
//    server: one row inserted into the same MariaDB per file created or read
//    back (the history's row; a statement prepared once on a plain
//    Connector/C connection) and three lock-step round trips over loopback
//    per file, request and answer sizes like the three requests'.
// Ours over the same-work baseline is the figure that counts. The per-file
// cost in the full folder beside that in the small folders tells whether
// filling a folder stays linear. Needs the private MariaDB that scripts/bench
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
using vbench::microsecondsPer;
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
            "dl_type, dl_desc, dl_regdate, dl_size, dl_ip, api_type) values (?, ?, ?, ?, ?, ?, 'CF', '', now(), 0, "
            "'127.0.0.1', 0)";
        if (mysql_stmt_prepare(st_, sql, sizeof sql - 1) != 0) die(mysql_stmt_error(st_));
    }
    ~BareRows() {
        mysql_stmt_close(st_);
        run("drop table if exists bench_data_log");
    }

    void insert(const std::string& path) {
        const std::string ids[] = {"1", "bench", "0"};
        MYSQL_BIND p[6]{};
        unsigned long lengths[6];
        const std::string* values[] = {&ids[0], &ids[1], &ids[2], &path, &ids[2], &path};
        for (int i = 0; i < 6; ++i) {
            lengths[i] = values[i]->size();
            p[i].buffer_type = MYSQL_TYPE_STRING;
            p[i].buffer = const_cast<char*>(values[i]->data());
            p[i].buffer_length = lengths[i];
            p[i].length = &lengths[i];
        }
        if (mysql_stmt_bind_param(st_, p) != 0 || mysql_stmt_execute(st_) != 0) die(mysql_stmt_error(st_));
    }

private:
    void run(const std::string& sql) {
        if (mysql_real_query(m_.get(), sql.data(), sql.size()) != 0) die(sql + ": " + mysql_error(m_.get()));
    }

    vtest::MysqlPtr m_;
    MYSQL_STMT* st_ = nullptr;
};

struct figures {
    double create = 0;  // microseconds per file
    double read = 0;
};

// The sizes of the three requests of a create and of a read-back, and their answers.
constexpr size_t openAsk = 96, openAnswer = 40, closeAsk = 80, closeAnswer = 24;

// The bare file calls; with `exchange`, also the row and the round trips.
figures bare(const std::string& top, bool spread, LockStep* exchange, BareRows* rows) {
    makeFolders(top, spread);
    const std::string data(fileBytes, 'b');
    std::string back(fileBytes, '\0');
    figures f;
    auto start = steady::now();
    for (int i = 0; i < files; ++i) {
        const std::string name = nameOf(top, spread, i);
        if (exchange) exchange->roundTrip(openAsk, openAnswer);
        const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) die("bare create");
        if (rows) rows->insert(name);
        if (exchange) exchange->roundTrip(fileBytes + 64, 32);
        if (::pwrite(fd, data.data(), data.size(), 0) != static_cast<ssize_t>(data.size())) die("bare write");
        if (exchange) exchange->roundTrip(closeAsk, closeAnswer);
        ::close(fd);
    }
    f.create = microsecondsPer(files, start);
    start = steady::now();
    for (int i = 0; i < files; ++i) {
        if (exchange) exchange->roundTrip(openAsk, openAnswer);
        const std::string name = nameOf(top, spread, i);
        const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
        if (exchange) exchange->roundTrip(64, fileBytes + 32);
        if (fd < 0 || ::pread(fd, back.data(), back.size(), 0) != static_cast<ssize_t>(back.size())) die("bare read");
        if (rows) rows->insert(name);
        if (exchange) exchange->roundTrip(closeAsk, closeAnswer);
        ::close(fd);
    }
    f.read = microsecondsPer(files, start);
    return f;
}

figures ours(vtest::WireFiles& wire, const std::string& root, const std::string& top, bool spread) {
    makeFolders(root + top, spread);
    const std::string data(fileBytes, 'o');
    figures f;
    auto start = steady::now();
    for (int i = 0; i < files; ++i) {
        const vtest::WireAnswer h = wire.open(nameOf(top, spread, i), {.existOnly = false});
        if (!h.ok) die("create: " + h.text);
        if (wire.write(h.value, 0, data).value != static_cast<int64_t>(fileBytes)) die("write");
        wire.close(h.value, 0, fileBytes);
    }
    f.create = microsecondsPer(files, start);
    start = steady::now();
    for (int i = 0; i < files; ++i) {
        const vtest::WireAnswer h = wire.open(nameOf(top, spread, i), {.readonly = true});
        if (!h.ok) die("open: " + h.text);
        if (wire.read(h.value, 0, fileBytes).bytes.size() != fileBytes) die("read");
        wire.close(h.value, fileBytes, 0);
    }
    f.read = microsecondsPer(files, start);
    return f;
}

struct series {
    std::vector<double> ours, bare, same;
};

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

    std::printf("%d files of %zu bytes a round, median of %d rounds; ratios are our cost over the bare file calls "
                "and over the same-work baseline (file calls + one row + three loopback round trips a file)\n",
                files, fileBytes, runs);
    for (const bool loaded : {false, true}) {
        // [spread][create or read]
        series s[2][2];
        double loadSeen = 0;
        {
            std::unique_ptr<vbench::Load> load = loaded ? std::make_unique<vbench::Load>() : nullptr;
            for (int r = 0; r < runs; ++r) try {
                for (bool spread : {false, true}) {
                    const std::string name = fmt::format("{}{}{}", loaded ? "l" : "q", r, spread ? "spread" : "one");
                    const figures b = bare((bareRoot / (name + "-bare")).string(), spread, nullptr, nullptr);
                    const figures w = bare((bareRoot / (name + "-same")).string(), spread, &exchange, &rows);
                    const figures o = ours(wire, root, "/" + name, spread);
                    for (int k = 0; k < 2; ++k) {
                        series& x = s[spread][k];
                        x.ours.push_back(k == 0 ? o.create : o.read);
                        x.bare.push_back(k == 0 ? b.create : b.read);
                        x.same.push_back(k == 0 ? w.create : w.read);
                    }
                    fs::remove_all(bareRoot / (name + "-bare"));
                    fs::remove_all(bareRoot / (name + "-same"));
                    fs::remove_all(root + "/" + name);
                }
            } catch (const std::exception& e) {
                const std::string log = server.log();
                const size_t tail = log.size() > 4000 ? log.size() - 4000 : 0;
                die(std::string(e.what()) + "; the server's last lines:\n" + log.substr(tail));
            }
            loadSeen = vbench::Load::average();
        }
        std::printf("-- %s (load average %.1f)\n", vbench::loadName(loaded), loadSeen);
        const auto row = [](const char* what, const series& x) {
            const double o = vbench::median(x.ours);
            const double b = vbench::median(x.bare);
            const double w = vbench::median(x.same);
            std::printf("%-34s %8.1f us/file   bare %7.1f (ratio %5.1f)   same work %7.1f (ratio %5.2f)\n", what, o,
                        b, o / b, w, o / w);
        };
        row("create+write+close, one folder", s[0][0]);
        row("create+write+close, 100 folders", s[1][0]);
        row("open+read+close, one folder", s[0][1]);
        row("open+read+close, 100 folders", s[1][1]);
        std::printf("one folder / 100 folders, per created file: %.2f\n",
                    vbench::median(s[0][0].ours) / vbench::median(s[1][0].ours));
    }
    return 0;
}
