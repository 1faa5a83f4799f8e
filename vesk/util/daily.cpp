#include "vesk/util/daily.h"

#include <chrono>

#include "vesk/base/clock.h"

namespace vesk {

void Daily(int hour, int minute, const std::function<void()>& procedure, std::stop_token stop) {
    using namespace std::chrono_literals;
    Clock& clock = Clock::current();
    std::tm lastRun = localTime(clock.now() - 24h);
    while (!stop.stop_requested()) {
        const auto started = clock.now();
        const std::tm now = localTime(started);
        // The day-of-month check keeps it to one run a day; the 20-second period
        // sees every minute at least twice.
        if (now.tm_hour == hour && now.tm_min == minute && lastRun.tm_mday != now.tm_mday) {
            procedure();
            lastRun = now;
        }
        if (!clock.sleepFor(20s, stop)) return;
    }
}

}  // namespace vesk
