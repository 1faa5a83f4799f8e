#pragma once
// What the benchmark programs share: the median of repeated runs and the
// timing of several tasks that start together.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace vbench {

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

}  // namespace vbench
