/*
 * Shares the indexes of a loop between its caller and a fixed set of threads. ForEach queues the
 * loop, works on it itself, then withdraws it and waits until the helpers that joined have left.
 * Helpers sleep until a loop is queued, and both sides claim indexes from the loop's atomic
 * counter. One mutex guards the queue, the join counts and the first exception.
 */
#include "vesk/base/lanes.h"

#include <algorithm>

namespace vesk {

Lanes::Lanes(size_t helpers) {
    helpers_.reserve(helpers);
    for (size_t i = 0; i < helpers; ++i) helpers_.emplace_back([this] { help(); });
}

Lanes::~Lanes() {
    {
        std::lock_guard lock(sync_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : helpers_) t.join();
}

void Lanes::work(Loop& loop) {
    // Each thread claims one index past the end before it stops: with count 3 and two threads the
    // counter ends at 5.
    for (size_t i = loop.next.fetch_add(1); i < loop.count; i = loop.next.fetch_add(1)) {
        try {
            (*loop.each)(i);
        } catch (...) {
            std::lock_guard lock(sync_);
            if (!loop.raised) loop.raised = std::current_exception();
        }
    }
}

void Lanes::help() {
    std::unique_lock lock(sync_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !offered_.empty(); });
        if (stopping_) return;
        const std::shared_ptr<Loop> loop = offered_.front();
        // Counted under the same lock that found the loop in the queue, so once ForEach has
        // withdrawn the loop no new helper can join and the count can only fall.
        ++loop->joined;
        lock.unlock();
        work(*loop);
        lock.lock();
        // Nothing is left to hand out: no one else need join it.
        if (const auto at = std::find(offered_.begin(), offered_.end(), loop); at != offered_.end()) {
            offered_.erase(at);
        }
        --loop->joined;
        left_.notify_all();
    }
}

void Lanes::ForEach(size_t count, const std::function<void(size_t)>& each) {
    if (count == 0) return;
    const auto loop = std::make_shared<Loop>();
    loop->each = &each;
    loop->count = count;
    if (count > 1 && !helpers_.empty()) {
        {
            std::lock_guard lock(sync_);
            offered_.push_back(loop);
        }
        wake_.notify_all();
    }
    work(*loop);
    std::unique_lock lock(sync_);
    // Must come before the wait: a helper joining later would call through `each`, which points to
    // the caller's function.
    if (const auto at = std::find(offered_.begin(), offered_.end(), loop); at != offered_.end()) offered_.erase(at);
    // The helpers that joined may still be inside a call.
    left_.wait(lock, [&] { return loop->joined == 0; });
    if (loop->raised) std::rethrow_exception(loop->raised);
}

}  // namespace vesk
