/*
 * Follows a connection's session from Init, which enters it in the global table, to Release, which
 * takes it out and clears up what it still holds. On the way it checks the listing handles, the
 * count of active users, the flush of the file-action log and the lines shown on an appliance's
 * screen. The last tests ask whether a client-session ID belongs to a user, both in process and
 * through headquarters. The session table, the settings and the database are shared by the tests,
 * so a session that was given to Init must be released before its test ends, or later counts are
 * wrong.
 */
#include "vornserver/protocol/session.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testing/hqserver.h"
#include "testing/lcdRecorder.h"
#include "testing/server.h"
#include "testing/tempdir.h"
#include "vesk/base/clock.h"
#include "vesk/base/failure.h"
#include "vornserver/core/common.h"
#include "vornserver/hq/hq_testing.h"
#include "vornserver/protocol/logOnDB.h"
#include "vornserver/state/sessionRegistry.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Puts a test clock in place of the real one. Time then moves only by advance(), which lets the
// expiry test hit an age to the second.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        (void)vtest::serverEnv();
        clock = std::make_shared<vesk::TestClock>(vesk::localDateTime(2026, 3, 1, 10));
        scoped = std::make_unique<vesk::ScopedClock>(clock);
    }
    void TearDown() override { scoped.reset(); }

    std::shared_ptr<vesk::TestClock> clock;
    std::unique_ptr<vesk::ScopedClock> scoped;
};

// Counts the whole table, under the lock that guards it. A test that expects an exact number
// relies on earlier tests having released their sessions.
size_t liveSessions() {
    std::lock_guard lock(sessionsSync);
    return sessions.size();
}

TEST_F(SessionTest, ListingHandlesCountFromOneAndWrapBeforeTheLargestInteger) {
    session s;
    EXPECT_EQ(s.generateFindInfoHandle("/T1/a", "*", {"x", "y"}).handle, 1);
    EXPECT_EQ(s.generateFindInfoHandle("/T1/b", "*", {}).handle, 2);
    // One step before the end of the range: the next handle is 2147483646, and the one after that
    // would be the largest 32-bit integer, so counting starts again at 1.
    s.findInfoHandleSeed = 2147483645;
    EXPECT_EQ(s.generateFindInfoHandle("/T1/c", "*", {}).handle, 2147483646);
    EXPECT_EQ(s.generateFindInfoHandle("/T1/d", "*", {}).handle, 1);

    auto [listing, found] = s.getFindInfo(1);
    ASSERT_TRUE(found);
    EXPECT_EQ(listing.path, "/T1/d");  // the new listing replaced the old one of the same handle
    // Handle 2 was not reused, so its listing outlives the wrap.
    auto [first, kept] = s.getFindInfo(2);
    ASSERT_TRUE(kept);
    EXPECT_EQ(first.path, "/T1/b");
    s.releaseFindInfoHandle(2);
    EXPECT_FALSE(s.getFindInfo(2).second);
    s.releaseFindInfoHandle(77);  // unknown: ignored
}

TEST_F(SessionTest, ListingsOlderThanAMinuteGoWhenTheNextIsMade) {
    struct Case {
        seconds age;
        bool kept;
    };
    // An age of exactly 60 seconds is still kept; the listing goes only when it is older than
    // that.
    for (const Case& c : {Case{seconds(59), true}, Case{seconds(60), true}, Case{seconds(61), false}}) {
        // A new session for each case. The clock keeps running on from case to case, but the age
        // counts from this session's own listing.
        session s;
        const int32_t old = s.generateFindInfoHandle("/T1/old", "*", {"a"}).handle;
        clock->advance(c.age);
        EXPECT_TRUE(s.getFindInfo(old).second);  // nothing expires until the next listing
        // Making this listing is what sweeps out the expired ones.
        s.generateFindInfoHandle("/T1/new", "*", {});
        EXPECT_EQ(s.getFindInfo(old).second, c.kept) << c.age.count();
    }
}

