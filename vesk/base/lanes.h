#pragma once
// A few threads that help a caller through a loop of independent steps that
// mostly wait on the system (one status look each): the caller runs the
// loop itself and every helper that is free at the time joins it, so a loop
// never waits for a helper, and callers at once share the helpers.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vesk {

class Lanes {
public:
    explicit Lanes(size_t helpers);
    ~Lanes();
    Lanes(const Lanes&) = delete;
    Lanes& operator=(const Lanes&) = delete;

    // Calls `each(i)` once for every i below `count`, on the calling thread
    // and on the helpers, in no set order; returns once every call has ended.
    // The first exception a call raises is raised here, once all have ended.
    void ForEach(size_t count, const std::function<void(size_t)>& each);

private:
    struct Loop {
        const std::function<void(size_t)>* each = nullptr;
        size_t count = 0;
        std::atomic<size_t> next{0};
        size_t joined = 0;  // helpers working on it; under Lanes::sync_
        std::exception_ptr raised;  // under Lanes::sync_
    };

    void help();
    void work(Loop& loop);

    std::mutex sync_;
    std::condition_variable wake_;   // a loop is offered, or the lanes stop
    std::condition_variable left_;   // a helper has left a loop
    std::deque<std::shared_ptr<Loop>> offered_;  // under sync_
    bool stopping_ = false;                      // under sync_
    std::vector<std::thread> helpers_;
};

}  // namespace vesk
