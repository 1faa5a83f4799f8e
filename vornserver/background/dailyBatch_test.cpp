/*
 * Checks the time parser, the customer rule, the job order and the schedule with recording jobs in
 * place of the real ones. The fixture sets the shared configuration to a known default and hands
 * out a job table whose entries write into one recorder and two loop counters. Tests of the order
 * call batchProcedure directly; tests of the schedule put dailyBatch on a thread inside batchTask,
 * with a test clock that moves only when told. These wait for the task's sleep calls before they
 * look or advance, since a sleep shows that the check before it is over.
 */
#include "vornserver/background/dailyBatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/outputTap.h"
#include "testing/server.h"
#include "vesk/base/clock.h"
#include "vesk/base/failure.h"
#include "vornserver/background/fileSearch.h"
#include "vornserver/core/common.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using names = std::vector<std::string>;

// A search index that is there and indexes nothing itself.
struct presentIndex final : fileSearch {
    // batchProcedure only asks whether common.search is set and never calls it, so an empty body
    // will do.
    void fileIndexing(const std::string&) override {}
};

// What the stand-in jobs were called with, in call order, and when.
struct recorder {
    // Guards the lists below: under a batchTask the jobs write on the task's thread while the test
    // reads on its own.
    std::mutex mutex;
    names calls;
    // Runs parallel to `calls`: at[i] is the time of calls[i], so both are appended under one
    // lock.
    std::vector<vesk::Clock::time_point> at;
    std::vector<std::string> indexedRoots;
    std::vector<std::vector<std::string>> indexedExts;

    void note(const std::string& name) {
        std::lock_guard lock(mutex);
        calls.push_back(name);
        // Under a batchTask this is the test clock, so the recorded times can be compared exactly.
        at.push_back(vesk::Clock::current().now());
    }
    // Hands out a copy, so the caller can compare it without holding the lock.
    names taken() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

// A stand-in loop: counts its start, then waits for its stop.
struct loopStandIn {
    std::atomic<int> started{0};
    std::atomic<int> stopped{0};

    void operator()(std::stop_token stop) {
        ++started;
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        // The predicate is false for good, so only a stop request ends the wait; nobody needs to
        // notify `cv`, and a local mutex is enough.
        cv.wait(lock, stop, [] { return false; });
        ++stopped;
    }
    // Waits (real time, a few milliseconds a look) for the loop's start.
    bool waitStarted() const {
        // Gives up after 2000 looks of 5 ms, about ten seconds, so a loop that never starts fails
        // the test instead of hanging it.
        for (int i = 0; i < 2000 && started == 0; ++i) std::this_thread::sleep_for(5ms);
        return started > 0;
    }
};

class DailyBatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        (void)vtest::serverEnv();
        // `common` is shared by the whole process, so each test saves it here and puts it back in
        // TearDown.
        saved_ = common.VornServerInfo;
        savedSearch_ = common.search;
        auto& server = common.VornServerInfo.ServerInfo;
        server.BatchRunningTime = "22:00";
        server.CompanyName = "";
        // On by default, so that the plain mode includes step 3 and has six jobs to record.
        server.ManualLockMode = true;
        server.WardlynMode = server.KelmApplianceMode = server.KelmWendalMode = false;
        server.ServicePath = "/storage/teskora/T1";
        common.VornServerInfo.Imaging.Enable = false;
        common.VornServerInfo.KelmWendal.NativeWORM = false;
        common.VornServerInfo.IndexingInfo.Enable = true;
        common.VornServerInfo.IndexingInfo.Exts = "docx,pdf";
        common.search = std::make_shared<presentIndex>();
    }
    void TearDown() override {
        common.VornServerInfo = saved_;
        common.search = savedSearch_;
    }

    // Every job records its own name; the loops are the stand-ins below.
    batchJobs standIns() {
        batchJobs jobs;
        // Makes a job that records a short label, not the name batchProcedure logs. It keeps the
        // pointer, which is fine for the string literals passed below.
        auto job = [this](const char* name) { return [this, name] { rec.note(name); }; };
        jobs.cleansingGarbageInstantAccess = job("instantAccess");
        jobs.archiveDataLog = job("archive");
        jobs.arrangeRevision = job("revision");
        jobs.cleansingOrphanLocks = job("orphanLocks");
        jobs.cleansingTrashInfo = job("trash");
        jobs.cleansingImagingIPaths = job("sweep");
        jobs.kelmApplianceLoggingFlush = job("flush");
        jobs.indexing = [this](const std::string& root, const std::vector<std::string>& exts) {
            rec.note("indexing");
            // Taken only after `note` has released the same mutex; std::mutex is not recursive, so
            // locking before that call would deadlock.
            std::lock_guard lock(rec.mutex);
            rec.indexedRoots.push_back(root);
            rec.indexedExts.push_back(exts);
        };
        // Wrapped in a lambda because a loopStandIn holds atomics and cannot be copied into a
        // std::function; this way the counts also stay in the fixture.
        jobs.removeExpiredImages = [this](std::stop_token stop) { expiry(stop); };
        jobs.wendalWormAutoRemoveBatch = [this](std::stop_token stop) { worm(stop); };
        return jobs;
    }

    // The jobs reach these three through `this`, so each task must have ended before the fixture
    // goes.
    recorder rec;
    loopStandIn expiry;
    loopStandIn worm;