TEST_F(SessionTest, ActiveConnectionsCountDistinctUsers) {
    // Shows that no session was left in the table, which the exact counts below depend on.
    EXPECT_EQ(getActiveConnections(), 0);
    session a1, a2, anonymous, anonymous2;
    a1.Init("127.0.0.1:10080", "10.0.0.1:5000");
    a2.Init("127.0.0.1:10080", "10.0.0.2:5000");
    anonymous.Init("127.0.0.1:10080", "10.0.0.3:5000");
    anonymous2.Init("127.0.0.1:10080", "10.0.0.4:5000");
    a1.userID = "A";
    a2.userID = "A";
    // Four connections but two users: A, connected twice, and the empty user ID that both
    // anonymous sessions share.
    EXPECT_EQ(getActiveConnections(), 2);
    a2.userID = "B";
    // Now A, B and the empty ID.
    EXPECT_EQ(getActiveConnections(), 3);
    for (session* s : {&a1, &a2, &anonymous, &anonymous2}) s->Release();
    EXPECT_EQ(getActiveConnections(), 0);
}

TEST_F(SessionTest, InitJoinsTheTableWithItsAddressesAndReleaseLeavesIt) {
    session s;
    s.Init("127.0.0.1:10080", "10.0.0.7:4000");
    EXPECT_EQ(s.localAddress, "127.0.0.1:10080");
    EXPECT_EQ(s.clientAddress, "10.0.0.7:4000");
    EXPECT_FALSE(s.logined);
    EXPECT_FALSE(s.confirmedMachine);
    // The zero time: the first full-private-folder report is never held back.
    EXPECT_EQ(s.lastReportPrivatePathFull, vesk::Clock::time_point{});
    EXPECT_EQ(liveSessions(), 1u);
    s.Release();
    EXPECT_EQ(liveSessions(), 0u);
}

// Runs the same clean-up twice, the second time with a database that refuses the log rows. A
// failed flush must not stop the steps of Release that remove files and take the session out of
// the table.
TEST_F(SessionTest, ReleaseRemovesUnfinishedFilesAndLeavesEvenWhenTheFlushFails) {
    for (bool failingFlush : {false, true}) {
        vtest::TempDir dir;
        auto make = [&](const std::string& name) {
            vtest::writeFile(dir / name, "partial");
            return (dir / name).string();
        };
        session s;
        s.Init("127.0.0.1:10080", "10.0.0.8:4000");
        s.userID = "u1";
        // These two name finished targets. They must survive Release with their contents, while
        // the temporary entries made for the same names below must go.
        s.lastCreatedPrivateFile = make("private.target");
        s.lastCreatedDirectUploadFile = make("upload.target");
        {
            // The folder descriptor is closed at the end of this block; the temporary entries stay
            // with the session until Release.
            vesk::UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            s.privateUpload = std::make_unique<vesk::files::TemporaryEntry>();
            ASSERT_EQ(s.privateUpload->create(folder.get(), "private.target", 0666), 0);
            ASSERT_EQ(::write(s.privateUpload->fd(), "unsent", 6), 6);
            s.directUpload = std::make_unique<vesk::files::TemporaryEntry>();
            ASSERT_EQ(s.directUpload->create(folder.get(), "upload.target", 0666), 0);
            ASSERT_EQ(::write(s.directUpload->fd(), "unsent", 6), 6);
        }
        const std::string doc1 = make("doc1"), doc2 = make("doc2");
        // Documents are numbered from 1 in the order they are registered, and a number not given
        // out yields an empty path.
        EXPECT_EQ(s.registerTakeoutDomesticDocument(doc1), 1);
        EXPECT_EQ(s.registerTakeoutDomesticDocument(doc2), 2);
        EXPECT_EQ(s.getTakeoutDomesticDocument(2), doc2);
        EXPECT_EQ(s.getTakeoutDomesticDocument(3), "");
        // Leaves one read action pending in the log, the single row that Release has to flush.
        s.rwlog->add("/T1/read.txt", 10, 0);
        s.generateFindInfoHandle("/T1", "*", {"a"});
        const auto readRows = [] {
            int64_t n = 0;
            EXPECT_FALSE(common.db
                             .QueryRow("select count(*) from data_log where ui_userid = 'u1' and dl_type = 'FR' and "
                                       "dl_filepath = '/T1/read.txt'")
                             .Scan(n));
            return n;
        };
        // Rows of an earlier round stay in the table, so the test compares the count before and
        // after instead of expecting a fixed number.
        const int64_t rowsBefore = readRows();

        if (failingFlush) {
            // With the table renamed away the insert fails, while the connection to the database
            // itself stays usable.
            ASSERT_FALSE(common.db.Exec("rename table data_log to data_log_away").err);
        }
        testing::internal::CaptureStdout();
        s.Release();
        const std::string out = testing::internal::GetCapturedStdout();
        if (failingFlush) {
            // The table must be back before the kept row can be written.
            ASSERT_FALSE(common.db.Exec("rename table data_log_away to data_log").err);
            // The row the database refused is kept for it, not lost.
            EXPECT_TRUE(writeKeptFileActions());
        }

        EXPECT_EQ(liveSessions(), 0u) << failingFlush;
        EXPECT_TRUE(s.findInfos.empty());
        for (const char* name : {"doc1", "doc2"}) {
            EXPECT_FALSE(fs::exists(dir / name)) << name << " " << failingFlush;
        }
        EXPECT_EQ(vtest::readFile(dir / "private.target"), "partial") << failingFlush;
        EXPECT_EQ(vtest::readFile(dir / "upload.target"), "partial") << failingFlush;
        // The unsent bytes were in temporary files only, and none of these may be left in the
        // folder.
        EXPECT_TRUE(vtest::temporaryFiles(dir.path()).empty()) << failingFlush;
        EXPECT_EQ(out.find("Failed to write 1 rows of the file-action log; they are kept and written again.") !=
                      std::string::npos,
                  failingFlush)
            << out;
        // Exactly one more row in both rounds: written by Release itself in the first, by
        // writeKeptFileActions in the second.
        EXPECT_EQ(readRows(), rowsBefore + 1) << failingFlush;
        EXPECT_EQ(keptFileActions(), 0u);
    }
}

