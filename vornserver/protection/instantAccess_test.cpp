/*
 * Checks the life of a registration on a test clock: its three fresh seconds, binding and
 * unbinding a handle, the delayed removal after a close, the size limit and the nightly clean-up.
 * The snooze tasks run on real threads but sleep on that clock, so a test first waits until the
 * task sleeps, then advances the time, and joins the task before looking at the registry.
 */
#include "vornserver/protection/instantAccess.h"

#include <gtest/gtest.h>

#include <chrono>

#include "vesk/base/clock.h"
#include "vornserver/core/common.h"

namespace vorn {
namespace {

using std::chrono::milliseconds;

// The registry is global, so both tables are emptied before each test.
class InstantAccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock = std::make_shared<vesk::TestClock>(vesk::localDateTime(2026, 3, 1, 9));
        // Installed before any registration, so that creation times and later checks use the same
        // clock.
        vesk::Clock::use(clock);
        std::lock_guard lock(common.syncInstantAccessMode);
        common.instantAccessModeProcesses.clear();
        common.instantAccessModeHandles.clear();
    }
    void TearDown() override {
        // Every snooze task ends on this clock before it is put away.
        clock->advance(std::chrono::seconds(1));
        joinSnoozeUnregisterTasks();
        vesk::Clock::use(nullptr);
    }
    static size_t registrations() {
        // Takes the registry lock itself, so it is called without holding it.
        std::lock_guard lock(common.syncInstantAccessMode);
        return common.instantAccessModeProcesses.size();
    }

    std::shared_ptr<vesk::TestClock> clock;
    const std::string file = "/srv/data/a.docx";
};

TEST_F(InstantAccessTest, TheRegistryHasALimitThatExpiredRegistrationsMakeRoomIn) {
    // The key contains the process hash, so one file with 4096 different hashes fills the
    // registry.
    for (uint32_t hash = 1; hash <= instantAccessLimit; ++hash) ASSERT_TRUE(registerInstantAccessMode(hash, file));
    ASSERT_TRUE(setInstantAccessModeFileHandle(1, file, 7));  // bound: stays past its window
    EXPECT_FALSE(registerInstantAccessMode(0xffffffffu, file)) << "full";
    clock->advance(milliseconds(3100));
    EXPECT_TRUE(registerInstantAccessMode(0xffffffffu, file)) << "the expired unbound ones made room";
    // Of the 4096 entries, 4095 were unbound and expired and were dropped. The bound one and the
    // new one remain.
    EXPECT_EQ(registrations(), 2u);
    EXPECT_TRUE(isInstantAccessModeFileHandle(7));
}

TEST_F(InstantAccessTest, FreshForThreeSeconds) {
    ASSERT_TRUE(registerInstantAccessMode(42, file));
    ASSERT_TRUE(registerInstantAccessMode(43, file));
    EXPECT_FALSE(registerInstantAccessMode(42, file));  // the same process and file
    {
        std::lock_guard lock(common.syncInstantAccessMode);
        EXPECT_TRUE(common.instantAccessModeProcesses.contains("42:/srv/data/a.docx"));
    }
    // 2.9 s is just inside the window; the 200 ms added below lead to 3.1 s, just outside it.
    clock->advance(milliseconds(2900));
    EXPECT_TRUE(isInstantAccessMode(42, file));
    EXPECT_FALSE(isInstantAccessMode(44, file));       // another process
    EXPECT_FALSE(isInstantAccessMode(42, file + "x"));  // another file
    ASSERT_TRUE(setInstantAccessModeFileHandle(42, file, 7));
    EXPECT_FALSE(setInstantAccessModeFileHandle(42, file, 8));  // bound already
    EXPECT_FALSE(setInstantAccessModeFileHandle(44, file, 9));  // no registration
    EXPECT_TRUE(isInstantAccessModeFileHandle(7));
    EXPECT_FALSE(isInstantAccessModeFileHandle(8));

    clock->advance(milliseconds(200));  // 3.1 s
    EXPECT_FALSE(isInstantAccessMode(43, file));  // expired: dropped
    // The key is free again only because the check before dropped the expired entry; registering
    // alone doesn't replace one.
    EXPECT_TRUE(registerInstantAccessMode(43, file));
    // A bound registration that has expired is dropped with its handle when asked.
    EXPECT_FALSE(isInstantAccessMode(42, file));
    EXPECT_FALSE(isInstantAccessModeFileHandle(7));
    // Process 42 is gone with its handle, so only the renewed registration of process 43 is left.
    EXPECT_EQ(registrations(), 1u);
}

