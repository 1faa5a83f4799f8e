/*
 * Checks the records kept for client sessions: numbered file handles, files a session has created,
 * writing marks, and the encrypt-switching marks, which take no session. Most tests register a
 * session first and pass its id to the hq functions, with "404" as an id that no session has. Two
 * tests set the handle counter directly under globalGuard to reach the wrap without counting up to
 * it. The created-file tests run on a test clock that they move by hand, so time-outs are checked
 * without waiting.
 */
#include "vornserver/state/fileHandles.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "vesk/base/clock.h"
#include "vornserver/state/coauthor.h"
#include "vornserver/state/encryptSwitching.h"
#include "vornserver/state/lockFiles.h"
#include "vornserver/state/sessionRegistry.h"
#include "vornserver/state/state_testing.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;

class HandleTest : public vtest::StateTest {};

TEST_F(HandleTest, HandlesWrapAfterTheLargest) {
    {
        globalGuard held;
        // The seed is the last number handed out, not the next one. At maxFileHandle - 1 the next
        // reservation gives the largest handle, and the one after it wraps to 1, so 0 is skipped.
        fileHandleSeed = maxFileHandle - 1;
    }
    EXPECT_EQ(hqReserveFileHandle(), maxFileHandle);
    EXPECT_EQ(hqReserveFileHandle(), 1);
    EXPECT_EQ(hqReserveFileHandle(), 2);
}

TEST_F(HandleTest, RollbackGivesBackOnlyTheLastHandle) {
    int64_t a = hqReserveFileHandle();
    int64_t b = hqReserveFileHandle();
    hqRollbackFileHandle(a);  // an older handle: nothing
    EXPECT_EQ(hqReserveFileHandle(), b + 1);
    // If a is 5 and b is 6, the reservation above gave 7, so c is the last handle. Rolling 7 back
    // twice must make 7 the next number again. Had the second rollback counted too, the next one
    // would be 6, which is still held as b.
    int64_t c = b + 1;
    hqRollbackFileHandle(c);
    hqRollbackFileHandle(c);  // a second rollback: nothing
    EXPECT_EQ(hqReserveFileHandle(), c);
    EXPECT_EQ(hqReserveFileHandle(), c + 1);

    {
        globalGuard held;
        // The rollback across the wrap: with the seed at the largest handle the reservation gives
        // 1, and undoing it must lead to 1 again.
        fileHandleSeed = maxFileHandle;
    }
    EXPECT_EQ(hqReserveFileHandle(), 1);
    hqRollbackFileHandle(1);
    EXPECT_EQ(hqReserveFileHandle(), 1);
}

TEST_F(HandleTest, HandleRecordsAndTheirLockFacts) {
    std::string doc = file("a.doc");
    std::string s1 = hqRegisterClientSession("u1", "a", "m1", "");
    std::string s2 = hqRegisterClientSession("u2", "a", "m2", "");
    // A session that is not registered is refused, while the missing file in the next call is
    // still recorded: a failed stat costs the size, not the handle.
    EXPECT_FALSE(hqSetFileHandle("404", doc, O_RDONLY, 0666, 7, 1));
    ASSERT_TRUE(hqSetFileHandle(s1, dir.str() + "/missing", O_RDONLY, 0666, 7, 1));
    EXPECT_EQ(hqGetFileHandle(s1, 1).size, 0) << "stat failed: size 0";
    // The open's own size of the file it judged wins over what the path shows.
    ASSERT_TRUE(hqSetFileHandle(s1, doc, O_RDONLY, 0666, 7, 1, 4096));
    EXPECT_EQ(hqGetFileHandle(s1, 1).size, 4096);
    // Setting the same handle number again replaces the whole record. No size is passed this time,
    // so the 4096 from the call before is gone and the file's own size of 1 is seen.
    ASSERT_TRUE(hqSetFileHandle(s1, doc, O_RDWR, 0644, 9, 1));

    fileHandleAnswer a = hqGetFileHandle(s1, 1);
    EXPECT_EQ(a.path, doc);
    EXPECT_EQ(a.flag, O_RDWR);
    EXPECT_EQ(a.mode, 0644u);
    EXPECT_EQ(a.processHash, 9u);
    EXPECT_EQ(a.size, 1);
    EXPECT_EQ(a.whoisLocked, "");
    EXPECT_FALSE(a.selfLocked);
    EXPECT_FALSE(a.accessMode);

    // The handle is not set again after this lock, yet the next answer shows it: the lock facts
    // are looked up when the handle is asked for, not stored when it is set.
    ASSERT_EQ(hqLockFile(doc, "u1", s1, true, true), 1);
    a = hqGetFileHandle(s1, 1);
    EXPECT_EQ(a.whoisLocked, "u1");
    EXPECT_TRUE(a.selfLocked);
    EXPECT_TRUE(a.accessMode);

    EXPECT_EQ(hqGetFileHandle(s2, 1).path, "") << "another session's handle";
    EXPECT_EQ(hqGetFileHandle("404", 1).path, "");
    // The result tells whether the session exists, not whether the handle did, so removing it a
    // second time still succeeds.
    EXPECT_TRUE(hqRemoveFileHandle(s1, 1));
    EXPECT_TRUE(hqRemoveFileHandle(s1, 1));
    EXPECT_FALSE(hqRemoveFileHandle("404", 1));
    EXPECT_EQ(hqGetFileHandle(s1, 1).path, "");
}

