#include "vesk/base/helpers.h"

#include <algorithm>
#include <exception>
#include <thread>

namespace vesk {

Helpers& Helpers::get() {
    // Never destroyed: tasks may still use it while the process ends.
    static Helpers* helpers = new Helpers;
    return *helpers;
}

Helpers::Helpers() {
    const unsigned cores = std::thread::hardware_concurrency();
    count_ = cores > 1 ? std::min<size_t>(3, cores - 1) : 0;
    for (size_t i = 0; i < count_; ++i) std::thread([this] { serve(); }).detach();
}

namespace {

int64_t monotonicNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::current().monotonic().time_since_epoch())
        .count();
}

}  // namespace

size_t Helpers::count() const {
    if (count_ == 0 || !enabled.load(std::memory_order_relaxed)) return 0;
    // Times further off than the rule sets come from a clock replaced since
    // (tests) and have no say.
    const int64_t until = asideUntil_.load(std::memory_order_relaxed);
    if (until == 0) return count_;
    const int64_t left = until - monotonicNanoseconds();
    return left > 0 && left <= std::chrono::nanoseconds(setAside).count() ? 0 : count_;
}

void Helpers::waited(std::chrono::nanoseconds waited) {
    if (waited <= heldUpLimit) return;
    // One wait that long may be the machine's hiccup; a second soon after
    // is a busy machine.
    const int64_t now = monotonicNanoseconds();
    const int64_t aside = std::chrono::nanoseconds(setAside).count();
    const int64_t before = lastHeldUp_.exchange(now, std::memory_order_relaxed);
    if (before != 0 && now >= before && now - before < 2 * aside) {
        asideUntil_.store(now + aside, std::memory_order_relaxed);
    }
}

HelperWait::~HelperWait() {
    if (from_) Helpers::get().waited(Clock::current().monotonic() - *from_);
}

void HelperWait::start() {
    if (!from_) from_ = Clock::current().monotonic();
}

void Helpers::offer(const std::shared_ptr<std::function<void()>>& job, size_t n) {
    {
        std::lock_guard lock(sync_);
        for (size_t i = 0; i < n; ++i) jobs_.push_back(job);
    }
    for (size_t i = 0; i < n; ++i) ready_.notify_one();
}

void Helpers::serve() {
    for (;;) {
        std::shared_ptr<std::function<void()>> job;
        {
            std::unique_lock lock(sync_);
            ready_.wait(lock, [&] { return !jobs_.empty(); });
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        (*job)();
    }
}

namespace {

// The items of one ShareItems call. A helper touches the caller's `work` only
// while it holds an item it took; one that comes after the last was taken
// finds none and leaves, touching only this, which it holds itself.
struct sharedItems {
    sharedItems(size_t n, const std::function<void(size_t)>& w) : count(n), work(&w) {}

    // Takes and works items until none is left.
    void workThrough() {
        for (size_t i; (i = next.fetch_add(1)) < count;) {
            try {
                (*work)(i);
            } catch (...) {
                std::lock_guard lock(failSync);
                if (!failure) failure = std::current_exception();
            }
            if (finished.fetch_add(1) + 1 == count) finished.notify_all();
        }
    }

    const size_t count;
    const std::function<void(size_t)>* work;
    std::atomic<size_t> next{0};
    std::atomic<size_t> finished{0};
    std::mutex failSync;  // guards `failure`
    std::exception_ptr failure;
};

}  // namespace

void ShareItems(size_t n, size_t perHelper, const std::function<void(size_t)>& work) {
    Helpers& helpers = Helpers::get();
    const size_t wanted = perHelper == 0 ? 0 : std::min(helpers.count(), (n > perHelper ? n - 1 : 0) / perHelper);
    if (wanted == 0) {
        // Alone, as with helpers: a failure is raised once the others are worked.
        std::exception_ptr failure;
        for (size_t i = 0; i < n; ++i) {
            try {
                work(i);
            } catch (...) {
                if (!failure) failure = std::current_exception();
            }
        }
        if (failure) std::rethrow_exception(failure);
        return;
    }
    auto items = std::make_shared<sharedItems>(n, work);
    helpers.offer(std::make_shared<std::function<void()>>([items] { items->workThrough(); }), wanted);
    items->workThrough();
    {
        HelperWait wait;
        for (size_t seen; (seen = items->finished.load()) != n;) {
            wait.start();
            items->finished.wait(seen);
        }
    }
    if (items->failure) std::rethrow_exception(items->failure);
}

}  // namespace vesk