private:
    config::vornServer saved_;
    std::shared_ptr<fileSearch> savedSearch_;
};

// The batch task on a clock of its own, stopped and joined at the end.
class batchTask {
public:
    // The clock is in place before the thread starts, so dailyBatch never sees the real time.
    // `jobs` is kept by reference and must outlive the task.
    batchTask(const batchJobs& jobs, vesk::Clock::time_point start)
        : clock(std::make_shared<vesk::TestClock>(start)), scoped_(clock) {
        task_ = std::jthread([&jobs, this](std::stop_token stop) {
            dailyBatch(jobs, stop);
            // Set only after dailyBatch has also waited for the loops it started, so it stays
            // false while one of them runs.
            returned = true;
        });
    }
    ~batchTask() { stop(); }
    void stop() {
        // After a join the thread is no longer joinable, so a test may call stop() itself and the
        // destructor's call then does nothing.
        if (task_.joinable()) {
            task_.request_stop();
            task_.join();
        }
    }
    // Whether the task returned without being asked to (real time, a few seconds).
    bool returnsAlone() {
        // At most 1000 looks of 5 ms, about five seconds; a task that is still scheduled gives
        // false.
        for (int i = 0; i < 1000 && !returned; ++i) std::this_thread::sleep_for(5ms);
        return returned;
    }

    std::shared_ptr<vesk::TestClock> clock;
    std::atomic<bool> returned{false};

private:
    vesk::ScopedClock scoped_;
    // Declared last, so the thread starts after the members it uses exist and would be destroyed
    // before them.
    std::jthread task_;
};

TEST(BatchTime, TwoPartsOfSignedBytes) {
    // The rows sit on both sides of each limit: 127 and -128 pass, 128 and -129 do not. The twenty
    // nines do not even fit 64 bits, so the number parser refuses them before the byte range
    // matters.
    const struct {
        const char* text;
        bool valid;
        int hour, minute;
    } cases[] = {
        {"22:00", true, 22, 0},   {"+7:05", true, 7, 5},     {"7:5", true, 7, 5},
        {"24:00", true, 24, 0},   {"-1:00", true, -1, 0},    {"127:-128", true, 127, -128},
        {"07:05:00", false, 0, 0}, {"0705", false, 0, 0},    {"128:00", false, 0, 0},
        {" 7:05", false, 0, 0},   {"7:05 ", false, 0, 0},    {"7:", false, 0, 0},
        {":05", false, 0, 0},     {"+-7:05", false, 0, 0},   {"0x7:05", false, 0, 0},
        {"-129:00", false, 0, 0}, {"99999999999999999999:0", false, 0, 0},
    };
    for (const auto& c : cases) {
        std::optional<batchTime> t = parseBatchRunningTime(c.text);
        ASSERT_EQ(t.has_value(), c.valid) << c.text;
        // A refused text has no hour or minute to compare.
        if (!t) continue;
        EXPECT_EQ(t->hour, c.hour) << c.text;
        EXPECT_EQ(t->minute, c.minute) << c.text;
    }
}

