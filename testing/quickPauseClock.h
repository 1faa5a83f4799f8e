#pragma once
// A test clock whose short pauses (below a second: the throttling of a walk)
// pass at once, while the long waits of a loop wait for the test to move time.
// `inner` counts only the long waits, so a test steps a loop one round at a
// time with inner.waitForSleepCalls(n) and inner.advance(d).

#include <chrono>
#include <memory>

#include "vesk/base/clock.h"

namespace vtest {

class QuickPauseClock final : public vesk::Clock {
public:
    explicit QuickPauseClock(time_point start) : inner(start) {}

    time_point now() override { return inner.now(); }
    mono_point monotonic() override { return inner.monotonic(); }
    bool sleepFor(duration d, std::stop_token stop = {}) override {
        if (d < std::chrono::seconds(1)) return !stop.stop_requested();
        return inner.sleepFor(d, stop);
    }

    vesk::TestClock inner;
};

}  // namespace vtest
