#pragma once
// A clock that never waits: it records every pause asked of it, so code that
// throttles itself through vesk::Clock runs at full speed in tests and the
// pauses it took can be checked. A test may also act during a pause (another
// client's write landing while the code under test waits), through `onPause`.

#include <cstddef>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "vesk/base/clock.h"

namespace vtest {

class PauseRecorder final : public vesk::Clock {
public:
    time_point now() override { return {}; }
    bool sleepFor(duration d, std::stop_token = {}) override {
        size_t n = 0;
        std::function<void(size_t)> hook;
        {
            std::lock_guard lock(mutex_);
            pauses_.push_back(d);
            n = pauses_.size();
            hook = onPause_;
        }
        if (hook) hook(n);
        return true;
    }
    std::vector<duration> pauses() {
        std::lock_guard lock(mutex_);
        return pauses_;
    }

    // Called with the number of each pause (from 1), after it was recorded.
    void onPause(std::function<void(size_t)> hook) {
        std::lock_guard lock(mutex_);
        onPause_ = std::move(hook);
    }

private:
    std::mutex mutex_;
    std::vector<duration> pauses_;
    std::function<void(size_t)> onPause_;
};

}  // namespace vtest
