/*
 * Exercises the schedule reader, the walk and the daily loop against a temporary storage root, a
 * real settings table and a clock that the tests move by hand. The fixture points the global
 * service path at the temporary root and clears the three settings before and after each test.
 * Loop tests run the batch on its own thread and keep in step with it by counting its sleeps: they
 * wait until the loop sleeps, check the files, then advance the clock to release the next cycle.
 */
#include "vornserver/protection/wormAutoRemove.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "testing/fileAge.h"
#include "testing/outputTap.h"
#include "testing/quickPauseClock.h"
#include "testing/server.h"
#include "testing/tempdir.h"
#include "vesk/props/props.h"
#include "vornserver/core/common.h"
#include "vornserver/protection/wendalSettings.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr auto day = 24h;

bool present(const fs::path& p) { return vtest::AgedFiles::exists(p); }
// A stop that waits for the loop, and so for every walk it started.
void stopAndJoin(std::jthread& loop) {
    loop.request_stop();
    loop.join();
}
bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

class WormAutoRemoveTest : public ::testing::Test {
protected:
    void SetUp() override {
        (void)vtest::serverEnv();
        // The service path is process-wide state, so it is kept here and put back in TearDown for
        // whatever test runs next.
        savedRoot_ = common.VornServerInfo.ServerInfo.ServicePath;
        common.VornServerInfo.ServerInfo.ServicePath = root().string();
        fs::create_directories(root());
        // A sibling of the storage root, so that links inside the root can point at targets the
        // walk must not touch.
        fs::create_directories(dir / "outside");
        clearSettings();
    }
    void TearDown() override {
        common.VornServerInfo.ServerInfo.ServicePath = savedRoot_;
        clearSettings();
    }

    fs::path root() { return dir / "storage"; }

    // ASSERT_FALSE needs a void function and returns only from this helper; the calling test
    // records the failure but carries on.
    static void clearSettings() {
        ASSERT_FALSE(common.db
                         .Exec("delete from global_props where name in (?, ?, ?)", wendalKeys::wormPreserveDays,
                               wendalKeys::wormBatchHour, wendalKeys::wormBatchMinute)
                         .err);
    }
    // Inserts or overwrites, so a test can store the same name twice to imitate a changed setting.
    static void store(const std::string& name, const std::string& value) {
        ASSERT_FALSE(common.db
                         .Exec("insert into global_props(name, value) values(?, ?) "
                               "on duplicate key update value = values(value)",
                               name, value)
                         .err);
    }
    static void schedule(const std::string& days, const std::string& hour, const std::string& minute) {
        store(wendalKeys::wormPreserveDays, days);
        store(wendalKeys::wormBatchHour, hour);
        store(wendalKeys::wormBatchMinute, minute);
    }

    vtest::TempDir dir;
    const vesk::Clock::time_point now = vesk::localDateTime(2026, 3, 10, 1, 59, 0);
    // Declaration order matters here: `now` must exist before `clock` and `aged`, and `clock`
    // before `scoped`, which installs it as the current clock.
    std::shared_ptr<vtest::QuickPauseClock> clock = std::make_shared<vtest::QuickPauseClock>(now);
    vesk::ScopedClock scoped{clock};
    vtest::AgedFiles aged{now};

private:
    std::string savedRoot_;
};

TEST_F(WormAutoRemoveTest, TheScheduleIsReadAsStoredAndUnsetUntilComplete) {
    // A nullptr means the row is absent. "+30" parses as 30, while the trailing space in "30 "
    // makes the parse fail and leaves 0 days. Hour 24 with minute 60 counts as set, since only
    // negative values are rejected.
    const struct {
        const char *days, *hour, *minute;
        bool set;
        int64_t preserveDays;
    } cases[] = {
        {nullptr, nullptr, nullptr, false, 0}, {"0", "2", "0", false, 0},    {"30", "-1", "0", false, 30},
        {"30", "2", nullptr, false, 30},       {"30", "2", "x", false, 30},  {"30", "2", "0", true, 30},
        {"+30", "24", "60", true, 30},         {"1", "0", "0", true, 1},     {"30 ", "2", "0", false, 0},
    };
    for (const auto& c : cases) {
        // Without this, a row stored by the previous case would stand in for one the current case
        // leaves out.
        clearSettings();
        if (c.days) store(wendalKeys::wormPreserveDays, c.days);
        if (c.hour) store(wendalKeys::wormBatchHour, c.hour);
        if (c.minute) store(wendalKeys::wormBatchMinute, c.minute);
        auto s = readWormSchedule();
        ASSERT_FALSE(s.err) << s.err.text();
        EXPECT_EQ(s.value.set(), c.set) << c.days << " " << c.hour << " " << c.minute;
        EXPECT_EQ(s.value.preserveDays, c.preserveDays) << c.days;
    }
}

