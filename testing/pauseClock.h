#pragma once
// A clock that never waits: it records every pause asked of it, so code that
// throttles itself through vesk::Clock runs at full speed in tests and the
// pauses it took can be checked.

#include <mutex>
#include <vector>

#include "vesk/base/clock.h"

namespace vtest {

class PauseRecorder final : public vesk::Clock {
public:
    time_point now() override { return {}; }
    bool sleepFor(duration d, std::stop_token = {}) override {
        std::lock_guard lock(mutex_);
        pauses_.push_back(d);
        return true;
    }
    std::vector<duration> pauses() {
        std::lock_guard lock(mutex_);
        return pauses_;
    }

private:
    std::mutex mutex_;
    std::vector<duration> pauses_;
};

}  // namespace vtest