// Puts the test clock in place before the session is registered, so the times that the tests
// compare come from a clock that moves only when told to. The base SetUp has to run first, since
// registering needs the state it prepares.
class CreatedFileTest : public HandleTest {
protected:
    void SetUp() override {
        HandleTest::SetUp();
        clock = std::make_shared<vesk::TestClock>(vesk::localDateTime(2026, 1, 5, 9));
        scoped = std::make_unique<vesk::ScopedClock>(clock);
        session = hqRegisterClientSession("u1", "a", "m", "");
    }
    void TearDown() override { scoped.reset(); }

    std::shared_ptr<vesk::TestClock> clock;
    std::unique_ptr<vesk::ScopedClock> scoped;
    std::string session;
};

TEST_F(CreatedFileTest, TimeOutsCountUpToTheLimitInclusive) {
    struct Case {
        // In seconds; 0 means no limit, as the case with 100000 hours shows. The limit itself
        // still counts: with 60, an age of exactly 60 s passes and 60.1 s does not. The case of 1
        // s with 1001 ms shows that the age is not cut to whole seconds.
        int64_t timeout;
        std::chrono::nanoseconds after;
        bool counts;
    } cases[] = {
        {60, 0s, true},          {60, 59900ms, true},    {60, 60s, true},  {60, 60100ms, false},
        {0, 0s, true},           {0, 100000h, true},     {1, 1001ms, false},
    };
    // The clock is not put back between cases. Each case counts from its own registration, so the
    // hours passed in earlier ones do not matter.
    for (const Case& c : cases) {
        ASSERT_TRUE(hqRegisterCreatedFile(session, "/s/new", true, c.timeout));
        clock->advance(c.after);
        EXPECT_EQ(hqIsCreatedFile(session, "/s/new"), c.counts)
            << "time-out " << c.timeout << " after " << c.after.count() << "ns";
        // The flag is read whether or not the entry timed out.
        EXPECT_TRUE(hqIsCreatedFileToRemove(session, "/s/new") || !c.counts);
        // This succeeds also in the cases where the check above has dropped the entry already.
        EXPECT_TRUE(hqUnregisterCreatedFile(session, "/s/new"));
    }
}

TEST_F(CreatedFileTest, TimeOutsRunOnWhenTheWallClockIsSetBack) {
    ASSERT_TRUE(hqRegisterCreatedFile(session, "/s/new", true, 60));
    // After this the wall clock reads an hour before the registration. An age taken from it would
    // be negative, and the entry would live about an hour too long.
    clock->set(clock->now() - 1h);  // an operator or time service sets the clock back
    clock->advance(59s);
    EXPECT_TRUE(hqIsCreatedFile(session, "/s/new"));
    // 59 s and 2 s make 61 s of elapsed time, just past the limit of 60.
    clock->advance(2s);
    EXPECT_FALSE(hqIsCreatedFile(session, "/s/new")) << "61 s have passed, whatever the wall clock says";
}

TEST_F(CreatedFileTest, ATimedOutEntryIsDroppedByTheFirstCheck) {
    ASSERT_TRUE(hqRegisterCreatedFile(session, "/s/new", true, 60));
    clock->advance(61s);
    // Reading the remove flag applies no time-out, so an entry past its limit still answers until
    // hqIsCreatedFile looks at it. The order of these two calls therefore decides the answer.
    EXPECT_TRUE(hqIsCreatedFileToRemove(session, "/s/new")) << "not checked yet";
    EXPECT_FALSE(hqIsCreatedFile(session, "/s/new"));
    EXPECT_FALSE(hqIsCreatedFileToRemove(session, "/s/new")) << "the check removed it";
    globalGuard held;
    EXPECT_TRUE(findClientSession(held, session)->createdFiles.empty());
}