// Strictly older than the preserve days goes; folders after their contents,
// and only when emptied; links are judged by their targets and go as links.
TEST_F(WormAutoRemoveTest, TheWalkRemovesWhatPassedThePreserveDays) {
    // The boundary pair: exactly 30 days is not greater than 30 and stays, while one second more
    // goes.
    const fs::path stays = aged.file(root() / "stays.doc", 30 * day);
    const fs::path goes = aged.file(root() / "goes.doc", 30 * day + 1s);
    const fs::path keptFolder = root() / "kept";
    const fs::path young = aged.file(keptFolder / "young.doc", 1 * day);
    aged.file(keptFolder / "old.doc", 40 * day);
    // Ages are set after the files are created, because adding an entry renews a folder's
    // modification time.
    aged.setAge(keptFolder, 40 * day);
    const fs::path emptied = root() / "emptied";
    aged.file(emptied / "deep" / "old.doc", 40 * day);
    aged.setAge(emptied / "deep", 40 * day);
    aged.setAge(emptied, 40 * day);
    const fs::path youngFolder = root() / "young-folder";
    // The walk empties this folder, yet its own age of 1 day keeps it: being empty is not enough.
    aged.file(youngFolder / "old.doc", 40 * day);
    aged.setAge(youngFolder, 1 * day);
    const fs::path oldTarget = aged.file(dir / "outside" / "old.doc", 40 * day);
    const fs::path youngTarget = aged.file(dir / "outside" / "young.doc", 1 * day);
    fs::create_symlink(oldTarget, root() / "to-old");
    fs::create_symlink(youngTarget, root() / "to-young");
    aged.setAge(root() / "to-young", 40 * day);  // the link's own age does not count
    fs::create_symlink(dir / "outside", root() / "to-folder");  // judged as a file, never entered
    // The age of the target decides for `to-folder`, so the outside folder has to be old for the
    // link to go.
    aged.setAge(dir / "outside", 40 * day);
    fs::create_symlink(dir / "missing", root() / "dangling");

    // Output is captured from here on, so the tap has to exist before the walk logs anything.
    vtest::OutputTap tap;
    wendalWormAutoRemove(30, root().string());
    EXPECT_TRUE(present(stays));
    EXPECT_FALSE(present(goes));
    EXPECT_TRUE(present(young));
    EXPECT_FALSE(present(keptFolder / "old.doc"));
    EXPECT_TRUE(present(keptFolder));
    EXPECT_FALSE(present(emptied));
    EXPECT_FALSE(present(youngFolder / "old.doc"));
    EXPECT_TRUE(present(youngFolder));
    EXPECT_FALSE(present(root() / "to-old"));
    // The link is gone but its target remains, which shows that unlink acted on the link itself.
    EXPECT_TRUE(present(oldTarget));
    EXPECT_TRUE(present(root() / "to-young"));
    EXPECT_FALSE(present(root() / "to-folder"));
    // This file is 40 days old and would have been deleted had the walk gone through `to-folder`.
    EXPECT_TRUE(present(dir / "outside" / "old.doc"));
    // Following this link fails in stat, so the walk passes over it whatever its age.
    EXPECT_TRUE(present(root() / "dangling"));
    EXPECT_TRUE(present(root()));
    const std::string out = tap.text();
    EXPECT_TRUE(has(out, "The file '" + goes.string() + "' has been removed. It passed the preserved days"));
    EXPECT_TRUE(has(out, "The directory '" + emptied.string() + "' has been removed. It passed the preserved days"));
    EXPECT_FALSE(has(out, "The directory '" + keptFolder.string() + "' has been removed"));
}

TEST_F(WormAutoRemoveTest, RootsThatCannotBeWalkedAreRefused) {
    // "//" and "/storage/.." begin with a slash and are refused only after cleaning. The error
    // line quotes the path as given, not the cleaned form.
    for (const std::string bad : {"", "/", "//", "relative/path", "/storage/.."}) {
        vtest::OutputTap tap;
        wendalWormAutoRemove(1, bad);
        EXPECT_TRUE(has(tap.text(), "the storage path '" + bad + "' can't be walked")) << bad;
    }
}


