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

#include "vesk/log/log.h"

namespace {

using Clock = std::chrono::steady_clock;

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
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < tasks; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < perTask; ++i) line(t, i);
        });
    }
    while (ready.load() < tasks) std::this_thread::yield();
    const auto start = Clock::now();
    go = true;
    for (auto& th : threads) th.join();
    return tasks * perTask / std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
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
        results.push_back({tasks, median(ours), median(bareRates)});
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
