#include "vornserver/background/foldersize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <thread>
#include <vector>

#include "testing/fakebin.h"
#include "testing/outputTap.h"
#include "testing/server.h"
#include "testing/tempdir.h"
#include "vornserver/core/common.h"
#include "vornserver/core/util.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The test clock, except that pauses shorter than a second (the one after a
// finished measurement) pass at once: only the guard's checks and the pause
// before a folder is queued again wait for the test to move time. Every pause
// asked is recorded.
class GuardClock final : public vesk::Clock {
public:
    time_point now() override { return inner.now(); }
    bool sleepFor(duration d, std::stop_token stop = {}) override {
        {
            std::lock_guard lock(mutex_);
            asked_.push_back(d);
        }
        if (d < 1s) return true;
        return inner.sleepFor(d, stop);
    }
    std::vector<duration> shortPauses() {
        std::lock_guard lock(mutex_);
        std::vector<duration> shortOnes;
        for (duration d : asked_) {
            if (d < 1s) shortOnes.push_back(d);
        }
        return shortOnes;
    }
    // Waits (real time) until a pause of `d` has been asked `n` times and a
    // task waits on the clock.
    bool waitForPauses(duration d, size_t n) {
        for (int i = 0; i < 4000; ++i) {
            {
                std::lock_guard lock(mutex_);
                if (size_t(std::count(asked_.begin(), asked_.end(), d)) >= n) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return inner.waitForSleepers(1);
    }

    vesk::TestClock inner{vesk::localDateTime(2026, 3, 2, 9)};

private:
    std::mutex mutex_;
    std::vector<duration> asked_;
};

// The fake du: held while the file hold-<name> exists in its folder, failing
// like du on a folder that is gone, else printing the KiB count of size-<name>
// (4 without one) and the folder.
constexpr const char* duHook = R"(n=${1##*/}
while [ -f "$dir/hold-$n" ]; do sleep 0.005; done
if [ ! -d "$1" ]; then echo "du: cannot access '$1': No such file or directory" >&2; exit 1; fi
kib=4
if [ -f "$dir/size-$n" ]; then read -r kib < "$dir/size-$n"; fi
printf '%s\t%s\n' "$kib" "$1"
exit 0
)";

constexpr const char* taskFailed = "A folder-size task ended by a failure";

struct Row {
    int64_t count = 0;
    int64_t usedSize = 0;
    bool stampedNow = false;  // scrutinized_at within the last minute
};

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class FolderSizeWorkersTest : public ::testing::Test {
protected:
    void SetUp() override {
        (void)vtest::serverEnv();
        ASSERT_FALSE(common.db.Exec("delete from folder_size_info").err);
        bin.program("du", "");
        bin.hook("du", duHook);
        ASSERT_TRUE(fsWaiting().empty());
        ASSERT_EQ(fsRunning(), 0);
    }

    void TearDown() override {
        for (const auto& e : fs::directory_iterator(bin.dir())) {
            if (e.path().filename().string().rfind("hold-", 0) == 0) fs::remove(e.path());
        }
        EXPECT_TRUE(fsWaitIdle());
        fsMaxChannels = 0;
        EXPECT_TRUE(fsWaiting().empty());
        EXPECT_EQ(threads(), 0);
        const std::string log = tap.text();
        EXPECT_EQ(log.find(taskFailed), std::string::npos);
        // Failure messages went to the tapped output too.
        if (HasFailure()) std::cerr << log;
    }

    std::string folder(const std::string& name) {
        fs::create_directories(root / name);
        return (root / name).string();
    }
    void hold(const std::string& name) { vtest::writeFile(bin.dir() / ("hold-" + name), ""); }
    void release(const std::string& name) { fs::remove(bin.dir() / ("hold-" + name)); }
    void sizeKiB(const std::string& name, int kib) {
        vtest::writeFile(bin.dir() / ("size-" + name), std::to_string(kib) + "\n");
    }

    // Queues the folder `name` and waits until its measurement is held in du.
    std::string pushHeld(const std::string& name) {
        const std::string f = folder(name);
        hold(name);
        const size_t calls = bin.calls("du").size();
        fsPush(f, "");
        EXPECT_TRUE(bin.waitForCalls("du", calls + 1)) << name;
        return f;
    }

    static Row row(const std::string& path) {
        Row r;
        auto [rec, err] = common.db.QueryCol(
            "select count(*), max(used_size), max(scrutinized_at > now() - interval 1 minute) from folder_size_info "
            "where id = ?",
            int64_t{stringHash(path)});
        EXPECT_FALSE(err) << err.text();
        r.count = rec.Int64At(0);
        r.usedSize = rec.Int64At(1);
        r.stampedNow = rec.Int64At(2) == 1;
        return r;
    }

    static int64_t threads() {
        auto state = common.stat->Get(statNames::FolderSizeThreads);
        return state ? state->count : -1;
    }

    // Waits (real time) until `done` holds.
    template <class F>
    static bool eventually(F done) {
        for (int i = 0; i < 4000; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return done();
    }

    std::shared_ptr<GuardClock> clock = std::make_shared<GuardClock>();
    vesk::ScopedClock useClock{clock};
    vtest::FakeBin bin;
    vtest::TempDir root;
    vtest::OutputTap tap;
};

TEST_F(FolderSizeWorkersTest, AWaitingFolderIsQueuedOnceAndWaitsWithoutWorkers) {
    fsMaxChannels = 0;
    const std::string a = folder("A"), b = folder("B");
    fsPush(a, "nobody-48");
    fsPush(b, "nobody-48");
    fsPush(a, "");
    EXPECT_EQ(fsWaiting(), (std::deque<std::string>{a, b}));
    const std::string log = tap.text();
    EXPECT_EQ(occurrences(log, "Reserved scrutinize size of the folder '" + a + "'"), 1u) << log;
    EXPECT_NE(log.find("User[(nobody-48)] Reserved scrutinize size of the folder '" + b + "'"), std::string::npos)
        << log;

    // A pool of 0 starts nothing, however often it is asked.
    fsCreateChannel();
    EXPECT_EQ(fsRunning(), 0);
    EXPECT_EQ(threads(), 0);
    EXPECT_TRUE(bin.calls("du").empty());

    // With room, each call starts one worker for the front folder.
    fsMaxChannels = 1;
    fsCreateChannel();
    ASSERT_TRUE(fsWaitIdle());
    EXPECT_EQ(row(a).usedSize, 4096);
    EXPECT_EQ(row(b).usedSize, 4096);  // the first worker's end started the next
    ASSERT_EQ(bin.calls("du").size(), 2u);
    EXPECT_EQ(bin.calls("du")[0].args, (std::vector<std::string>{a, "--max-depth=0"}));
    EXPECT_EQ(bin.calls("du")[1].args, (std::vector<std::string>{b, "--max-depth=0"}));
}

TEST_F(FolderSizeWorkersTest, AFolderQueuedWhileMeasuredIsMeasuredAgain) {
    fsMaxChannels = 1;
    const std::string a = pushHeld("A");
    EXPECT_TRUE(fsWaiting().empty());
    fsPush(a, "");
    EXPECT_EQ(fsWaiting(), std::deque<std::string>{a});
    sizeKiB("A", 9);
    release("A");
    ASSERT_TRUE(fsWaitIdle());
    EXPECT_EQ(bin.calls("du").size(), 2u);
    EXPECT_EQ(occurrences(tap.text(), "Finished scrutinize size of the folder '" + a + "'"), 2u);
    EXPECT_EQ(row(a).usedSize, 9216);
}

TEST_F(FolderSizeWorkersTest, TheLimitBoundsTheWorkersAndTheStatisticCountsThem) {
    fsMaxChannels = 2;
    const std::string a = folder("A"), b = folder("B"), c = folder("C");
    for (const char* name : {"A", "B", "C"}) hold(name);
    fsPush(a, "");
    fsPush(b, "");
    fsPush(c, "");
    ASSERT_TRUE(bin.waitForCalls("du", 2));
    EXPECT_EQ(fsRunning(), 2);
    EXPECT_EQ(threads(), 2);
    EXPECT_EQ(fsWaiting(), std::deque<std::string>{c});

    release("B");
    ASSERT_TRUE(bin.waitForCalls("du", 3));
    EXPECT_TRUE(fsWaiting().empty());
    EXPECT_EQ(bin.calls("du")[2].args.front(), c);
    EXPECT_EQ(fsRunning(), 2);
    EXPECT_EQ(threads(), 2);

    release("A");
    release("C");
    ASSERT_TRUE(fsWaitIdle());
    EXPECT_EQ(fsRunning(), 0);
    EXPECT_EQ(threads(), 0);
    for (const std::string& f : {a, b, c}) EXPECT_EQ(row(f).usedSize, 4096) << f;
}

TEST_F(FolderSizeWorkersTest, AMeasurementStoresTheSizeInBytes) {
    fsMaxChannels = 2;
    const std::string fresh = folder("Fresh"), stale = folder("Stale"), gone = folder("Gone");
    ASSERT_FALSE(common.db
                     .Exec("insert into folder_size_info(id, full_path, used_size, scrutinized_at) "
                           "values(?, ?, 555, '2020-01-01')",
                           int64_t{stringHash(stale)}, stale)
                     .err);
    sizeKiB("Fresh", 12);
    sizeKiB("Stale", 3);
    hold("Fresh");
    hold("Gone");
    fsPush(fresh, "");
    fsPush(gone, "");
    ASSERT_TRUE(bin.waitForCalls("du", 2));
    // A folder read while its first measurement runs shows the placeholder.
    EXPECT_EQ(row(fresh).usedSize, 1);
    fs::remove(gone);
    release("Fresh");
    release("Gone");
    fsPush(stale, "");
    // The guards end with their measurements, without the clock moving.
    ASSERT_TRUE(fsWaitIdle());

    const struct {
        std::string folder;
        int64_t stored;
    } cases[] = {{fresh, 12288}, {stale, 3072}, {gone, 0}};
    const std::string log = tap.text();
    for (const auto& c : cases) {
        const Row r = row(c.folder);
        EXPECT_EQ(r.count, 1) << c.folder;
        EXPECT_EQ(r.usedSize, c.stored) << c.folder;
        EXPECT_TRUE(r.stampedNow) << c.folder;
        const size_t start = log.find("Start scrutinize size of the folder '" + c.folder + "'");
        const size_t finish = log.find("Finished scrutinize size of the folder '" + c.folder + "'");
        EXPECT_NE(start, std::string::npos) << c.folder;
        EXPECT_NE(finish, std::string::npos) << c.folder;
        EXPECT_LT(start, finish) << c.folder;
    }
    EXPECT_NE(log.find("Try to scrutinizes size of a path '" + gone + "' but an error occurred. "), std::string::npos)
        << log;
    EXPECT_EQ(log.find("Try to scrutinizes size of a path '" + fresh + "'"), std::string::npos);
    // The pause after each successful measurement, none after the failed one.
    EXPECT_EQ(clock->shortPauses(), (std::vector<vesk::Clock::duration>{20ms, 20ms}));
}

TEST_F(FolderSizeWorkersTest, AStalledMeasurementIsAnsweredAfterAnHour) {
    fsMaxChannels = 1;
    sizeKiB("Slow", 100);
    const std::string slow = pushHeld("Slow"), next = folder("Next");
    fsPush(next, "");
    ASSERT_TRUE(clock->inner.waitForSleepers(1));  // the guard, after its first check

    // At exactly one hour the guard waits on.
    clock->inner.advance(60min);
    ASSERT_TRUE(clock->inner.waitForSleepCalls(2));
    ASSERT_TRUE(clock->inner.waitForSleepers(1));
    const std::string stall = "Detected the scrutinizes folder size has lacked in the folder '" + slow +
                              "', requested original folder is '" + slow + "'. Operation has been stopped";
    EXPECT_EQ(tap.text().find(stall), std::string::npos);
    EXPECT_EQ(fsRunning(), 1);

    clock->inner.advance(1min);
    ASSERT_TRUE(tap.waitFor(stall));
    // The worker stores 0 and takes the next folder.
    ASSERT_TRUE(tap.waitFor("Finished scrutinize size of the folder '" + next + "'"));
    EXPECT_EQ(row(slow).usedSize, 0);
    EXPECT_EQ(row(next).usedSize, 4096);
    EXPECT_TRUE(eventually([] { return fsRunning() == 0; }));
    EXPECT_EQ(threads(), 0);

    // The late size is not handed over, but the measurement stores it itself.
    release("Slow");
    ASSERT_TRUE(fsWaitIdle());
    EXPECT_EQ(row(slow).usedSize, 102400);
    const std::string log = tap.text();
    EXPECT_EQ(occurrences(log, "Finished scrutinize size of the folder '" + slow + "'"), 1u);
    EXPECT_EQ(occurrences(log, stall), 1u);
    EXPECT_NE(log.find("Requested folder size info. for '" + slow + "', and the return size is 102400"),
              std::string::npos);
}

// The measuring task and the guard against one job: whichever answers first
// hands the one size over, the other finds it taken.
TEST_F(FolderSizeWorkersTest, OneHandOverPerJob) {
    const std::string f = folder("Job");
    sizeKiB("Job", 2);
    for (bool guardFirst : {false, true}) {
        SCOPED_TRACE(guardFirst ? "the guard answers first" : "the measurement answers first");
        if (guardFirst) hold("Job");
        auto job = std::make_shared<scrutinizeSize>();
        job->requestedFolder = f;
        std::future<int64_t> size = job->size.get_future();
        const long sleepsBefore = clock->inner.sleepCalls();
        const size_t callsBefore = bin.calls("du").size();
        std::thread measuring([&] { fsScrutinizeFolderSize(f, job); });
        if (guardFirst) {
            ASSERT_TRUE(clock->inner.waitForSleepCalls(sleepsBefore + 1));  // the guard's first check
            ASSERT_TRUE(bin.waitForCalls("du", callsBefore + 1));          // the measurement has started
            clock->inner.advance(61min);
        }
        EXPECT_EQ(size.get(), guardFirst ? 0 : 2048);
        release("Job");
        measuring.join();
        ASSERT_TRUE(fsWaitIdle());  // the guard too
        std::lock_guard lock(job->syncLock);
        EXPECT_TRUE(job->finished);
        EXPECT_EQ(job->lastEnterFolder, f);
        EXPECT_FALSE(job->handOverLocked(7));
    }
    EXPECT_EQ(row(f).usedSize, 2048);
}

TEST_F(FolderSizeWorkersTest, ADatabaseFailureRequeuesTheFolderAfterAPause) {
    fsMaxChannels = 1;
    const std::string f = pushHeld("Table");
    ASSERT_FALSE(common.db.Exec("rename table folder_size_info to folder_size_info_away").err);
    struct tableBack {
        ~tableBack() { (void)common.db.Exec("rename table folder_size_info_away to folder_size_info"); }
    } putBack;
    release("Table");

    // The measuring task's failure is caught there; the worker's own failure
    // (storing the 0) ends the worker, which counts itself down.
    const std::string stopped =
        "Scrutinizing size of the folder has been stopped cause the folder structure has been changed. So now we "
        "push the request into Queue.";
    ASSERT_TRUE(tap.waitFor(stopped));
    EXPECT_TRUE(eventually([] { return fsRunning() == 0; }));
    EXPECT_EQ(threads(), 0);
    std::string log = tap.text();
    EXPECT_GE(occurrences(log, "folder_size_info' doesn't exist"), 2u) << log;
    EXPECT_EQ(log.find("Finished scrutinize size of the folder '" + f + "'"), std::string::npos);

    // Queued again only after the pause; with the table still gone the next
    // attempt fails the same way and waits again, no faster.
    const std::string reserved = "Reserved scrutinize size of the folder '" + f + "'";
    for (int attempt = 2; attempt <= 3; ++attempt) {
        ASSERT_TRUE(clock->waitForPauses(10s, size_t(attempt - 1)));
        clock->inner.advance(9s);
        std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(fsWaiting().empty());
        EXPECT_EQ(occurrences(tap.text(), reserved), size_t(attempt - 1));
        if (attempt == 3) {
            ASSERT_FALSE(common.db.Exec("rename table folder_size_info_away to folder_size_info").err);
        }
        clock->inner.advance(1s);
        ASSERT_TRUE(eventually([&] { return occurrences(tap.text(), reserved) == size_t(attempt); }));
        if (attempt == 2) {
            ASSERT_TRUE(eventually([&] { return occurrences(tap.text(), stopped) == 2; }));
        }
    }
    ASSERT_TRUE(fsWaitIdle());
    log = tap.text();
    EXPECT_EQ(occurrences(log, stopped), 2u);
    EXPECT_NE(log.find("User[(system)] " + reserved), std::string::npos) << log;
    EXPECT_EQ(row(f).usedSize, 4096);
    EXPECT_EQ(occurrences(log, "Finished scrutinize size of the folder '" + f + "'"), 1u);
}

}  // namespace
}  // namespace vorn
