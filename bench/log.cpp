// Log lines per second through the library's loggers and day-file writer
// against a bare writer holding its file, with 1 and 8 tasks. Both do the same
// visible work per line: a line with the prefix and the time, appended to a
// file under one lock and copied to standard output (sent to /dev/null here).
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/harness.h"
#include "vesk/log/log.h"

namespace {

constexpr int repetitions = 5;

[[noreturn]] void die(const char* what) {
    std::perror(what);
    std::exit(1);
}

// The baseline: a file opened once, a lock, the line formatted and written
// to the file and to standard output.
class Bare {
public:
    explicit Bare(const std::string& path) : fd_(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666)) {
        if (fd_ < 0) die("open");
    }
    ~Bare() { ::close(fd_); }

    void line(int task, int i) {
        const std::time_t now = std::time(nullptr);
        std::tm tm{};
        localtime_r(&now, &tm);
        const std::string text =
            fmt::format("INFO:{:02}:{:02}:{:02} line {} of task {}\n", tm.tm_hour, tm.tm_min, tm.tm_sec, i, task);
        std::lock_guard lock(sync_);
        if (::write(fd_, text.data(), text.size()) < 0 || ::write(STDOUT_FILENO, text.data(), text.size()) < 0) {
            die("write");
        }
    }

private:
    int fd_;
    std::mutex sync_;
};

double linesPerSecond(int tasks, int perTask, const std::function<void(int, int)>& line) {
    return tasks * perTask / vbench::timeTasks(tasks, perTask, line);
}

}  // namespace

int main() {
    char dirTemplate[] = "/tmp/bench_log.XXXXXX";
    const char* dir = ::mkdtemp(dirTemplate);
    if (dir == nullptr) die("mkdtemp");
    vesk::InitLog(std::string(dir) + "/ours", vesk::EnableInfoLog | vesk::EnableWarnLog, 0, false);
    Bare bare(std::string(dir) + "/bare.log");

    // Standard output goes to /dev/null while the lines are written.
    std::fflush(stdout);
    const int console = ::dup(STDOUT_FILENO);
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (console < 0 || devNull < 0) die("dup");

    struct Row {
        int tasks;
        double ours, bare;
    };
    std::vector<Row> results;
    for (int tasks : {1, 8}) {
        const int perTask = tasks == 1 ? 40000 : 10000;
        std::vector<double> ours, bareRates;
        ::dup2(devNull, STDOUT_FILENO);
        for (int rep = 0; rep < repetitions; ++rep) {
            ours.push_back(linesPerSecond(tasks, perTask, [](int t, int i) { vesk::Info.Printf("line %d of task %d", i, t); }));
            bareRates.push_back(linesPerSecond(tasks, perTask, [&](int t, int i) { bare.line(t, i); }));
        }
        std::fflush(stdout);
        ::dup2(console, STDOUT_FILENO);
        results.push_back({tasks, vbench::median(ours), vbench::median(bareRates)});
    }
    std::printf("log lines, median of %d runs\n", repetitions);
    for (const Row& r : results) {
        std::printf("log %d task%s: ours %9.0f lines/s  baseline (bare writer holding its file) %9.0f lines/s  ratio %.2f\n",
                    r.tasks, r.tasks == 1 ? " " : "s", r.ours, r.bare, r.ours / r.bare);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
