#pragma once
// What the benchmark programs share: the median of repeated runs, the
// timing of several tasks that start together, and a busy machine to run
// rounds on.

#include <dirent.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vbench {

// A whole-number setting from the environment; `fallback` when it is unset or empty.
inline long envNumber(const char* name, long fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::strtol(v, nullptr, 10) : fallback;
}

// The baselines' cipher: a bare pair of OpenSSL ECB contexts, keyed once, no
// padding.
class BareEcb {
public:
    BareEcb(const EVP_CIPHER* cipher, const std::string& key) {
        const auto* k = reinterpret_cast<const unsigned char*>(key.data());
        if (!enc_ || !dec_ || EVP_CipherInit_ex2(enc_, cipher, k, nullptr, 1, nullptr) != 1 ||
            EVP_CipherInit_ex2(dec_, cipher, k, nullptr, 0, nullptr) != 1) {
            throw std::runtime_error("EVP");
        }
        EVP_CIPHER_CTX_set_padding(enc_, 0);
        EVP_CIPHER_CTX_set_padding(dec_, 0);
    }
    ~BareEcb() {
        EVP_CIPHER_CTX_free(enc_);
        EVP_CIPHER_CTX_free(dec_);
    }
    BareEcb(const BareEcb&) = delete;
    BareEcb& operator=(const BareEcb&) = delete;

    EVP_CIPHER_CTX* enc() const { return enc_; }
    EVP_CIPHER_CTX* dec() const { return dec_; }

private:
    EVP_CIPHER_CTX* enc_ = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* dec_ = EVP_CIPHER_CTX_new();
};

// Microseconds per step of `count` steps begun at `start`.
inline double microsecondsPer(int count, std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / count;
}

// Exactly `n` bytes from `fd`; false at the end of the stream or on an error.
inline bool readExact(int fd, char* into, size_t n) {
    while (n > 0) {
        const ssize_t got = ::read(fd, into, n);
        if (got <= 0) return false;
        into += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// Nanoseconds of processor time the task `thread` of this process has used.
inline double threadCpuNs(pthread_t thread) {
    clockid_t clock{};
    timespec t{};
    if (::pthread_getcpuclockid(thread, &clock) != 0 || ::clock_gettime(clock, &t) != 0) return 0;
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// Nanoseconds of processor time the tasks of process `pid` that are alive
// now have used (the scheduler's count, finer than the clock ticks of
// /proc/<pid>/stat): a server's working tasks live as long as it does.
inline double processCpuNs(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(tasks.c_str());
    if (d == nullptr) return 0;
    double ns = 0;
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        if (std::FILE* f = std::fopen((tasks + "/" + e->d_name + "/schedstat").c_str(), "r")) {
            unsigned long long onCpu = 0;
            if (std::fscanf(f, "%llu", &onCpu) == 1) ns += static_cast<double>(onCpu);
            std::fclose(f);
        }
    }
    ::closedir(d);
    return ns;
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Seconds that `tasks` tasks take to call `step(task, i)` for i in [0, perTask),
// all released at the same moment.
inline double timeTasks(int tasks, int perTask, const std::function<void(int, int)>& step) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < tasks; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < perTask; ++i) step(t, i);
        });
    }
    while (ready.load() < tasks) std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    go = true;
    for (auto& th : threads) th.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Busy processes for as long as the object lives: `VORN_BENCH_LOAD` of them
// (default three per core, a load of about 24 on 8 cores beside whatever else
// runs), stress-ng's processor workers when it is installed, else plain
// spinning children. Rounds run under it show what a busy machine does to
// the figures, where tasks that wait for other tasks lose most.
class Load {
public:
    static int workers() {
        const long fallback = 3 * static_cast<long>(std::max(1u, std::thread::hardware_concurrency()));
        return static_cast<int>(std::max(0L, envNumber("VORN_BENCH_LOAD", fallback)));
    }

    Load() : Load(workers()) {}
    explicit Load(int count) {
        if (count <= 0) return;
        if (::access("/usr/bin/stress-ng", X_OK) == 0) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                const std::string n = std::to_string(count);
                ::execl("/usr/bin/stress-ng", "stress-ng", "--cpu", n.c_str(), "--cpu-method", "int64", "--quiet",
                        static_cast<char*>(nullptr));
                ::_exit(127);
            }
            if (pid > 0) children_.push_back(pid);
        } else {
            for (int i = 0; i < count; ++i) {
                const pid_t pid = ::fork();
                if (pid == 0) {
                    std::atomic<unsigned long> spin{0};
                    for (;;) spin.fetch_add(1, std::memory_order_relaxed);
                }
                if (pid > 0) children_.push_back(pid);
            }
        }
        // Let the workers start before the first timed round.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ~Load() {
        // stress-ng ends its workers when it is asked to end.
        for (const pid_t pid : children_) ::kill(pid, SIGTERM);
        for (const pid_t pid : children_) ::waitpid(pid, nullptr, 0);
    }
    Load(const Load&) = delete;
    Load& operator=(const Load&) = delete;

    // The load average of the last minute, as the figures are printed.
    static double average() {
        double avg[1] = {0};
        return ::getloadavg(avg, 1) == 1 ? avg[0] : 0;
    }

private:
    std::vector<pid_t> children_;
};

// The two conditions every benchmark reports: a quiet machine and a loaded one.
inline const char* loadName(bool loaded) { return loaded ? "loaded" : "quiet"; }

}  // namespace vbench