TEST(BatchTime, OnlyTheExactCustomerNameIsBatchless) {
    EXPECT_TRUE(batchlessCustomer("Kestrel Brokerages & Trust"));
    EXPECT_FALSE(batchlessCustomer("kestrel brokerages & trust"));
    EXPECT_FALSE(batchlessCustomer("Kestrel Brokerages & Trust "));
    EXPECT_FALSE(batchlessCustomer(""));
}

// A time that cannot be read: the critical text, no run, no WORM loop, and
// the task ends by itself.
TEST_F(DailyBatchTest, UnreadableTimeSchedulesNothing) {
    auto& server = common.VornServerInfo.ServerInfo;
    // The edition mode with native WORM is on, so only the unreadable time can keep the WORM loop
    // from starting.
    server.KelmWendalMode = true;
    common.VornServerInfo.KelmWendal.NativeWORM = true;
    const batchJobs jobs = standIns();
    for (const char* text : {"07:05:00", "0705", "128:00", " 7:05"}) {
        server.BatchRunningTime = text;
        vtest::OutputTap tap;
        // The clock stands inside 07:05, so a loose reading of "0705" or " 7:05" would run the
        // jobs at the first check and show up in `rec`.
        batchTask task(jobs, vesk::localDateTime(2026, 3, 10, 7, 5, 10));
        EXPECT_TRUE(task.returnsAlone()) << text;
        EXPECT_NE(tap.text().find(batchTimeInvalidText), std::string::npos) << text;
    }
    EXPECT_TRUE(rec.taken().empty());
    EXPECT_EQ(worm.started.load(), 0);
}

// Read times run at their minute: a task started inside it runs at its first
// check, before it ever waits.
TEST_F(DailyBatchTest, ReadTimesRunInTheirMinute) {
    const struct {
        const char* text;
        int hour, minute, second;
    } cases[] = {{"22:00", 22, 0, 30}, {"+7:05", 7, 5, 0}, {"7:5", 7, 5, 59}};
    const batchJobs jobs = standIns();
    for (const auto& c : cases) {
        common.VornServerInfo.ServerInfo.BatchRunningTime = c.text;
        // The recorder is not cleared between rows, so each row is judged by how far the count
        // grew.
        const size_t before = rec.taken().size();
        batchTask task(jobs, vesk::localDateTime(2026, 3, 10, c.hour, c.minute, c.second));
        // The first sleep follows the first check, so the jobs have finished by then and can be
        // counted without a race.
        ASSERT_TRUE(task.clock->waitForSleepCalls(1)) << c.text;
        EXPECT_EQ(rec.taken().size(), before + 6) << c.text;  // the default mode's six jobs
        EXPECT_FALSE(task.returned) << c.text;
    }
}

