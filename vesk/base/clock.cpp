/*
 * Supplies the current time and the waits behind Clock, and converts between time points and local
 * calendar fields. Clock::current() reads one atomic pointer, set by Clock::use(), and falls back
 * to the real clock when it is null. TestClock keeps its times and counters under one mutex; a
 * change that a waiter may be watching notifies one condition variable, on which both the sleepers
 * and the tests waiting for them stand. The calendar functions leave the carrying over of fields
 * to mktime, and localSeconds and timePointOf check ranges around it.
 */
#include "vesk/base/clock.h"

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

namespace vesk {

namespace {

// Null stands for the real clock. The pointer owns nothing: use() holds the shared_ptr that keeps
// its target alive.
std::atomic<Clock*> inUse{nullptr};

Clock& realClock() {
    // Never destroyed: tasks still running at the process's end (the log's
    // truncation among them) may look at the time while it exits.
    static RealClock& real = *new RealClock;
    return real;
}

}  // namespace

Clock& Clock::current() {
    // Pairs with the release store in use(): a task that sees the new pointer also sees the clock
    // behind it fully built.
    Clock* c = inUse.load(std::memory_order_acquire);
    return c != nullptr ? *c : realClock();
}

void Clock::use(std::shared_ptr<Clock> clock) {
    // Replaced clocks stay alive: a task may still hold a reference from
    // before. They outlive the process's own end too (never destroyed): a
    // task still sleeping on one at exit must not meet its destruction.
    static std::mutex keepMutex;
    static auto* kept = new std::vector<std::shared_ptr<Clock>>;
    std::lock_guard lock(keepMutex);
    // Kept before it is published below, so no task can get a pointer whose clock has no lasting
    // owner.
    if (clock) kept->push_back(clock);
    inUse.store(clock.get(), std::memory_order_release);
}

bool RealClock::sleepFor(duration d, std::stop_token stop) {
    // A default token can't ever be stopped, so a plain sleep will do.
    if (!stop.stop_possible()) {
        std::this_thread::sleep_for(d);
        return true;
    }
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate stays false so that a spurious wake-up doesn't end the wait: the time or a
    // stop does. The result is thus false in either case, and the token is asked instead.
    cv.wait_for(lock, stop, d, [] { return false; });
    return !stop.stop_requested();
}

TestClock::TestClock(time_point start) : now_(start) {}

Clock::time_point TestClock::now() {
    std::lock_guard lock(mutex_);
    return now_;
}

Clock::mono_point TestClock::monotonic() {
    std::lock_guard lock(mutex_);
    return monotonic_;
}

bool TestClock::sleepFor(duration d, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    // Fixed once, on entry: setting the clock back afterwards lengthens the wait. A sleeper of 10
    // s needs 1 h 10 s of advance after the clock is set back an hour.
    const time_point deadline = now_ + d;
    ++sleepers_;
    ++sleepCalls_;
    changed_.notify_all();
    // Returns what the predicate says at the end, so a deadline already reached gives true even if
    // a stop was requested as well.
    bool reached = changed_.wait(lock, stop, [&] { return now_ >= deadline; });
    --sleepers_;
    changed_.notify_all();
    return reached;
}

Clock::time_point TestClock::deadlineIn(duration d) {
    std::lock_guard lock(mutex_);
    ++deadlines_;
    changed_.notify_all();
    return now_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

void TestClock::advance(duration d) {
    std::lock_guard lock(mutex_);
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    monotonic_ += d;
    changed_.notify_all();
}

void TestClock::set(time_point t) {
    std::lock_guard lock(mutex_);
    // Must come before now_ is overwritten, as the step forward is measured from the old time.
    if (t > now_) monotonic_ += t - now_;
    now_ = t;
    changed_.notify_all();
}

int TestClock::sleepers() {
    std::lock_guard lock(mutex_);
    return sleepers_;
}

bool TestClock::waitForSleepers(int n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return sleepers_ >= n; });
}

long TestClock::sleepCalls() {
    std::lock_guard lock(mutex_);
    return sleepCalls_;
}

// Suits stepping a loop better than sleepers_: just after advance() that count may still include a
// task whose wait is over but which hasn't run yet, while this one grows only with a new call.
bool TestClock::waitForSleepCalls(long n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return sleepCalls_ >= n; });
}

long TestClock::deadlinesTaken() {
    std::lock_guard lock(mutex_);
    return deadlines_;
}

bool TestClock::waitForDeadlines(long n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return deadlines_ >= n; });
}

std::tm localTime(Clock::time_point t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&secs, &tm);
    return tm;
}

Clock::time_point fromLocalTime(std::tm tm) {
    // Lets mktime work out whether summer time applies on that date. A flag left over from another
    // date could shift the result by an hour.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

namespace {

std::tm calendarFields(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return tm;
}

}  // namespace

Clock::time_point localDateTime(int year, int month, int day, int hour, int minute, int second) {
    return fromLocalTime(calendarFields(year, month, day, hour, minute, second));
}

std::optional<std::time_t> localSeconds(int year, int month, int day, int hour, int minute, int second) {
    // Checked before any arithmetic: a year of INT_MIN must not wrap into
    // tm_year, nor one of 32767 overflow the nanoseconds of a time point.
    if (year < earliestCalendarYear || year > latestCalendarYear) return std::nullopt;
    if (month == std::numeric_limits<int>::min()) return std::nullopt;  // month - 1 would wrap
    std::tm tm = calendarFields(year, month, day, hour, minute, second);
    tm.tm_isdst = -1;
    const std::time_t secs = std::mktime(&tm);
    // mktime's -1 is also one second before the epoch, outside the range anyway.
    if (secs == static_cast<std::time_t>(-1)) return std::nullopt;
    // mktime has normalised the fields, so this is the year really reached: month 13 of 9999
    // leaves 8100 in tm_year, and 10000 is refused. The sum is done in long long so that it can't
    // overflow.
    const long long yearRolled = tm.tm_year + 1900LL;
    if (yearRolled < earliestCalendarYear || yearRolled > latestCalendarYear) return std::nullopt;
    return secs;
}

std::optional<Clock::time_point> timePointOf(std::time_t seconds) {
    using ticks = Clock::duration;
    constexpr auto perSecond = std::chrono::duration_cast<ticks>(std::chrono::seconds(1)).count();
    // Divides the limits instead of multiplying `seconds`, which could itself overflow. With
    // nanosecond ticks the largest value let through is 9223372036.
    if (seconds > ticks::max().count() / perSecond || seconds < ticks::min().count() / perSecond) {
        return std::nullopt;
    }
    return Clock::time_point(std::chrono::duration_cast<ticks>(std::chrono::seconds(seconds)));
}

Clock::time_point todayAt(int hour, int minute, int second) {
    std::tm tm = localTime(std::chrono::system_clock::now());
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return fromLocalTime(tm);
}

}  // namespace vesk