// Unset (no days, or 0 days) removes nothing and looks again every minute.
TEST_F(WormAutoRemoveTest, AnUnsetRemovalOnlyLooksAgainEveryMinute) {
    const fs::path old = aged.file(root() / "old.doc", 400 * day);
    for (const char* days : {static_cast<const char*>(nullptr), "0"}) {
        clearSettings();
        if (days) schedule(days, "1", "59");
        // Both rounds share one clock whose sleep count keeps growing, so expectations are
        // relative to this starting value.
        const long before = clock->inner.sleepCalls();
        vtest::OutputTap tap;
        // std::jthread passes its own stop token as the first argument, which is how request_stop
        // reaches the loop's sleep.
        std::jthread loop(wendalWormAutoRemoveBatch);  // stopped and joined at the end of scope
        // Advancing before the loop has begun its wait would lose the step, so its sleep is
        // awaited first.
        ASSERT_TRUE(clock->inner.waitForSleepCalls(before + 1));
        clock->inner.advance(59s);
        EXPECT_EQ(clock->inner.sleepCalls(), before + 1);  // still in its minute's wait
        clock->inner.advance(1s);
        ASSERT_TRUE(clock->inner.waitForSleepCalls(before + 2));
        stopAndJoin(loop);
        EXPECT_TRUE(present(old));
        EXPECT_FALSE(has(tap.text(), "Start the batch to remove files"));
    }
}

// Started at 01:59 with 02:00 set: one run at 02:00 that night, none more that
// day. A setting another task has set and not flushed survives the cycles.
TEST_F(WormAutoRemoveTest, RunsOnceInTheSetMinute) {
    schedule("30", "2", "0");
    const fs::path old = aged.file(root() / "old.doc", 31 * day);
    auto savedProps = common.props;
    // A fresh store holds a value that exists only in memory; a loop that reloaded the shared
    // store would drop it.
    common.props = vesk::props::New(common.db);
    common.props->SetString("worm_test_unflushed", "kept");
    vtest::OutputTap tap;
    {
        std::jthread loop(wendalWormAutoRemoveBatch);  // stopped and joined at the end of scope
        // Round r sees the clock at 01:59:00 plus (r - 1) * 20 seconds: round 3 is 01:59:40, round
        // 4 is 02:00:00 and round 18 is 02:04:40.
        for (long round = 1; round <= 3 + 3 * 5; ++round) {  // 01:59:00 to 02:05:00
            ASSERT_TRUE(clock->inner.waitForSleepCalls(round));
            if (round == 3) {
                EXPECT_TRUE(present(old));  // 01:59:40
            }
            if (round == 4) {
                EXPECT_FALSE(present(old));  // 02:00:00
                // Old enough to be removed, but created after the run. The checks at 02:00:20 and
                // 02:00:40 still fall in the set minute, so its survival shows that no second run
                // started.
                aged.file(root() / "later.doc", 31 * day);
            }
            clock->inner.advance(20s);
        }
    }
    // Read after the scope above has joined the loop, so no more lines can arrive.
    const std::string out = tap.text();
    size_t starts = 0;
    for (size_t at = out.find("Start the batch to remove files passed the preserve days for Wendal WORM");
         at != std::string::npos; at = out.find("Start the batch to remove", at + 1)) {
        ++starts;
    }
    EXPECT_EQ(starts, 1u);
    EXPECT_TRUE(has(out, "Finished the batch to remove files for Wendal WORM"));
    EXPECT_TRUE(present(root() / "later.doc"));
    EXPECT_EQ(common.props->StringEx("worm_test_unflushed", ""), "kept");
    common.props = savedProps;
}

// A change stored by the settings transaction is seen at the next cycle.
TEST_F(WormAutoRemoveTest, AStoredChangeIsSeenAtTheNextCycle) {
    schedule("30", "3", "0");
    const fs::path old = aged.file(root() / "old.doc", 31 * day);
    // The clock stands at 02:00:00 while hour 3 is stored, so the first cycle finds no match.
    clock->inner.set(vesk::localDateTime(2026, 3, 10, 2, 0, 0));
    std::jthread loop(wendalWormAutoRemoveBatch);
    ASSERT_TRUE(clock->inner.waitForSleepCalls(1));
    EXPECT_TRUE(present(old));
    store(wendalKeys::wormBatchHour, "2");
    // At 02:00:20 the minute is still 0, so the new hour matches on this cycle.
    clock->inner.advance(20s);
    // The second sleep begins only after the removal has returned, so the file can be checked
    // without a race.
    ASSERT_TRUE(clock->inner.waitForSleepCalls(2));
    EXPECT_FALSE(present(old));
}

}  // namespace
}  // namespace vorn