TEST_F(InstantAccessTest, ACloseDropsAnUnboundRegistrationAfterTheSnooze) {
    ASSERT_TRUE(registerInstantAccessMode(42, file));
    ASSERT_TRUE(setInstantAccessModeFileHandle(42, file, 7));
    unregisterInstantAccessMode(42, file);
    EXPECT_FALSE(isInstantAccessModeFileHandle(7));
    // The task must be asleep before the clock moves; if it began its wait later, the 300 ms would
    // count from the later time.
    ASSERT_TRUE(clock->waitForSleepers(1));
    // 299 ms is one short of the snooze, so the entry is still there; the next millisecond
    // completes it.
    clock->advance(milliseconds(299));
    EXPECT_EQ(registrations(), 1u);
    clock->advance(milliseconds(1));
    joinSnoozeUnregisterTasks();
    EXPECT_EQ(registrations(), 0u);
    EXPECT_TRUE(registerInstantAccessMode(42, file));
}

TEST_F(InstantAccessTest, ARebindWithinTheSnoozeKeepsTheRegistration) {
    ASSERT_TRUE(registerInstantAccessMode(42, file));
    ASSERT_TRUE(setInstantAccessModeFileHandle(42, file, 7));
    unregisterInstantAccessMode(42, file);
    ASSERT_TRUE(clock->waitForSleepers(1));
    clock->advance(milliseconds(100));
    // The registration outlives the close for the snooze, so the process is still admitted at 100
    // ms.
    ASSERT_TRUE(isInstantAccessMode(42, file));
    ASSERT_TRUE(setInstantAccessModeFileHandle(42, file, 7));  // the same number again, bound anew
    // 100 + 200 ms completes the snooze; the task wakes, finds the new binding and leaves the
    // entry.
    clock->advance(milliseconds(200));
    joinSnoozeUnregisterTasks();
    EXPECT_EQ(registrations(), 1u);
    EXPECT_TRUE(isInstantAccessModeFileHandle(7));

    // Without a registration a close does nothing and starts nothing.
    unregisterInstantAccessMode(99, file);
    EXPECT_EQ(clock->sleepers(), 0);
}

TEST_F(InstantAccessTest, TheNightlyCleanUpDropsOldUnboundRegistrations) {
    ASSERT_TRUE(registerInstantAccessMode(1, "/srv/data/old"));
    ASSERT_TRUE(registerInstantAccessMode(2, "/srv/data/bound"));
    ASSERT_TRUE(setInstantAccessModeFileHandle(2, "/srv/data/bound", 5));
    // At 3.1 s the first two are past the window, but the second is bound. The third is registered
    // only now, so its age is 0 and it stays too.
    clock->advance(milliseconds(3100));
    ASSERT_TRUE(registerInstantAccessMode(3, "/srv/data/fresh"));
    cleansingGarbageInstantAccess();
    // Taken only after the clean-up has returned, since that function takes the same lock.
    std::lock_guard lock(common.syncInstantAccessMode);
    std::vector<std::string> keys;
    for (const auto& [key, ia] : common.instantAccessModeProcesses) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"2:/srv/data/bound", "3:/srv/data/fresh"}));
    EXPECT_TRUE(common.instantAccessModeHandles.contains(5));
}

TEST_F(InstantAccessTest, InitCommonEmptiesTheRegistry) {
    ASSERT_TRUE(registerInstantAccessMode(1, file));
    ASSERT_TRUE(setInstantAccessModeFileHandle(1, file, 3));
    initCommon();
    EXPECT_EQ(registrations(), 0u);
    // The handle table has to be emptied along with the registrations, or handle 3 would keep its
    // access.
    EXPECT_FALSE(isInstantAccessModeFileHandle(3));
}

}  // namespace
}  // namespace vorn
