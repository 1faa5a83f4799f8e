// The POSIX-style requests: the access test with the server's write rules, and
// chmod, chown and utimens with their refusals.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/printf.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "testing/server.h"
#include "testing/serverTr.h"
#include "testing/tempdir.h"
#include "vesk/util/path.h"
#include "vornserver/attributes/trAccess.h"
#include "vornserver/attributes/trChmod.h"
#include "vornserver/attributes/trChown.h"
#include "vornserver/attributes/trUtimens.h"
#include "vornserver/core/common.h"
#include "vornserver/hq/sharedState.h"
#include "vornserver/protocol/session.h"
#include "vornserver/state/holdfile.h"

namespace vorn {
namespace {

// Each test gets its own folder with one small file, a registered session for the user kim, and a
// copy of the settings to restore.
class PosixTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = vtest::serverEnv().storageRoot;
        // The process ID and the test's name keep the folder apart from those of other tests and
        // of runs at the same time, since mkdir must not find it there already.
        dir = "/posix_" + std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_EQ(::mkdir((root + dir).c_str(), 0755), 0);
        vtest::writeFile(root + dir + "/a.txt", "hello");
        s.userID = "kim";
        s.orgID = "O1";
        s.logined = true;
        s.sessionID = registerClientSession("kim", "127.0.0.1:1", "", "");
        saved = common.VornServerInfo;
    }
    // Holds, locks and sessions live in shared state, not in the fixture. Those of the user
    // "other" are dropped here too, so a test that stops halfway does not leave them to the next
    // one.
    void TearDown() override {
        common.VornServerInfo = saved;
        releaseHoldFiles("other");
        unlockAllFiles("other");
        unregisterClientSession(s.sessionID);
    }

    // Sends one access request and returns its verdict. A denied access is still a successful
    // request, so result must be "1" even where the value is -1.
    int16_t access(const std::string& path, int16_t mode) {
        trAccess t;
        EXPECT_TRUE(vtest::runTr(t, s, "ACCS", {vtest::text(path), vtest::i16(mode)}));
        EXPECT_EQ(t.result.v, "1") << t.resultText.v;
        return t.resultValue.v;
    }

    std::string root, dir;
    session s;
    config::vornServer saved;
};

// Follows one file through holds and locks, changing one condition at a time. Reading is asked
// again after each refusal to show that only the write answer is overridden.
TEST_F(PosixTest, AccessReadIsNeverForcedWriteIsForcedByAnotherUsersHoldOrLock) {
    const std::string file = dir + "/a.txt";
    const std::string full = root + file;
    // The starting point: with no hold or lock both modes are allowed, so each later -1 comes from
    // the state set up just before it.
    EXPECT_EQ(access(file, 4), 0);
    EXPECT_EQ(access(file, 2), 0);

    // The user's own hold does not refuse writing; another user's does.
    holdFile(101, holdfile::ReadHold, full, "kim", false);
    EXPECT_EQ(access(file, 2), 0);
    // Both holds are read holds, so what counts is whose hold it is: kim's own left writing at 0,
    // and this one turns it into -1.
    holdFile(102, holdfile::ReadHold, full, "other", false);
    EXPECT_EQ(access(file, 2), -1);
    EXPECT_EQ(access(file, 4), 0);
    // Both holds have to go before the lock part, or the other user's hold would go on refusing
    // writes and hide what the lock does.
    releaseHoldFile(101);
    releaseHoldFile(102);

    // Another user's manual lock refuses writing unless the file was created by
    // this session or is co-authoring; a folder is never forced.
    common.VornServerInfo.ServerInfo.ManualLockMode = true;
    const std::string otherSession = registerClientSession("other", "127.0.0.1:2", "", "");
    // The lock belongs to another user and another session; 1 is the value for a lock obtained,
    // without which the refusal below would prove nothing.
    ASSERT_EQ(lockFile(full, "other", otherSession, false), 1);
    EXPECT_EQ(access(file, 2), -1);
    EXPECT_EQ(access(file, 4), 0);
    // The lock stays in place here: having created the file is enough for this session to write
    // it.
    registerCreatedFile(s.sessionID, full, false, 0);
    EXPECT_EQ(access(file, 2), 0);
    // Taken back so that the next 0 can only come from co-authoring.
    unregisterCreatedFile(s.sessionID, full);
    setCoauthorFile(full, "other", false);
    EXPECT_EQ(access(file, 2), 0);
    releaseCoauthorFile(full, "other", true);
    // The result is not checked because the answer does not depend on it: the write test returns
    // for a folder before it looks at locks.
    lockFile(root + dir, "other", otherSession, false);
    EXPECT_EQ(access(dir, 2), 0);
    unregisterClientSession(otherSession);
}

