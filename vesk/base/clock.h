#pragma once
// The replaceable clock: every timer, idle limit, schedule and time-out reads
// the time and waits through `Clock::current()`, so tests can swap in a
// `TestClock` and move time forward on demand instead of sleeping.

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace vesk {

class Clock {
public:
    using time_point = std::chrono::system_clock::time_point;
    using duration = std::chrono::nanoseconds;

    virtual ~Clock() = default;

    virtual time_point now() = 0;

    // A time that never goes back, for time-outs and ages: the wall clock of
    // now() may be set back or forward while a time-out runs. By default the
    // wall clock's own time, for clocks that never move it back.
    using mono_point = std::chrono::steady_clock::time_point;
    virtual mono_point monotonic() { return mono_point(now().time_since_epoch()); }

    // Waits `d`; returns false when `stop` was requested before the time was up.
    virtual bool sleepFor(duration d, std::stop_token stop = {}) = 0;

    // The time `d` from now, as a deadline that the caller then watches in
    // its own way (a poll of a socket, say). A test clock counts them, so that
    // a test moves the time only once the task has taken its deadline.
    virtual time_point deadlineIn(duration d) {
        return now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    }

    // The clock in use (the real one unless a test replaced it).
    static Clock& current();

    // Puts `clock` in use; nullptr restores the real clock. Replace it only
    // while no task waits on the old one.
    static void use(std::shared_ptr<Clock> clock);
};

class RealClock final : public Clock {
public:
    time_point now() override { return std::chrono::system_clock::now(); }
    mono_point monotonic() override { return std::chrono::steady_clock::now(); }
    bool sleepFor(duration d, std::stop_token stop = {}) override;
};

// A clock that stands still until a test moves it. Sleepers wake when the time
// reaches their deadline.
class TestClock final : public Clock {
public:
    explicit TestClock(time_point start);

    time_point now() override;
    // Moves with advance() and with set() forward, never back.
    mono_point monotonic() override;
    bool sleepFor(duration d, std::stop_token stop = {}) override;
    time_point deadlineIn(duration d) override;

    void advance(duration d);
    void set(time_point t);

    // Tasks currently waiting in `sleepFor`.
    int sleepers();

    // Blocks (in real time, at most `limit`) until at least `n` tasks are
    // waiting in `sleepFor`; returns whether they are.
    bool waitForSleepers(int n, std::chrono::milliseconds limit = std::chrono::seconds(10));

    // Calls of `sleepFor` so far, and a wait (real time, at most `limit`) until
    // there have been at least `n`: lets a test step a loop one round at a time.
    long sleepCalls();
    bool waitForSleepCalls(long n, std::chrono::milliseconds limit = std::chrono::seconds(10));

    // Calls of `deadlineIn` so far, and a wait (real time, at most `limit`)
    // until there have been at least `n`.
    long deadlinesTaken();
    bool waitForDeadlines(long n, std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    std::mutex mutex_;
    std::condition_variable_any changed_;
    time_point now_;
    mono_point monotonic_;
    int sleepers_ = 0;
    long sleepCalls_ = 0;
    long deadlines_ = 0;
};

// Puts a clock in use for the lifetime of the guard (tests).
class ScopedClock {
public:
    explicit ScopedClock(std::shared_ptr<Clock> clock) { Clock::use(std::move(clock)); }
    ~ScopedClock() { Clock::use(nullptr); }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;
};

// Local calendar time of a point in time, and back (mktime's normalisation:
// out-of-range fields carry over).
std::tm localTime(Clock::time_point t);
Clock::time_point fromLocalTime(std::tm tm);
Clock::time_point localDateTime(int year, int month, int day, int hour = 0, int minute = 0,
                                int second = 0);

// Calendar years a time that comes from outside (a client, a request, a row)
// may name: converted times outside them are refused, never wrapped.
inline constexpr int earliestCalendarYear = 1970;
inline constexpr int latestCalendarYear = 9999;
// The local calendar time as seconds since the epoch, fields rolling over as
// in mktime; nothing when the year named or the time it rolls over to lies
// outside the calendar years above.
std::optional<std::time_t> localSeconds(int year, int month, int day, int hour = 0, int minute = 0,
                                        int second = 0);
// A point in time of the clock's type (nanoseconds: about 1678-2261);
// nothing beyond that.
std::optional<Clock::time_point> timePointOf(std::time_t seconds);
// Today's date by the real clock, at the given local time: the start of a test
// clock whose times a real peer judges as well (an HTTP client drops a cookie
// once the real clock has passed its expiry, so a fixed date stops working the
// day after).
Clock::time_point todayAt(int hour, int minute = 0, int second = 0);

}  // namespace vesk
