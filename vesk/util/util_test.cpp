#include <gtest/gtest.h>

#include <thread>

#include "testing/tempdir.h"
#include "vesk/base/clock.h"
#include "vesk/util/daily.h"
#include "vesk/util/datetime.h"
#include "vesk/util/path.h"
#include "vesk/util/queue.h"
#include "vesk/util/strutils.h"

namespace {

using namespace std::chrono_literals;

TEST(Path, TakesPathsApart) {
    struct Case {
        std::string in, parent, name, nameOnly, ext;
    };
    const Case cases[] = {
        {"/a/b/c.txt", "/a/b", "c.txt", "c", "txt"},
        {"/a/b.d/c", "/a/b.d", "c", "c", ""},
        {"/a/b/", "/a", "b", "b", ""},
        {"report.pdf", "/", "report.pdf", "report", "pdf"},
        {"/a/.profile", "/a", ".profile", "", "profile"},
        {"/a/x.tar.gz", "/a", "x.tar.gz", "x.tar", "gz"},
        {"", "/", "", "", ""},
        {"/", "/", "", "", ""},  // the trailing slash goes, leaving nothing
    };
    for (const Case& c : cases) {
        vesk::Path p = vesk::NewPath(c.in);
        EXPECT_EQ(p.ParentPath(), c.parent) << c.in;
        EXPECT_EQ(p.FileName(), c.name) << c.in;
        EXPECT_EQ(p.FileNameOnly(), c.nameOnly) << c.in;
        EXPECT_EQ(p.Ext(), c.ext) << c.in;
    }
}

TEST(Path, IsDirFollowsTheDisk) {
    vtest::TempDir dir;
    std::filesystem::create_directory(dir / "b");
    vtest::writeFile(dir / "f.txt", "x");
    EXPECT_TRUE(vesk::NewPath(dir.str() + "/b/").IsDir());
    EXPECT_FALSE(vesk::NewPath(dir.str() + "/f.txt").IsDir());
    EXPECT_FALSE(vesk::NewPath(dir.str() + "/missing").IsDir());
}

TEST(Queue, KeepsFirstInOrder) {
    auto q = vesk::NewQueue<int>();
    EXPECT_TRUE(q.IsEmpty());
    q.Push(1);
    q.Push(2);
    EXPECT_EQ(q.Len(), 2u);
    EXPECT_EQ(q.Pop(), 1);
    EXPECT_EQ(q.Pop(), 2);
    EXPECT_TRUE(q.IsEmpty());
}

TEST(OneOf, MatchesExactly) {
    EXPECT_FALSE(vesk::strutils::OneOf("a", {}));
    EXPECT_TRUE(vesk::strutils::OneOf("b", {"a", "b"}));
    EXPECT_FALSE(vesk::strutils::OneOf("B", {"a", "b"}));
}

TEST(GetTime, ReadsDatesAndTimes) {
    auto r = vesk::datetime::GetTime("2020/01/02");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value, vesk::localDateTime(2020, 1, 2));
    r = vesk::datetime::GetTime("2020/1/2 3:4:5");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value, vesk::localDateTime(2020, 1, 2, 3, 4, 5));
    r = vesk::datetime::GetTime("2020/01/02 10:00:00 extra");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value, vesk::localDateTime(2020, 1, 2));
    r = vesk::datetime::GetTime("2020/13/01");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value, vesk::localDateTime(2021, 1, 1));
}

TEST(GetTime, ReportsEachBadField) {
    struct Case {
        std::string in, err;
    };
    const Case cases[] = {
        {"2020-01-02", "Time text must be 'YYYY/MM/DD hh:mm:ss"},
        {"2020/01/02 10:00", "Time text must be 'YYYY/MM/DD hh:mm:ss'"},
        {"y/01/02", "Time text's year is invalid format"},
        {"2020/m/02", "Time text' month is invalid format"},
        {"2020/01/", "Time text's day is invalid format"},
        {"2020/01/02 h:00:00", "Time text's hour is invalid format"},
        {"2020/01/02 10:m:00", "Time text's minute is invalid format"},
        {"2020/01/02 10:00:5s", "Time text's second is invalid format"},
    };
    for (const Case& c : cases) {
        auto r = vesk::datetime::GetTime(c.in);
        EXPECT_FALSE(r.ok()) << c.in;
        EXPECT_EQ(r.err.text(), c.err) << c.in;
    }
}

TEST(Daily, RunsOnceInTheTargetMinute) {
    auto clock = std::make_shared<vesk::TestClock>(vesk::localDateTime(2026, 3, 10, 2, 59, 50));
    vesk::ScopedClock scoped(clock);
    std::atomic<int> runs{0};
    std::vector<vesk::Clock::time_point> at;
    std::mutex atMutex;
    std::jthread task([&](std::stop_token stop) {
        vesk::Daily(
            3, 0,
            [&] {
                std::lock_guard lock(atMutex);
                at.push_back(vesk::Clock::current().now());
                ++runs;
            },
            stop);
    });
    // Step one round at a time through a day and a few minutes.
    for (long round = 1; round <= 24 * 180 + 6; ++round) {
        ASSERT_TRUE(clock->waitForSleepCalls(round));
        clock->advance(20s);
    }
    ASSERT_TRUE(clock->waitForSleepCalls(24 * 180 + 7));
    task.request_stop();
    task.join();
    ASSERT_EQ(runs.load(), 2);  // today at 03:00 and the next day at 03:00
    EXPECT_GE(at[0], vesk::localDateTime(2026, 3, 10, 3, 0, 0));
    EXPECT_LT(at[0], vesk::localDateTime(2026, 3, 10, 3, 0, 20));
    EXPECT_GE(at[1], vesk::localDateTime(2026, 3, 11, 3, 0, 0));
}

}  // namespace
