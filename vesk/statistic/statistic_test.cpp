/*
 * Checks the counters through their public calls and reads each result back with Get. Each test
 * makes its own Statistic, so no counts carry over. Time comes from a test clock where the
 * checkpoint matters, and the last test updates shared counters from eight threads to show that no
 * change is lost.
 */
#include "vesk/statistic/statistic.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace vesk::statistic;

TEST(Statistic, AddValueCountsSumsAndKeepsTheFirstCheckpoint) {
    auto clock = std::make_shared<vesk::TestClock>(vesk::localDateTime(2022, 3, 4, 5, 6, 7));
    // AddValue takes its time from the current clock, so the test clock must be in place before
    // the first value.
    vesk::ScopedClock scoped(clock);
    auto stat = NewStatistic();
    stat->AddAttribute("bytes", 60);
    const auto first = clock->now();
    EXPECT_FALSE(stat->AddValue("bytes", 5));
    clock->advance(std::chrono::seconds(30));
    EXPECT_FALSE(stat->AddValue("bytes", 7));
    auto s = stat->Get("bytes");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->count, 2);
    EXPECT_EQ(s->valueSum, 12);
    // The second value, 30 seconds later, adds to count and sum but makes no checkpoint of its
    // own.
    ASSERT_EQ(s->checkpoints.size(), 1u);
    EXPECT_EQ(s->checkpoints[0].valueSum, 5);
    EXPECT_EQ(s->checkpoints[0].time, first);
}

TEST(Statistic, UnknownNamesAreRefusedAndNotCreated) {
    auto stat = NewStatistic();
    // All five calls run while the list is built, before the first check.
    for (vesk::Error err : {stat->IncreaseCount("nope"), stat->DecreaseCount("nope"), stat->AddValue("nope", 1),
                            stat->AddString("nope", "x"), stat->RemoveString("nope", "x")}) {
        EXPECT_EQ(err.text(), "Can't find the attribute");
    }
    // The refused calls above must not have registered the name.
    EXPECT_FALSE(stat->Get("nope"));
}

TEST(Statistic, CountsGoBelowZeroAndStringsFormASet) {
    auto stat = NewStatistic();
    stat->AddSimpleAttribute("users");
    EXPECT_FALSE(stat->DecreaseCount("users"));
    // A decrease on a fresh counter gives -1; it does not stop at zero.
    EXPECT_EQ(stat->Get("users")->count, -1);
    EXPECT_FALSE(stat->AddString("users", "kim"));
    EXPECT_FALSE(stat->AddString("users", "kim"));
    EXPECT_EQ(stat->Get("users")->strings.size(), 1u);
    EXPECT_FALSE(stat->RemoveString("users", "kim"));
    EXPECT_TRUE(stat->Get("users")->strings.empty());
    // "lee" was never added, yet removing it succeeds: only an unknown counter is an error.
    EXPECT_FALSE(stat->RemoveString("users", "lee"));
}

TEST(Statistic, MinimumCheckpointIntervalAndReRegistration) {
    auto stat = NewStatistic();
    EXPECT_EQ(stat->MinCheckpointInterval(), 100000);
    stat->AddAttribute("a", 60);
    EXPECT_EQ(stat->MinCheckpointInterval(), 60);
    // Neither 0 nor the larger 90 may move the minimum from 60, nor may a simple attribute.
    stat->AddAttribute("b", 0);
    stat->AddAttribute("c", 90);
    stat->AddSimpleAttribute("d");
    EXPECT_EQ(stat->MinCheckpointInterval(), 60);

    stat->AddValue("a", 3);
    stat->AddString("a", "x");
    // Registering "a" again must drop the value and the text just added and take the new interval.
    stat->AddAttribute("a", 120);
    auto s = stat->Get("a");
    EXPECT_EQ(s->count, 0);
    EXPECT_EQ(s->valueSum, 0);
    EXPECT_TRUE(s->strings.empty());
    EXPECT_TRUE(s->checkpoints.empty());
    EXPECT_EQ(s->checkpointInterval, 120);
}

TEST(Statistic, CountersStayExactUnderConcurrentUpdates) {
    auto stat = NewStatistic();
    stat->AddAttribute("bytes", 60);
    stat->AddSimpleAttribute("hits");
    stat->AddSimpleAttribute("names");
    std::vector<std::thread> tasks;
    for (int t = 0; t < 8; ++t) {
        // `t` is captured by value because the loop goes on changing it; `stat` can be a
        // reference, as the threads are joined before it goes.
        tasks.emplace_back([&, t] {
            for (int i = 0; i < 1000; ++i) {
                stat->AddValue("bytes", 2);
                stat->IncreaseCount("hits");
                if (i % 2 == 0) stat->DecreaseCount("hits");
                // t * 1000 + i is different for each thread and round, so no two threads touch the
                // same text.
                stat->AddString("names", std::to_string(t * 1000 + i));
                if (i % 2 == 0) stat->RemoveString("names", std::to_string(t * 1000 + i));
            }
        });
    }
    for (auto& t : tasks) t.join();
    // 8 threads with 1000 rounds give 8000 values of 2, so 16000; whole numbers this small add up
    // exactly in a double.
    EXPECT_EQ(stat->Get("bytes")->count, 8000);
    EXPECT_EQ(stat->Get("bytes")->valueSum, 16000);
    // The test for an empty queue and the push happen under one lock, so racing first values still
    // leave one checkpoint.
    EXPECT_EQ(stat->Get("bytes")->checkpoints.size(), 1u);
    // 8000 increases less 4000 decreases, from the even rounds. Those rounds also remove their
    // text, leaving 500 for each thread.
    EXPECT_EQ(stat->Get("hits")->count, 4000);
    EXPECT_EQ(stat->Get("names")->strings.size(), 4000u);
}

}  // namespace