TEST_F(SessionTest, ReleaseShowsTheLeavingApplianceUserOnTheScreen) {
    struct Case {
        const char* name;
        bool appliance;
        bool display;
        std::string user;
        std::vector<vtest::LcdLine> shown;
    };
    const std::vector<Case> cases = {
        {"appliance user leaves, one other left", true, true, "kim",
         {{"info", "User 'kim' gone", lcdGreen, 0}, {"tail", "1 users", lcdBlack, lcdYellow}}},
        {"no display", true, false, "kim", {}},
        {"nobody logged in", true, true, "", {}},
        {"not an appliance", false, true, "kim", {}},
    };
    auto& server = common.VornServerInfo.ServerInfo;
    for (const Case& c : cases) {
        vtest::ScopedLcdRecorder screen(c.display);
        server.KelmApplianceMode = c.appliance;
        // The second session stays connected while the first leaves, which is why the screen
        // reports "1 users".
        session other, leaving;
        other.Init("127.0.0.1:10080", "10.0.0.1:1");
        other.userID = "lee";
        leaving.Init("127.0.0.1:10080", "10.0.0.2:1");
        leaving.userID = c.user;
        leaving.Release();
        // Switched off before the other session is released, so that its leaving adds no lines to
        // the recorder.
        server.KelmApplianceMode = false;
        other.Release();
        EXPECT_EQ(screen.lines(), c.shown) << c.name;
    }
}

// The parameter tells useHq whether to go through headquarters. Both ways must give the same
// verdicts and messages.
class SessionValidation : public vtest::HqTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SessionValidation, UnknownMismatchedAndValidIDs) {
    useHq(GetParam());
    const std::string id = hqRegisterClientSession("u1", "10.0.0.1", "aa:bb", "pc");
    struct Case {
        std::string sessionID, userID;
        bool valid;
        std::string message;
    };
    // The ID is looked up before its owner is compared, so an unknown ID and one of another user
    // give different messages. A valid one leaves the message empty.
    for (const Case& c : {Case{"999", "u1", false, "Invalid session ID"}, Case{id, "u2", false, "user ID mismatch"},
                          Case{id, "u1", true, ""}}) {
        sessionCheck got = globalSessionValidateCheck(c.sessionID, c.userID);
        EXPECT_EQ(got.valid, c.valid) << c.sessionID << " " << c.userID;
        EXPECT_EQ(got.message, c.message) << c.sessionID << " " << c.userID;
    }
}

INSTANTIATE_TEST_SUITE_P(InProcessAndHeadquarters, SessionValidation, ::testing::Values(false, true));

class SessionValidationHq : public vtest::HqTest {};

TEST_F(SessionValidationHq, AnUnreadableAnswerIsRaised) {
    useHq(true);
    // The scripted reply is a proper frame whose content is not JSON. It must raise a Failure,
    // since returning "invalid" would pass off a broken answer as a verdict on the ID.
    hq->script({vtest::HqReply{{vtest::hqFrame("not json")}}});
    testing::internal::CaptureStdout();
    EXPECT_THROW(globalSessionValidateCheck("1", "u1"), vesk::Failure);
    testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace vorn