// Once in the configured minute and again a day later, never twice a day.
TEST_F(DailyBatchTest, RunsOnceADayFromTheFirstCheckInItsMinute) {
    const batchJobs jobs = standIns();
    batchTask task(jobs, vesk::localDateTime(2026, 3, 10, 21, 59, 50));
    long round = 0;
    auto step = [&](vesk::Clock::duration d) {
        // Waits until the task sleeps for the next time before moving the clock; advancing earlier
        // could let it miss a check. `round` counts the sleeps over the whole test.
        ASSERT_TRUE(task.clock->waitForSleepCalls(++round));
        task.clock->advance(d);
    };
    for (int i = 0; i < 4; ++i) step(20s);  // 22:00:10, :30, :50, 22:01:10
    // The hourly steps land at one minute and ten seconds past the hour, so none of them falls in
    // minute 00 and no run can start here.
    for (int i = 0; i < 23; ++i) step(1h);  // the next day 21:01:10
    // These 183 steps cover 61 minutes, from 21:01:10 to 22:02:10, and the 177th reaches 22:00:10.
    for (int i = 0; i < 3 * 60 + 3; ++i) step(20s);  // through 22:00:10 the next day and beyond
    // One more sleep shows that the check after the last advance is done before the task is
    // stopped.
    ASSERT_TRUE(task.clock->waitForSleepCalls(++round));
    task.stop();
    std::lock_guard lock(rec.mutex);
    std::vector<vesk::Clock::time_point> runs;
    for (size_t i = 0; i < rec.calls.size(); ++i) {
        // This job runs first in every mode, so its entries mark one time per night.
        if (rec.calls[i] == "instantAccess") runs.push_back(rec.at[i]);
    }
    // The checks at 22:00:30 and 22:00:50 fall in the same minute and must not add a run.
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0], vesk::localDateTime(2026, 3, 10, 22, 0, 10));
    EXPECT_EQ(runs[1], vesk::localDateTime(2026, 3, 11, 22, 0, 10));
}

// 24:00 is accepted, and the clock never shows it.
TEST_F(DailyBatchTest, ATimeTheClockNeverShowsNeverRuns) {
    common.VornServerInfo.ServerInfo.BatchRunningTime = "24:00";
    const batchJobs jobs = standIns();
    vtest::OutputTap tap;
    batchTask task(jobs, vesk::localDateTime(2026, 3, 10, 23, 59, 50));
    // 288 steps of ten minutes take the clock through 48 hours.
    for (long round = 1; round <= 2 * 24 * 6; ++round) {
        ASSERT_TRUE(task.clock->waitForSleepCalls(round));
        task.clock->advance(10min);
    }
    EXPECT_TRUE(rec.taken().empty());
    EXPECT_FALSE(task.returned);
    // Without the critical text the time was accepted, which tells this case from a refused one
    // that runs nothing either.
    EXPECT_EQ(tap.text().find(batchTimeInvalidText), std::string::npos);
}

// The customer rule: nothing scheduled and no WORM loop, only for the exact name.
TEST_F(DailyBatchTest, TheCustomerRuleStartsNothing) {
    auto& server = common.VornServerInfo.ServerInfo;
    server.KelmWendalMode = true;
    common.VornServerInfo.KelmWendal.NativeWORM = true;
    // Indexing would run in the edition mode too, so it is switched off to leave one job to count.
    common.VornServerInfo.IndexingInfo.Enable = false;
    const batchJobs jobs = standIns();
    {
        server.CompanyName = "Kestrel Brokerages & Trust";
        // The clock starts in the configured minute, so a batch that was scheduled would run at
        // once.
        batchTask task(jobs, vesk::localDateTime(2026, 3, 10, 22, 0, 0));
        EXPECT_TRUE(task.returnsAlone());
        EXPECT_EQ(worm.started.load(), 0);
        EXPECT_TRUE(rec.taken().empty());
    }
    for (const char* other : {"kestrel brokerages & trust", "Kestrel Brokerages & Trust "}) {
        server.CompanyName = other;
        const int wormsBefore = worm.started;
        const size_t runsBefore = rec.taken().size();
        batchTask task(jobs, vesk::localDateTime(2026, 3, 10, 22, 0, 0));
        ASSERT_TRUE(task.clock->waitForSleepCalls(1)) << other;
        EXPECT_EQ(rec.taken().size(), runsBefore + 1) << other;  // the edition mode's one job
        task.stop();
        // stop() returns only after dailyBatch has joined its loops, so both counters are final
        // and no waiting is needed.
        EXPECT_EQ(worm.started.load(), wormsBefore + 1) << other;
        EXPECT_EQ(worm.stopped.load(), worm.started.load()) << other;
    }
}

