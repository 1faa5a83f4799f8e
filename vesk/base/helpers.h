#pragma once
// Helper tasks that take shares of a caller's work while the caller works
// through it too. The caller never waits for a helper that is not running: a
// share is taken by whoever comes first, so on a busy machine, where the
// helpers are not scheduled, the caller does all of it itself, as it would
// alone, and waits at most for shares a helper has begun. (Work handed to
// helpers in advance measured much slower on a busy machine: the caller
// waited for helpers that were not scheduled.) Where a helper is put aside
// while it holds a share, the callers work alone for a while (Helpers::waited).
//
//     vesk::ShareItems(hits.size(), 16, [&](size_t i) { look(hits[i]); });

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "vesk/base/clock.h"

namespace vesk {

class Helpers {
public:
    // The process's helpers, one fewer than its processors and at most three.
    static Helpers& get();

    // Off: count() is 0 and callers work alone (for benchmarks).
    std::atomic<bool> enabled{true};

    // The helpers a caller may offer work to now: none while off or put aside.
    size_t count() const;

    // A caller tells how long it waited for work a helper had taken. A wait
    // past `heldUpLimit` means the helper was put aside while it held the
    // work, which happens on a machine busier than its processors: the caller
    // lost a time slice, more than its share could save. At a second such
    // wait within twice `setAside` the helpers are put aside for `setAside`,
    // and callers work alone; then they are offered work again, so a machine
    // that is quiet again finds them, and one still busy puts them aside again
    // at its first such wait.
    void waited(std::chrono::nanoseconds waited);
    static constexpr std::chrono::milliseconds heldUpLimit{2};
    static constexpr std::chrono::seconds setAside{2};

    // Offers `job` to `n` helpers; each runs it once when it gets to it. The
    // job must hold by itself whatever it uses after its caller has gone on.
    void offer(const std::shared_ptr<std::function<void()>>& job, size_t n);

private:
    Helpers();
    void serve();

    size_t count_ = 0;
    std::atomic<int64_t> lastHeldUp_{0};  // monotonic nanoseconds
    std::atomic<int64_t> asideUntil_{0};
    std::mutex sync_;  // guards `jobs_`
    std::condition_variable ready_;
    std::deque<std::shared_ptr<std::function<void()>>> jobs_;
};

// Times a caller's wait for work a helper took and tells the helpers at its
// end (Helpers::waited); nothing when start() was never called, as when the
// work was done by the time the caller looked.
class HelperWait {
public:
    HelperWait() = default;
    HelperWait(const HelperWait&) = delete;
    HelperWait& operator=(const HelperWait&) = delete;
    ~HelperWait();

    // The wait begins, unless it already has.
    void start();

private:
    std::optional<Clock::mono_point> from_;
};

// work(0) .. work(n - 1), each once, by the caller and by helpers (one for
// each `perHelper` items after the first, as many as there are); returns
// once every item is worked and no helper holds anything of the caller's any
// more. Items run concurrently, in no set order. A failure raised by an item
// is raised here, after the others have ended.
void ShareItems(size_t n, size_t perHelper, const std::function<void(size_t)>& work);

}  // namespace vesk
