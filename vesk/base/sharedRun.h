#pragma once
// One piece of work in flight at a time, its result shared: a caller that
// arrives while the work runs starts nothing of its own, waits for that run
// to end and gets its result. Callers that arrive after it ended start a new
// run. For work that must never pile up (outside programs run on behalf of
// callers that need no login) or must never overlap (removals that trip over
// each other).

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <utility>

namespace vesk {

template <typename T>
class SharedRun {
public:
    // Runs `work` unless a run is in flight, in which case waits for it;
    // either way returns the result of the run the caller met. `joined`, when
    // given, is called (outside the lock) by a caller that waits for another's run.
    // A run that raises hands its failure to its own caller; the waiting
    // callers get `onFailure`.
    T run(const std::function<T()>& work, const std::function<void()>& joined = nullptr,
          const T& onFailure = T()) {
        std::unique_lock lock(sync_);
        if (running_) {
            const uint64_t ending = finished_ + 1;
            if (joined) {
                lock.unlock();
                joined();
                lock.lock();
            }
            ended_.wait(lock, [&] { return finished_ >= ending; });
            return last_;
        }
        running_ = true;
        lock.unlock();
        T result = onFailure;
        std::exception_ptr raised;
        try {
            result = work();
        } catch (...) {
            raised = std::current_exception();
        }
        lock.lock();
        running_ = false;
        last_ = result;
        ++finished_;
        ended_.notify_all();
        lock.unlock();
        if (raised) std::rethrow_exception(raised);
        return result;
    }

    // Whether a run is in flight now.
    bool running() {
        std::lock_guard lock(sync_);
        return running_;
    }

private:
    std::mutex sync_;
    std::condition_variable ended_;
    bool running_ = false;  // under sync_
    uint64_t finished_ = 0;  // runs ended so far; under sync_
    T last_{};               // the result of the last run ended; under sync_
};

}  // namespace vesk
