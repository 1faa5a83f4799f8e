/*
 * Exercises UTF-8 decoding, the sharing of work among helper threads, error values, the real and
 * the test clock, and calendar conversions. Rules with many edge cases are tables walked by one
 * loop. The TestClock tests with a sleeper put it on a thread of its own, wait until the clock has
 * registered it, and then move the time or request a stop. The helpers' settings and the clock in
 * use are shared by the whole process, so a test that changes them puts them back at its end, by
 * an assignment or through ScopedClock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>
#include <optional>
#include <thread>

#include "vesk/base/clock.h"
#include "vesk/base/error.h"
#include "vesk/base/helpers.h"
#include "vesk/base/utf8.h"

namespace {

using namespace std::chrono_literals;

// Gathers the code points that forEach hands over one by one, so that a test compares a whole
// decoding, replacements included, in a single check.
std::u32string decodeAll(std::string_view s) {
    std::u32string out;
    vesk::utf8::forEach(s, [&](char32_t c) { out.push_back(c); });
    return out;
}

TEST(Utf8, DecodesValidAndReplacesEachInvalidByte) {
    struct Case {
        std::string in;
        std::u32string want;
    };
    // The number of replacements matters as much as their place: the three bytes ED A0 80 give
    // three U+FFFD, not one for the sequence, and after the stray byte in "a\x80z" decoding goes
    // on with the z.
    const Case cases[] = {
        {"", U""},
        {"abc", U"abc"},
        {"\xea\xb0\x80", U"\uAC00"},                     // 가
        {"\xf0\x9f\x93\x81", U"\U0001F4C1"},             // four bytes
        {"\xff", U"\uFFFD"},                             // bad lead byte
        {"\xc0\xaf", U"\uFFFD\uFFFD"},                   // overlong: two replacements
        {"\xed\xa0\x80", U"\uFFFD\uFFFD\uFFFD"},         // surrogate
        {"\xe4\xb8", U"\uFFFD\uFFFD"},                   // truncated
        {"a\x80z", U"a\uFFFDz"},                         // stray continuation
        {"\xf4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
    };
    for (const Case& c : cases) EXPECT_EQ(decodeAll(c.in), c.want) << c.in;
}

TEST(Utf8, SanitizeAndValid) {
    // The last three bytes are U+FFFD itself, properly encoded. It is valid input, so validity
    // can't be judged by looking for that character in the decoded text.
    EXPECT_TRUE(vesk::utf8::valid("가나 \xef\xbf\xbd"));
    EXPECT_FALSE(vesk::utf8::valid("a\xff"));
    // One bad byte becomes the three bytes of U+FFFD, so the text grows from 3 bytes to 5: the
    // result may be longer than the input.
    EXPECT_EQ(vesk::utf8::sanitize("a\xffz"), "a\xef\xbf\xbdz");
}

TEST(ShareItems, WorksEachItemOnceBeforeItReturns) {
    struct Case {
        size_t items, perHelper;
        bool helpers;
    };
    // Too few items for a helper, just enough for one, many for all; none.
    const Case cases[] = {{0, 8, true}, {5, 8, true}, {9, 8, true}, {1000, 8, true}, {1000, 8, false}, {40, 0, true}};
    // The last case passes 0 as the share per helper, which has to be accepted too: its 40 items
    // are still worked once each.
    for (const Case& c : cases) {
        vesk::Helpers::get().enabled = c.helpers;
        // Many short calls, each with work of its own on the stack: a helper
        // that touched a call's work after it returned would touch a dead one.
        for (int round = 0; round < 50; ++round) {
            // make_unique starts the counters at zero. They are atomic so that an item worked
            // twice, on two threads at once, would still show as 2.
            auto worked = std::make_unique<std::atomic<int>[]>(c.items);
            std::vector<int> written(c.items, 0);
            vesk::ShareItems(c.items, c.perHelper, [&](size_t i) {
                worked[i].fetch_add(1);
                // Plain ints need no lock here because each item writes its own element. Reading
                // them below relies on ShareItems returning only after the helpers' writes are
                // finished and visible to the caller.
                written[i] = static_cast<int>(i) + 1;
            });
            for (size_t i = 0; i < c.items; ++i) {
                ASSERT_EQ(worked[i].load(), 1) << c.items << " items, item " << i;
                ASSERT_EQ(written[i], static_cast<int>(i) + 1);
            }
        }
    }
    vesk::Helpers::get().enabled = true;
}

// With the helpers and without them (as when they are set aside on a busy
// machine, or on one processor).
TEST(ShareItems, AFailureIsRaisedAfterTheOtherItemsAreWorked) {
    constexpr size_t items = 200;
    for (const bool helpers : {true, false}) {
        SCOPED_TRACE(helpers);
        vesk::Helpers::get().enabled = helpers;
        auto worked = std::make_unique<std::atomic<int>[]>(items);
        // Item 3 counts itself before it throws, so the loop below can expect exactly 1 for it as
        // well as for the items around it. Had the exception ended the work early, later items
        // would still stand at 0.
        EXPECT_THROW(vesk::ShareItems(items, 8,
                                      [&](size_t i) {
                                          worked[i].fetch_add(1);
                                          if (i == 3) throw std::runtime_error("item 3");
                                      }),
                     std::runtime_error);
        for (size_t i = 0; i < items; ++i) EXPECT_EQ(worked[i].load(), 1) << i;
    }
    vesk::Helpers::get().enabled = true;
}

// Follows the rule by which long waits put the helpers aside and time brings them back. With the
// first long wait at time T and `aside` as the unit, the next ones come at T+2, T+3 and T+4; those
// at T+3 and T+4 bring the count to 0.
TEST(Helpers, ArePutAsideWhileTheyHoldUpTheirCallers) {
    if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one processor: no helpers";
    auto clock = std::make_shared<vesk::TestClock>(vesk::Clock::time_point{});
    const vesk::ScopedClock scoped(clock);
    // Past any time of the real clock: a wait this busy test process saw
    // before has no say here.
    clock->advance(std::chrono::steady_clock::now().time_since_epoch() + 1h);
    vesk::Helpers& helpers = vesk::Helpers::get();
    const size_t all = helpers.count();
    ASSERT_GT(all, 0u);
    // Just over the limit: a wait of exactly heldUpLimit, as in the two calls below, doesn't count
    // as long.
    const auto long_ = vesk::Helpers::heldUpLimit + 1ms;
    const auto aside = vesk::Helpers::setAside;

    helpers.waited(vesk::Helpers::heldUpLimit);
    helpers.waited(vesk::Helpers::heldUpLimit);
    EXPECT_EQ(helpers.count(), all) << "waits within the limit";
    helpers.waited(long_);
    EXPECT_EQ(helpers.count(), all) << "one long wait is a hiccup";
    clock->advance(2 * aside);
    helpers.waited(long_);
    EXPECT_EQ(helpers.count(), all) << "nor is one long after the last";

    // Now the previous long wait lies exactly one setAside back, not two, and that gap is still
    // short enough for the two to count together.
    clock->advance(aside);
    helpers.waited(long_);
    EXPECT_EQ(helpers.count(), 0u) << "a second one soon after: a busy machine";
    std::atomic<int> worked{0};
    vesk::ShareItems(100, 1, [&](size_t) { worked.fetch_add(1); });
    EXPECT_EQ(worked.load(), 100) << "callers work alone meanwhile";
    // Checks the boundary from both sides: 1 ms before setAside is over the count is still 0, and
    // at the full span the helpers are back.
    clock->advance(aside - 1ms);
    EXPECT_EQ(helpers.count(), 0u);
    clock->advance(1ms);
    EXPECT_EQ(helpers.count(), all) << "offered work again";

    helpers.waited(long_);
    EXPECT_EQ(helpers.count(), 0u) << "still busy: aside again at the first long wait";
    clock->advance(aside);
    EXPECT_EQ(helpers.count(), all);
}

TEST(Error, EmptyMeansSuccessAndTextIsKept) {
    vesk::Error ok;
    EXPECT_FALSE(ok);
    vesk::Error bad = vesk::fail("broken");
    EXPECT_TRUE(bad);
    EXPECT_EQ(bad.text(), "broken");
    // Goes through ErrorString's implicit conversion, which makes a failure even though no fail()
    // is called.
    vesk::Error fromCause = vesk::ErrorString{"cause"};
    EXPECT_EQ(fromCause.text(), "cause");
    EXPECT_TRUE(bad.Is(vesk::ErrKind::Other));
    // A kind tells special results apart whatever their text says.
    const vesk::Error none = vesk::fail(vesk::ErrKind::NoRows, "broken");
    EXPECT_TRUE(none.Is(vesk::ErrKind::NoRows));
    EXPECT_FALSE(none.Is(vesk::ErrKind::EndOfFile));
    // Both texts are "broken", so the two differ by their kind alone: equality has to compare more
    // than the text.
    EXPECT_NE(none, bad);
}

TEST(TestClock, SleepersWakeOnlyWhenTimeReachesTheirDeadline) {
    auto clock = std::make_shared<vesk::TestClock>(vesk::localDateTime(2026, 1, 1));
    vesk::ScopedClock scoped(clock);
    std::atomic<bool> woke{false};
    std::jthread sleeper([&] {
        vesk::Clock::current().sleepFor(10s);
        woke = true;
    });
    // The sleeper takes its deadline from the clock's time on entering sleepFor. If the 9 s passed
    // first, the deadline would be at 19 s, and the join after 10 s in all would not return.
    ASSERT_TRUE(clock->waitForSleepers(1));
    clock->advance(9s);
    // Real time, to let a sleeper that was wrongly woken get as far as setting `woke`. Too short a
    // pause could miss such a fault but can't fail a correct clock.
    std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(woke);
    clock->advance(1s);
    sleeper.join();
    EXPECT_TRUE(woke);
    EXPECT_EQ(vesk::Clock::current().now(), vesk::localDateTime(2026, 1, 1, 0, 0, 10));
}

TEST(TestClock, TheMonotonicTimeMovesOnlyForward) {
    vesk::TestClock clock(vesk::localDateTime(2026, 3, 1, 9));
    const auto start = clock.monotonic();
    clock.advance(std::chrono::seconds(5));
    EXPECT_EQ(clock.monotonic() - start, std::chrono::seconds(5));
    clock.set(clock.now() - std::chrono::hours(1));
    EXPECT_EQ(clock.monotonic() - start, std::chrono::seconds(5)) << "setting the wall clock back";
    // The wall clock goes from 8:00:05 to 8:00:08, still behind its start at 9:00, yet the
    // monotonic time gains these 3 s: 5 + 3 = 8.
    clock.set(clock.now() + std::chrono::seconds(3));
    EXPECT_EQ(clock.monotonic() - start, std::chrono::seconds(8));
    vesk::RealClock real;
    const auto a = real.monotonic();
    // Two readings in a row may be equal, hence "not greater" and not "less".
    EXPECT_LE(a, real.monotonic());
}

TEST(TestClock, StopTokenEndsTheWait) {
    auto clock = std::make_shared<vesk::TestClock>(vesk::localDateTime(2026, 1, 1));
    std::stop_source stop;
    // Starts as true, so that the false expected below can only come from sleepFor. The time is
    // not moved in this test, so the stop is what ends the wait.
    bool result = true;
    std::jthread sleeper([&] { result = clock->sleepFor(1h, stop.get_token()); });
    ASSERT_TRUE(clock->waitForSleepers(1));
    stop.request_stop();
    sleeper.join();
    EXPECT_FALSE(result);
}

TEST(RealClock, StopTokenEndsTheWaitEarly) {
    vesk::RealClock clock;
    std::stop_source stop;
    auto started = std::chrono::steady_clock::now();
    std::jthread stopper([&] {
        std::this_thread::sleep_for(10ms);
        stop.request_stop();
    });
    EXPECT_FALSE(clock.sleepFor(60s, stop.get_token()));
    // The bound lies far above the 10 ms of the stopper, to allow for a loaded machine, and far
    // below the 60 s asked for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(LocalTime, RoundTripsAndCarriesOver) {
    // 2020 is a leap year, so 30 February is 1 March, and hour 25 carries on to 01:00 on 2 March.
    // tm_mon counts from 0, which makes March 2.
    std::tm tm = vesk::localTime(vesk::localDateTime(2020, 2, 30, 25, 0, 0));
    EXPECT_EQ(tm.tm_mon, 2);  // March
    EXPECT_EQ(tm.tm_mday, 2);
    EXPECT_EQ(tm.tm_hour, 1);
}

TEST(LocalTime, SecondsRefuseYearsOutsideTheCalendarRange) {
    struct Case {
        int year, month, day, second;
        bool held;
    };
    constexpr int most = std::numeric_limits<int>::max();
    constexpr int least = std::numeric_limits<int>::min();
    // A year can fall outside by itself (1969, 10000) or by carrying over: month 13 of 9999 is
    // January 10000. The smallest int as a month must be refused before 1 is subtracted from it.
    const Case cases[] = {
        {1970, 1, 2, 0, true},   {9999, 12, 31, 0, true},   {2020, 13, 1, 0, true},  // rolls into 2021
        {1, 1, 1, 0, false},     {1601, 1, 1, 0, false},    {1677, 1, 1, 0, false},
        {1969, 12, 31, 0, false}, {10000, 1, 1, 0, false},  {32767, 1, 1, 0, false},
        {9999, 13, 1, 0, false},  {least, 1, 1, 0, false},  {2020, least, 1, 0, false},
        {2020, 1, most, most, false},
    };
    for (const Case& c : cases) {
        const std::optional<std::time_t> secs = vesk::localSeconds(c.year, c.month, c.day, 0, 0, c.second);
        EXPECT_EQ(secs.has_value(), c.held) << c.year << "/" << c.month;
    }
    EXPECT_EQ(vesk::localSeconds(2020, 13, 1), std::chrono::system_clock::to_time_t(vesk::localDateTime(2021, 1, 1)));
    // The clock's nanoseconds end in 2262: later years have no time point.
    EXPECT_TRUE(vesk::timePointOf(*vesk::localSeconds(2261, 1, 1)).has_value());
    // localSeconds accepts 2263 and 9999, so the optional holds a value to dereference. It is the
    // narrower range of the nanoseconds that refuses them.
    EXPECT_FALSE(vesk::timePointOf(*vesk::localSeconds(2263, 1, 1)).has_value());
    EXPECT_FALSE(vesk::timePointOf(*vesk::localSeconds(9999, 1, 1)).has_value());
}

}  // namespace