TEST_F(CreatedFileTest, RegisterReplacesAndUnknownSessionsRefuse) {
    ASSERT_TRUE(hqRegisterCreatedFile(session, "/s/new", true, 60));
    clock->advance(50s);
    // The second registration replaces both the flag and the start time. At the check below 100 s
    // have passed since the first one, which would be too old, but only 50 s since this one.
    ASSERT_TRUE(hqRegisterCreatedFile(session, "/s/new", false, 60));
    clock->advance(50s);
    EXPECT_TRUE(hqIsCreatedFile(session, "/s/new")) << "the second entry counts from its own time";
    EXPECT_FALSE(hqIsCreatedFileToRemove(session, "/s/new"));

    // A path that was never registered is no failure; only an unknown or empty session id makes
    // unregistering return false.
    EXPECT_TRUE(hqUnregisterCreatedFile(session, "/s/never"));
    EXPECT_FALSE(hqRegisterCreatedFile("", "/s/x", true, 0));
    EXPECT_FALSE(hqRegisterCreatedFile("404", "/s/x", true, 0));
    EXPECT_FALSE(hqUnregisterCreatedFile("", "/s/x"));
    EXPECT_FALSE(hqUnregisterCreatedFile("404", "/s/x"));
    EXPECT_FALSE(hqIsCreatedFile("", "/s/new"));
    EXPECT_FALSE(hqIsCreatedFile("404", "/s/new"));
    EXPECT_FALSE(hqIsCreatedFileToRemove("404", "/s/new"));
    EXPECT_FALSE(hqIsCreatedFile(session, "/s/other"));
}

TEST_F(HandleTest, WritingMarksBelongToOneSession) {
    std::string s1 = hqRegisterClientSession("u1", "a", "m1", "");
    // Both sessions belong to the same user and differ in the third argument, so the checks below
    // show that a mark is kept by session and not by user.
    std::string s2 = hqRegisterClientSession("u1", "a", "m2", "");
    ASSERT_TRUE(hqSetWritingFile(s1, "/s/a"));
    EXPECT_TRUE(hqIsWritingFile(s1, "/s/a").writing);
    writingAnswer other = hqIsWritingFile(s2, "/s/a");
    EXPECT_FALSE(other.writing);
    // Not writing is an ordinary answer without an error. The error is kept for an unknown
    // session, so a caller can tell the two apart.
    EXPECT_FALSE(other.err);
    EXPECT_TRUE(hqResetWritingFile(s1, "/s/a"));
    EXPECT_TRUE(hqResetWritingFile(s1, "/s/a"));
    EXPECT_FALSE(hqIsWritingFile(s1, "/s/a").writing);

    EXPECT_FALSE(hqSetWritingFile("404", "/s/a"));
    EXPECT_FALSE(hqResetWritingFile("404", "/s/a"));
    writingAnswer unknown = hqIsWritingFile("404", "/s/a");
    ASSERT_TRUE(unknown.err);
    EXPECT_EQ(unknown.err.text(), "Invalid session ID");
}

TEST_F(HandleTest, SwitchingMarkIsTakenOnce) {
    EXPECT_TRUE(hqSetEncryptSwitchingFile("/s/a", true));
    EXPECT_FALSE(hqSetEncryptSwitchingFile("/s/a", false)) << "a second conversion must wait";
    {
        // The marks have a mutex of their own, apart from globalGuard. The block lets go of it
        // before the next hq call. The stored value is the second argument of the call that took
        // the mark, so the refused call with false must not have changed it.
        std::lock_guard held(encryptSwitchingFilesSync);
        EXPECT_TRUE(encryptSwitchingFiles.at("/s/a")) << "the first mark stays as it was";
    }
    EXPECT_TRUE(hqIsEncryptSwitchingFile("/s/a"));
    EXPECT_FALSE(hqIsEncryptSwitchingFile("/s/b"));
    hqReleaseEncryptSwitchingFile("/s/a");
    EXPECT_FALSE(hqIsEncryptSwitchingFile("/s/a"));
    // Releasing a mark that is not held does nothing. The call after it passes false and still
    // returns true, because the result says whether the mark was taken, not what value it holds.
    hqReleaseEncryptSwitchingFile("/s/a");
    EXPECT_TRUE(hqSetEncryptSwitchingFile("/s/a", false));
}

}  // namespace
}  // namespace vorn