// The jobs of one night in each mode, in their order.
TEST_F(DailyBatchTest, EachModeRunsItsJobsInOrder) {
    const struct {
        const char* mode;
        // One column for each switch batchProcedure reads; `index` says whether common.search is
        // set. Indexing has no mode check of its own, so the two edition rows turn it off to show
        // what the mode itself allows.
        bool manualLock, wardlyn, appliance, imaging, edition, indexing, index;
        names expected;
    } cases[] = {
        {"default", true, false, false, false, false, true, true,
         {"instantAccess", "archive", "revision", "orphanLocks", "trash", "indexing"}},
        {"no manual lock", false, false, false, false, false, true, true,
         {"instantAccess", "archive", "trash", "indexing"}},
        {"wardlyn", true, true, false, false, false, true, true,
         {"instantAccess", "archive", "revision", "orphanLocks", "indexing"}},
        {"appliance with imaging", true, false, true, true, false, true, true,
         {"instantAccess", "sweep", "flush", "indexing"}},
        {"appliance without imaging", true, false, true, false, false, true, true, {"instantAccess", "indexing"}},
        {"edition", true, false, false, false, true, false, true, {"instantAccess"}},
        {"edition on an appliance with imaging", true, false, true, true, true, false, true, {"instantAccess"}},
        {"indexing off", true, false, false, false, false, false, true,
         {"instantAccess", "archive", "revision", "orphanLocks", "trash"}},
        {"no search index", true, false, false, false, false, true, false,
         {"instantAccess", "archive", "revision", "orphanLocks", "trash"}},
    };
    const batchJobs jobs = standIns();
    for (const auto& c : cases) {
        auto& server = common.VornServerInfo.ServerInfo;
        server.ManualLockMode = c.manualLock;
        server.WardlynMode = c.wardlyn;
        server.KelmApplianceMode = c.appliance;
        server.KelmWendalMode = c.edition;
        common.VornServerInfo.Imaging.Enable = c.imaging;
        common.VornServerInfo.IndexingInfo.Enable = c.indexing;
        common.search = c.index ? std::make_shared<presentIndex>() : nullptr;
        // No lock is needed, as batchProcedure runs the jobs on this very thread.
        rec.calls.clear();
        batchProcedure(jobs);
        EXPECT_EQ(rec.taken(), c.expected) << c.mode;
    }
}

// The indexing job gets the storage root and every piece of `exts`, empty ones too.
TEST_F(DailyBatchTest, IndexingGetsTheRootAndTheSplitExtensions) {
    const batchJobs jobs = standIns();
    for (const char* exts : {"pdf,,txt", ""}) {
        common.VornServerInfo.IndexingInfo.Exts = exts;
        batchProcedure(jobs);
    }
    // An assertion, because the lines below index into the lists and would read past the end if a
    // run were lost.
    ASSERT_EQ(rec.indexedExts.size(), 2u);
    EXPECT_EQ(rec.indexedRoots[0], "/storage/teskora/T1");
    // Two commas in a row leave an empty piece between them, which is passed on and not dropped.
    EXPECT_EQ(rec.indexedExts[0], (std::vector<std::string>{"pdf", "", "txt"}));
    EXPECT_EQ(rec.indexedExts[1], (std::vector<std::string>{""}));
}