// Separates two kinds of answer: a path inside the root with nothing there succeeds with -1, while
// a path that is empty or leaves the root fails the request.
TEST_F(PosixTest, AMissingPathAnswersMinusOneAndEscapingOrEmptyPathsAreInvalid) {
    // Mode 0 asks only whether the path exists.
    EXPECT_EQ(access(dir + "/missing.txt", 0), -1);
    // The third path starts in a real folder and climbs out from there, so looking at the start of
    // the text alone would not catch it.
    for (const std::string& bad : {std::string(""), std::string("/../x"), dir + "/../../etc/passwd"}) {
        trAccess t;
        ASSERT_TRUE(vtest::runTr(t, s, "ACCS", {vtest::text(bad), vtest::i16(0)}));
        EXPECT_EQ(t.result.v, "0") << bad;
        EXPECT_EQ(t.resultText.v, "Invalid request") << bad;
    }
    // A link leading out of the root is refused before any call.
    vtest::TempDir outside;
    // The path sent below has no ".." in it; only resolving the link shows that it ends outside
    // the root.
    ASSERT_EQ(::symlink(outside.path().c_str(), (root + dir + "/out").c_str()), 0);
    vtest::writeFile(outside.path() / "f", "x");
    ::chmod((outside.path() / "f").c_str(), 0600);
    trChmod t;
    ASSERT_TRUE(vtest::runTr(t, s, "CHMD", {vtest::text(dir + "/out/f"), vtest::i32(0777)}));
    EXPECT_EQ(t.resultText.v, "Invalid request");
    // Reads the mode from the target itself: the refusal text alone would not show that the file
    // was left at 0600.
    struct stat st {};
    ASSERT_EQ(::stat((outside.path() / "f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The mode is masked with 0777 before the call, so 04755 arrives as 0755: the set-user-ID bit is
// dropped and the request still succeeds.
TEST_F(PosixTest, ChmodKeepsOnlyThePermissionBits) {
    trChmod t;
    ASSERT_TRUE(vtest::runTr(t, s, "CHMD", {vtest::text(dir + "/a.txt"), vtest::i32(04755)}));
    EXPECT_EQ(t.result.v, "1");
    EXPECT_EQ(t.resultValue.v, 0);
    struct stat st {};
    ASSERT_EQ(::stat((root + dir + "/a.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    // A missing file passes the shared checks but cannot be opened, so the request succeeds and
    // carries -1.
    trChmod missing;
    ASSERT_TRUE(vtest::runTr(missing, s, "CHMD", {vtest::text(dir + "/none"), vtest::i32(0644)}));
    EXPECT_EQ(missing.result.v, "1");
    EXPECT_EQ(missing.resultValue.v, -1);
}

// Zero as owner or as group gives -1 without a call, while any other pair reaches chown.
TEST_F(PosixTest, ChownRefusesTheSuperuserAndChangesOtherwise) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
    const std::string full = root + dir + "/a.txt";
    // The owner is an ordinary one here, so the group of 0 alone causes the refusal.
    trChown zero;
    ASSERT_TRUE(vtest::runTr(zero, s, "CHOW", {vtest::text(dir + "/a.txt"), vtest::i32(1234), vtest::i32(0)}));
    EXPECT_EQ(zero.resultValue.v, -1);
    trChown t;
    ASSERT_TRUE(vtest::runTr(t, s, "CHOW", {vtest::text(dir + "/a.txt"), vtest::i32(1234), vtest::i32(1234)}));
    EXPECT_EQ(t.resultValue.v, 0);
    struct stat st {};
    ASSERT_EQ(::stat(full.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 1234u);
    // The file belongs to 1234 by now. Sending owner 0 with the group left alone (-1) must keep
    // that, as the second stat shows.
    trChown root0;
    ASSERT_TRUE(vtest::runTr(root0, s, "CHOW", {vtest::text(dir + "/a.txt"), vtest::i32(0), vtest::i32(-1)}));
    EXPECT_EQ(root0.resultValue.v, -1);
    ASSERT_EQ(::stat(full.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
}

// The values follow the path as access seconds, access nanoseconds, modify seconds, modify
// nanoseconds.
TEST_F(PosixTest, UtimensSetsBothTimesOmitKeepsOneAndAFolderGivesMinusOne) {
    const std::string full = root + dir + "/a.txt";
    trUtimens t;
    // Distinct seconds and nanoseconds for the two times would expose a swap between them.
    ASSERT_TRUE(vtest::runTr(t, s, "UTIM",
                             {vtest::text(dir + "/a.txt"), vtest::i32(1000000000), vtest::i32(5), vtest::i32(1100000000),
                              vtest::i32(7)}));
    EXPECT_EQ(t.result.v, "1");
    EXPECT_EQ(t.resultValue.v, 0);
    struct stat st {};
    ASSERT_EQ(::stat(full.c_str(), &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
    EXPECT_EQ(st.st_mtim.tv_sec, 1100000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 7);

    // UTIME_OMIT in the last field makes the modify seconds of 0 count for nothing: the access
    // time moves to 1200000000 and the modify time stays 1100000000.
    trUtimens omit;
    ASSERT_TRUE(vtest::runTr(omit, s, "UTIM",
                             {vtest::text(dir + "/a.txt"), vtest::i32(1200000000), vtest::i32(0), vtest::i32(0),
                              vtest::i32(UTIME_OMIT)}));
    ASSERT_EQ(::stat(full.c_str(), &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, 1200000000);
    EXPECT_EQ(st.st_mtim.tv_sec, 1100000000);

    // The times are set through a descriptor open for writing, which a folder does not allow; the
    // failed open becomes -1 in a successful answer.
    trUtimens folder;
    ASSERT_TRUE(vtest::runTr(folder, s, "UTIM",
                             {vtest::text(dir), vtest::i32(1), vtest::i32(0), vtest::i32(1), vtest::i32(0)}));
    EXPECT_EQ(folder.result.v, "1");
    EXPECT_EQ(folder.resultValue.v, -1);
}

// The checks the three changes share, each with its own texts: a read-only
// drive refuses all three; native WORM refuses a mode or time change of a file
// this session did not make, and leaves the owner change alone.
TEST_F(PosixTest, ReadonlyDrivesAndNativeWormRefuseTheChangesWithTheirTexts) {
    const std::string file = dir + "/a.txt";
    const std::string server = root + file;
    // One request kind with the texts it must answer; "%s" is filled with the server path, not the
    // path the client sent.
    struct Case {
        std::string code;
        const char* readonlyText;
        const char* wormText;  // null: WORM lets it through
    };
    const std::vector<Case> cases = {
        {"CHMD",
         "Requested an access for '%s' but the drive type is READONLY, so the request has been denied",
         "Requested changes a mode for '%s' rejected because of the server running as Native WORM mode"},
        {"CHOW",
         "Requested an access for '%s' but the drive type is READONLY, so the request has been denied", nullptr},
        {"UTIM",
         "Requested an change a time for '%s' but the drive type is READONLY, so the request has been denied",
         "Requested set a file time for '%s' rejected because the server running as Native WORM mode"},
    };
    // Sends the request the code names, with values that would visibly change the file if it got
    // through, and returns result and text.
    const auto run = [&](const Case& c) -> std::pair<std::string, std::string> {
        // The pair holds copies, so it outlives the request object declared in the branch.
        const auto answer = [](const sessionbase& t) { return std::pair{t.result.v, t.resultText.v}; };
        if (c.code == "CHMD") {
            trChmod t;
            EXPECT_TRUE(vtest::runTr(t, s, c.code, {vtest::text(file), vtest::i32(0600)}));
            return answer(t);
        }
        if (c.code == "CHOW") {
            trChown t;
            EXPECT_TRUE(vtest::runTr(t, s, c.code, {vtest::text(file), vtest::i32(4321), vtest::i32(4321)}));
            return answer(t);
        }
        trUtimens t;
        EXPECT_TRUE(vtest::runTr(t, s, c.code,
                                 {vtest::text(file), vtest::i32(1), vtest::i32(0), vtest::i32(1), vtest::i32(0)}));
        return answer(t);
    };
    // Compared with the state after all the refusals, to show that none of them touched the file.
    struct stat before {};
    ASSERT_EQ(::stat(server.c_str(), &before), 0);
    for (const Case& c : cases) {
        // Each half starts from the saved settings, so only one reason to refuse is switched on at
        // a time.
        common.VornServerInfo = saved;
        common.VornServerInfo.ServerInfo.WardlynMode = true;
        auto [result, text] = run(c);
        EXPECT_EQ(result, "0") << c.code;
        EXPECT_NE(text.find(fmt::sprintf(c.readonlyText, server)), std::string::npos) << c.code << ": " << text;

        common.VornServerInfo = saved;
        common.VornServerInfo.ServerInfo.KelmWendalMode = true;
        common.VornServerInfo.KelmWendal.NativeWORM = true;
        // With no WORM text there is no refusal to compare. The request is not sent either: run as
        // root it would change the owner to 4321 and break the comparison at the end.
        if (c.wormText == nullptr) continue;
        std::tie(result, text) = run(c);
        EXPECT_EQ(result, "0") << c.code;
        EXPECT_NE(text.find(fmt::sprintf(c.wormText, server)), std::string::npos) << c.code << ": " << text;
    }
    struct stat after {};
    ASSERT_EQ(::stat(server.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    // A time change that got through would have set this to 1.
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
}

}  // namespace
}  // namespace vorn
