// Many new files on the real vornserver over the wire client: 20,000 files
// created (O101 create, one 4 KiB W101, C201) in one folder and in 100
// folders of 200, then each opened and read back (O101, one R101, C201),
// against a bare open/write/close and open/read/close loop on the same disk
// in the same run. The per-file cost in the full folder beside that in the
// small folders tells whether filling a folder stays linear. Needs the
// private MariaDB that scripts/bench starts.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/benchClient.h"
#include "bench/harness.h"
#include "testing/realServer.h"
#include "testing/wireClient.h"
#include "testing/wireFiles.h"

namespace {

namespace fs = std::filesystem;
using vbench::microsecondsPer;
using steady = std::chrono::steady_clock;

constexpr int files = 20000;
constexpr int folders = 100;
constexpr int runs = 3;
constexpr size_t fileBytes = 4096;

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

struct figures {
    double create = 0;  // microseconds per file
    double read = 0;
};

figures bare(const std::string& top, bool spread) {
    makeFolders(top, spread);
    const std::string data(fileBytes, 'b');
    std::string back(fileBytes, '\0');
    figures f;
    auto start = steady::now();
    for (int i = 0; i < files; ++i) {
        const int fd = ::open(nameOf(top, spread, i).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 || ::pwrite(fd, data.data(), data.size(), 0) != static_cast<ssize_t>(data.size())) die("bare write");
        ::close(fd);
    }
    f.create = microsecondsPer(files, start);
    start = steady::now();
    for (int i = 0; i < files; ++i) {
        const int fd = ::open(nameOf(top, spread, i).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::pread(fd, back.data(), back.size(), 0) != static_cast<ssize_t>(back.size())) die("bare read");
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

}  // namespace

int main() {
    vtest::RealServer server;
    server.start();
    vbench::BenchClient client(server.port());
    vtest::WireFiles& wire = client.files;
    const std::string root = server.storageRoot().string();
    const fs::path bareRoot = server.storageRoot().parent_path() / "bare-creates";

    std::vector<double> oneCreate, oneRead, spreadCreate, spreadRead;
    std::vector<double> bareOneCreate, bareOneRead, bareSpreadCreate, bareSpreadRead;
    for (int r = 0; r < runs; ++r) try {
        for (bool spread : {false, true}) {
            const std::string name = fmt::format("r{}{}", r, spread ? "spread" : "one");
            const figures b = bare((bareRoot / name).string(), spread);
            const figures o = ours(wire, root, "/" + name, spread);
            (spread ? bareSpreadCreate : bareOneCreate).push_back(b.create);
            (spread ? bareSpreadRead : bareOneRead).push_back(b.read);
            (spread ? spreadCreate : oneCreate).push_back(o.create);
            (spread ? spreadRead : oneRead).push_back(o.read);
            fs::remove_all(bareRoot / name);
            fs::remove_all(root + "/" + name);
        }
    } catch (const std::exception& e) {
        const std::string log = server.log();
        const size_t tail = log.size() > 4000 ? log.size() - 4000 : 0;
        die(std::string(e.what()) + "; the server's last lines:\n" + log.substr(tail));
    }
    const auto row = [](const char* what, const std::vector<double>& our, const std::vector<double>& base) {
        const double o = vbench::median(our);
        const double b = vbench::median(base);
        std::printf("%-40s %9.1f us/file   bare %7.1f us/file   ratio %5.1f\n", what, o, b, o / b);
    };
    std::printf("%d files of %zu bytes, median of %d runs (ratio: our cost / bare cost)\n", files, fileBytes, runs);
    row("create+write+close, one folder", oneCreate, bareOneCreate);
    row("create+write+close, 100 folders", spreadCreate, bareSpreadCreate);
    row("open+read+close, one folder", oneRead, bareOneRead);
    row("open+read+close, 100 folders", spreadRead, bareSpreadRead);
    std::printf("one folder / 100 folders, per created file: %.2f\n",
                vbench::median(oneCreate) / vbench::median(spreadCreate));
    return 0;
}