// A job that raises is logged with its name; the next ones still run, in
// this night and the next.
TEST_F(DailyBatchTest, ARaisingJobCostsOnlyItself) {
    batchJobs jobs = standIns();
    // The two jobs throw different types, and both must arrive at the std::exception handler in
    // runJob with their own text.
    jobs.archiveDataLog = [] { throw vesk::Failure(vesk::fail("the archive broke")); };
    jobs.cleansingTrashInfo = [] { throw std::runtime_error("the trash broke"); };
    vtest::OutputTap tap;
    batchProcedure(jobs);
    batchProcedure(jobs);
    // The default six without the two that throw. Two runs therefore record eight names, the
    // second four showing that a failure does not carry over to the next night.
    const names night{"instantAccess", "revision", "orphanLocks", "indexing"};
    names both = night;
    both.insert(both.end(), night.begin(), night.end());
    EXPECT_EQ(rec.taken(), both);
    const std::string out = tap.text();
    EXPECT_NE(out.find("The nightly job archiveDataLog has been failed. the archive broke"), std::string::npos);
    EXPECT_NE(out.find("The nightly job cleansingTrashInfo has been failed. the trash broke"), std::string::npos);
}

// The image expiry starts before the time is read: it runs on an appliance
// with imaging even when the batch is not scheduled, until it is stopped.
TEST_F(DailyBatchTest, TheExpiryLoopRunsEvenWithAnUnreadableTime) {
    auto& server = common.VornServerInfo.ServerInfo;
    server.KelmApplianceMode = true;
    common.VornServerInfo.Imaging.Enable = true;
    server.BatchRunningTime = "0705";
    const batchJobs jobs = standIns();
    {
        vtest::OutputTap tap;
        batchTask task(jobs, vesk::localDateTime(2026, 3, 10, 7, 5, 0));
        ASSERT_TRUE(expiry.waitStarted());
        EXPECT_TRUE(tap.waitFor(batchTimeInvalidText));
        // By now dailyBatch has logged the text and has nothing left to do but wait for the expiry
        // loop.
        EXPECT_FALSE(task.returned);  // it waits for its loop
        task.stop();
        EXPECT_TRUE(task.returned);
    }
    EXPECT_EQ(expiry.stopped.load(), 1);
    EXPECT_EQ(worm.started.load(), 0);
    EXPECT_TRUE(rec.taken().empty());

    // Without imaging, or outside the appliance, there is no expiry loop.
    server.BatchRunningTime = "22:00";
    // Each pass switches on just one of the two conditions: first the appliance without imaging,
    // then imaging without the appliance.
    for (bool appliance : {true, false}) {
        server.KelmApplianceMode = appliance;
        common.VornServerInfo.Imaging.Enable = !appliance;
        batchTask task(jobs, vesk::localDateTime(2026, 3, 10, 12, 0, 0));
        // The sleep proves that dailyBatch is past the point where it would start the loop; the
        // task's destructor then joins, so the count below is final.
        ASSERT_TRUE(task.clock->waitForSleepCalls(1));
    }
    // Still the one start from the block above.
    EXPECT_EQ(expiry.started.load(), 1);
}

// The WORM loop needs the edition mode and native WORM both.
TEST_F(DailyBatchTest, TheWormLoopNeedsTheEditionModeWithNativeWorm) {
    auto& server = common.VornServerInfo.ServerInfo;
    const batchJobs jobs = standIns();
    const struct {
        bool edition, native;
        int started;
    } cases[] = {{true, false, 0}, {false, true, 0}, {true, true, 1}};
    for (const auto& c : cases) {
        server.KelmWendalMode = c.edition;
        common.VornServerInfo.KelmWendal.NativeWORM = c.native;
        const int before = worm.started;
        // Noon is far from the configured 22:00, so only the loop can act here.
        batchTask task(jobs, vesk::localDateTime(2026, 3, 10, 12, 0, 0));
        ASSERT_TRUE(task.clock->waitForSleepCalls(1));
        if (c.started) {
            // Waited for only where a start is expected; in the other rows the join in stop()
            // already makes a count of zero final.
            ASSERT_TRUE(worm.waitStarted());
        }
        task.stop();
        EXPECT_EQ(worm.started - before, c.started);
    }
}

}  // namespace
}  // namespace vorn
