// The questions file transactions ask of a session: writable folders, the
// ransomware and read-only rules, space and the folder-size look-up.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>

#include "testing/fakebin.h"
#include "testing/server.h"
#include "testing/tempdir.h"
#include "vornserver/background/foldersize.h"
#include "vornserver/core/common.h"
#include "vornserver/core/util.h"
#include "vornserver/hq/sharedState.h"
#include "vornserver/protocol/session.h"

namespace vorn {
namespace {

// Keeps a copy of the global server settings for the length of one test. The tests change modes
// and the measuring interval on the one shared `common`, so without the copy a mode left on would
// alter the answers of whichever test runs next.
class SessionPolicyTest : public ::testing::Test {
protected:
    void SetUp() override {
        vtest::serverEnv();
        // Copied only after serverEnv has run, so TearDown returns to the settings that hold once
        // the environment stands.
        saved_ = common.VornServerInfo.ServerInfo;
    }
    void TearDown() override { common.VornServerInfo.ServerInfo = saved_; }

    static config::server& server() { return common.VornServerInfo.ServerInfo; }

    // Sets both flags on each call, so that no case inherits one of them from the case before it.
    static void modes(bool wardlyn, bool manualLock) {
        server().WardlynMode = wardlyn;
        server().ManualLockMode = manualLock;
    }

    // A stored measurement of `folder`, `minutesAgo` old by the database's clock.
    static void storeSize(const std::string& folder, int64_t size, int minutesAgo) {
        // The row is keyed by the hash of the path. Deleting it first lets a test store the same
        // folder again and again, as the space tests do. A failed ASSERT leaves only this helper;
        // the calling test goes on.
        const int64_t id = stringHash(folder);
        ASSERT_FALSE(common.db.Exec("delete from folder_size_info where id = ?", id).err);
        ASSERT_FALSE(common.db
                         .Exec("insert into folder_size_info(id, full_path, used_size, scrutinized_at) values(?, ?, ?, "
                               "now() - interval ? minute)",
                               id, folder, size, minutesAgo)
                         .err);
    }

    // Looks the folder up by its exact path among those waiting to be measured, so a test must ask
    // with the same spelling it gave the look-up.
    static bool queued(const std::string& folder) {
        auto waiting = fsWaiting();
        return std::find(waiting.begin(), waiting.end(), folder) != waiting.end();
    }

    // Runs `run` and returns what it printed. GoogleTest allows a single stdout capture at a time,
    // so `run` must not start one itself.
    template <class F>
    static std::string output(F run) {
        testing::internal::CaptureStdout();
        run();
        return testing::internal::GetCapturedStdout();
    }

private:
    config::server saved_;
};

// The session of a type-2 user on a WORM drive.
void makeWorm(session& s) {
    s.userType = 2;
    s.folderTypeWorm = true;
    s.mountDiskType = 2;
}

// The folder is found by comparing the file's immediate parent with the registered ones, without
// regard to case. "/DATA/Docs/a.txt" has the parent "/DATA/Docs" and matches "/data/docs".
TEST_F(SessionPolicyTest, WritableFoldersAreParentsCompared) {
    session s;
    s.writableFolders["/data/docs"] = "/data/docs";
    modes(true, false);
    EXPECT_TRUE(s.isWritableFile("/DATA/Docs/a.txt"));
    EXPECT_FALSE(s.isWritableFile("/data/docs"));  // its parent is /data
    // Being somewhere below a writable folder is not enough: the parent here is "/data/docs/sub",
    // which is not registered.
    EXPECT_FALSE(s.isWritableFile("/data/docs/sub/a.txt"));
    // Guards against a prefix comparison, which would take "/data/docsx" for "/data/docs".
    EXPECT_FALSE(s.isWritableFile("/data/docsx/a.txt"));
    // The path accepted above is turned down once WardlynMode is off, so the list counts only in
    // that mode.
    modes(false, false);
    EXPECT_FALSE(s.isWritableFile("/DATA/Docs/a.txt"));
}

// Runs the rule over combinations of the two modes, the user type, the drive and the folder. The
// drive letters are those mounted for a registered client session, so the session under test must
// carry that session's ID.
TEST_F(SessionPolicyTest, RansomwareRule) {
    const std::string userID = "policy-ransom";
    const std::string sessionID = registerClientSession(userID, "127.0.0.1:1", "AA", "pc");
    // The last argument is what tells the two drives apart: E is mounted with the override, F
    // without it. Z in the table is never mounted.
    ASSERT_TRUE(setClientMounted(sessionID, "E", "/T1/e", true));
    ASSERT_TRUE(setClientMounted(sessionID, "F", "/T1/f", false));

    struct Case {
        const char* name;
        bool wardlyn, manualLock;
        int64_t userType;
        bool worm;
        std::string path;  // under /w/ the folder is writable
        std::string letter;
        bool refused;
    };
    // Under manual lock alone, only a letter mounted with the override lifts the refusal. With
    // both modes on, drive E no longer helps an ordinary user; a type-2 user gets through by a
    // writable folder or a WORM drive, and a type-0 user is refused even under /w.
    const Case cases[] = {
        {"no mode", false, false, 2, false, "/x/a.txt", "", false},
        {"no mode, WORM", false, false, 2, true, "/x/a.txt", "E", false},
        {"manual lock, no letter", false, true, 0, false, "/x/a.txt", "", true},
        {"manual lock, overriding drive", false, true, 0, false, "/x/a.txt", "E", false},
        {"manual lock, drive without override", false, true, 0, false, "/x/a.txt", "F", true},
        {"manual lock, unknown drive", false, true, 0, false, "/x/a.txt", "Z", true},
        {"manual lock, WORM is no exception", false, true, 2, true, "/x/a.txt", "", true},
        {"web protection alone", true, false, 0, false, "/x/a.txt", "", false},
        {"both, ordinary user", true, true, 0, false, "/x/a.txt", "E", true},
        {"both, writable folder", true, true, 2, false, "/w/a.txt", "", false},
        {"both, writable folder of a type-0 user", true, true, 0, false, "/w/a.txt", "", true},
        {"both, WORM", true, true, 2, true, "/x/a.txt", "", false},
        {"both, type 2 off WORM", true, true, 2, false, "/x/a.txt", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        modes(c.wardlyn, c.manualLock);
        session s;
        s.userID = userID;
        s.sessionID = sessionID;
        s.userType = c.userType;
        // makeWorm sets the user type to 2 itself, so it has to follow the assignment above, and a
        // WORM row of the table must say 2 as well.
        if (c.worm) makeWorm(s);
        s.writableFolders["/w"] = "/w";
        EXPECT_EQ(s.isRansomwarePrevention(c.letter, c.path), c.refused);
    }
}

TEST_F(SessionPolicyTest, ReadOnlyRule) {
    const std::string userID = "policy-readonly";
    const std::string sessionID = registerClientSession(userID, "127.0.0.1:2", "BB", "pc");
    // A second session of the same user. It makes the "created by another session" row depend on
    // the session ID, as a check by user alone would let that file through.
    const std::string otherID = registerClientSession(userID, "127.0.0.1:3", "CC", "pc2");
    ASSERT_TRUE(registerCreatedFile(sessionID, "/x/mine.txt", false, 3600));
    ASSERT_TRUE(registerCreatedFile(otherID, "/x/theirs.txt", false, 3600));

    struct Case {
        const char* name;
        bool wardlyn;
        int64_t userType;
        bool worm;
        bool registered;
        std::string path;
        bool readOnly;
    };
    // Outside web protection nothing is read-only. Inside it, a file stays writable for a type-2
    // user in a writable folder, on a WORM drive, or when this very session created it; the same
    // /x/mine.txt is read-only once the session has no ID.
    const Case cases[] = {
        {"outside web protection", false, 0, false, false, "/x/a.txt", false},
        {"outside web protection, WORM", false, 2, true, true, "/x/a.txt", false},
        {"type 2 in a writable folder", true, 2, false, false, "/w/a.txt", false},
        {"type 0 in a writable folder", true, 0, false, true, "/w/a.txt", true},
        {"no session ID", true, 0, false, false, "/x/mine.txt", true},
        {"no session ID, WORM", true, 2, true, false, "/x/a.txt", false},
        {"WORM", true, 2, true, true, "/x/a.txt", false},
        {"created by this session", true, 0, false, true, "/x/mine.txt", false},
        {"created by another session", true, 0, false, true, "/x/theirs.txt", true},
        {"not created", true, 0, false, true, "/x/a.txt", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Manual lock stays off for the whole table, so the answers depend on WardlynMode and the
        // session alone.
        modes(c.wardlyn, false);
        session s;
        s.userID = userID;
        s.userType = c.userType;
        if (c.worm) makeWorm(s);
        // Otherwise the ID stays empty, which is what the "no session ID" rows test.
        if (c.registered) s.sessionID = sessionID;
        s.writableFolders["/w"] = "/w";
        EXPECT_EQ(s.isReadonlyFile(c.path), c.readOnly);
    }
}

// Checks the drive's limit at its edge by storing a used size for the mount path and asking for a
// number of bytes. The stored size stands in for a real measurement, so the temporary folder can
// stay empty.
TEST_F(SessionPolicyTest, SpaceOfTheDrive) {
    vtest::TempDir dir;
    const std::string mount = dir.str();
    session s;
    s.userID = "policy-space";
    s.mountPath = mount;
    s.diskSize = 1000;
    modes(true, false);

    // 1000 - 900 leaves 100 bytes, and a request for exactly 100 is refused: the request must be
    // smaller than what is free.
    storeSize(mount, 900, 0);
    spaceAnswer a = s.isSpaceAvailable(100);
    EXPECT_FALSE(a.available);
    EXPECT_EQ(a.freeBytes, 100);
    EXPECT_EQ(a.expectedBytes, 100);
    // A size past the 64-bit range is no room either.
    a = s.isSpaceAvailable(std::numeric_limits<int64_t>::max());
    EXPECT_FALSE(a.available);
    EXPECT_EQ(a.freeBytes, 100);

    // One byte less in use leaves 101, so 100 fits. A positive answer carries zeros in both byte
    // fields, which therefore mean something only on refusal.
    storeSize(mount, 899, 0);
    a = s.isSpaceAvailable(100);
    EXPECT_TRUE(a.available);
    EXPECT_EQ(a.freeBytes, 0);
    EXPECT_EQ(a.expectedBytes, 0);

    // More is in use than the limit allows; the free space is given as 0, not as -200.
    storeSize(mount, 1200, 0);
    EXPECT_EQ(s.isSpaceAvailable(1).freeBytes, 0);

    // No limit, or no web protection: always room.
    s.diskSize = 0;
    // A gigabyte against a drive of 1000 bytes can only pass when the limit is not applied at all.
    EXPECT_TRUE(s.isSpaceAvailable(1 << 30).available);
    // The limit is put back, so that the next answer is due to the mode and not to a size of 0.
    s.diskSize = 1000;
    modes(false, false);
    EXPECT_TRUE(s.isSpaceAvailable(1 << 30).available);

    // A drive that cannot be examined has no room, with an error line.
    modes(true, false);
    // A path under the temporary folder that is never created, so its size cannot be found.
    s.mountPath = (dir / "missing").string();
    std::string out = output([&] { a = s.isSpaceAvailable(1); });
    EXPECT_FALSE(a.available);
    EXPECT_NE(out.find("Error occurred while checking the disk available space for the mouting point '" +
                       s.mountPath + "' for the user 'policy-space'"),
              std::string::npos)
        << out;
}

// The private folder has a limit of its own, with the same edge as the drive: 899 + 100 stays
// under 1000 and fits, 900 + 100 reaches it and does not.
TEST_F(SessionPolicyTest, SpaceOfThePrivateFolder) {
    vtest::TempDir dir;
    session s;
    s.userID = "policy-private";
    s.privatePath = dir.str();
    s.privatePathSize = 1000;
    storeSize(s.privatePath, 899, 0);
    EXPECT_TRUE(s.isPrivateSpaceAvailable(100));
    // Adding this request to the 899 bytes in use would overflow a signed 64-bit integer, and the
    // answer must still be a refusal.
    EXPECT_FALSE(s.isPrivateSpaceAvailable(std::numeric_limits<int64_t>::max()));
    storeSize(s.privatePath, 900, 0);
    EXPECT_FALSE(s.isPrivateSpaceAvailable(100));

    // A limit of 0 means no limit, although 900 bytes are still stored as used.
    s.privatePathSize = 0;
    EXPECT_TRUE(s.isPrivateSpaceAvailable(100));
    s.privatePathSize = 1000;
    // Without a private folder there is nothing to measure, so the limit of 1000 does not apply.
    s.privatePath = "";
    EXPECT_TRUE(s.isPrivateSpaceAvailable(100));

    s.privatePath = (dir / "missing").string();
    // Starts as true, so that the false expected below can only come from the call.
    bool room = true;
    const std::string out = output([&] { room = s.isPrivateSpaceAvailable(1); });
    EXPECT_FALSE(room);
    EXPECT_NE(out.find("Error occurred while checking the private folder size for the user 'policy-private'"),
              std::string::npos)
        << out;
}

TEST_F(SessionPolicyTest, FolderSizeAnswersTheStoredSizeAndQueuesStaleOnes) {
    vtest::TempDir dir;
    const std::string stale = (dir / "stale").string();
    const std::string fresh = (dir / "fresh").string();
    const std::string unmeasured = (dir / "unmeasured").string();
    const std::string placeholder = (dir / "placeholder").string();
    for (const auto& d : {stale, fresh, unmeasured, placeholder}) std::filesystem::create_directories(d);
    // With an interval of 10 minutes, the size measured 11 minutes ago is stale and the one of 9
    // minutes ago is fresh.
    server().UpdateFolderSizeIntervalMinutes = 10;
    storeSize(stale, 500, 11);
    storeSize(fresh, 700, 9);
    // A size of 0 recorded just now. It is recent, yet the folder is queued like one without a
    // row, so age alone does not decide.
    storeSize(placeholder, 0, 0);

    session s;
    s.userID = "policy-size";
    // The old size is returned without waiting, and the folder is queued for a new measurement by
    // the same call.
    auto r = s.getFolderSize(stale);
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value, 500);
    EXPECT_TRUE(queued(stale));

    r = s.getFolderSize(fresh);
    EXPECT_EQ(r.value, 700);
    EXPECT_FALSE(queued(fresh));

    // Neither folder has a usable size. Both give 0 without an error, so a caller cannot tell "not
    // measured yet" from "empty" by the result.
    for (const std::string& folder : {unmeasured, placeholder}) {
        r = s.getFolderSize(folder);
        ASSERT_FALSE(r.err);
        EXPECT_EQ(r.value, 0);
        EXPECT_TRUE(queued(folder)) << folder;
    }

    // A waiting folder is queued once.
    const size_t before = fsWaiting().size();
    (void)s.getFolderSize(stale);
    EXPECT_EQ(fsWaiting().size(), before);
}

// The look-up answers from the stored size at once and leaves the new
// measurement to a worker; once it is done the look-up gives the new size.
TEST_F(SessionPolicyTest, AStaleSizeIsMeasuredByAWorker) {
    vtest::FakeBin bin;
    // Stands in for the real du: it prints 33 and its first argument in du's own "size, tab, path"
    // form, which makes the measured size known beforehand.
    bin.program("du", "");
    bin.hook("du", R"(printf '33\t%s\n' "$1"; exit 0)");
    vtest::TempDir dir;
    const std::string folder = (dir / "measured").string();
    std::filesystem::create_directories(folder);
    server().UpdateFolderSizeIntervalMinutes = 10;
    storeSize(folder, 500, 11);
    session s;
    s.userID = "policy-size";

    vesk::Result<int64_t> first, second;
    const std::string out = output([&] {
        // Allows one worker before the look-up that needs it.
        fsMaxChannels = 1;
        first = s.getFolderSize(folder);
        // The second look-up must wait for the worker to finish, or it could still read the stored
        // 500.
        EXPECT_TRUE(fsWaitIdle());
        fsMaxChannels = 0;
        second = s.getFolderSize(folder);
    });
    ASSERT_FALSE(first.err) << first.err.text();
    EXPECT_EQ(first.value, 500);
    ASSERT_FALSE(second.err) << second.err.text();
    // The 33 that du printed counts units of 1024 bytes, which gives 33792.
    EXPECT_EQ(second.value, 33 * 1024);
    EXPECT_FALSE(queued(folder));  // measured just now
    EXPECT_NE(out.find("Finished scrutinize size of the folder '" + folder + "'"), std::string::npos) << out;
}

// A folder a client named is measured where its decision judged it: its
// path taken by a link to another folder before a worker is free leads the
// measurement nowhere else.
TEST_F(SessionPolicyTest, AJudgedFolderIsMeasuredWhereItWasJudged) {
    vtest::TempDir dir;
    const std::string folder = (dir / "team").string();
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(dir / "secret");
    vtest::writeFile(dir / "team" / "small", "x");
    // Four megabytes, well over the bound of one megabyte checked at the end, so measuring the
    // wrong folder cannot go unnoticed.
    vtest::writeFile(dir / "secret" / "big", std::string(4 << 20, 'x'));
    storeSize(folder, 500, 11);
    server().UpdateFolderSizeIntervalMinutes = 10;
    session s;
    s.userID = "policy-size";
    // The hold is taken while the path still leads to the real team folder; the look-up below
    // passes it on with the path.
    const auto held = vesk::HoldResolved(dir.str(), folder);
    ASSERT_TRUE(held.ok()) << held.err.text();

    vesk::Result<int64_t> first, second;
    const std::string out = output([&] {
        fsMaxChannels = 0;  // the folder waits until the path has changed
        first = s.getJudgedFolderSize(folder, held);
        // The judged folder lives on under another name, and its old path becomes a link. The
        // link's target is relative, so it leads to "secret" beside it.
        std::filesystem::rename(folder, dir / "moved");
        std::filesystem::create_directory_symlink("secret", folder);
        // A worker may run only from here on, after the swap, so it meets the changed path.
        fsMaxChannels = 1;
        fsCreateChannel();
        EXPECT_TRUE(fsWaitIdle());
        fsMaxChannels = 0;
        second = s.getFolderSize(folder);
    });
    ASSERT_FALSE(first.err) << first.err.text();
    EXPECT_EQ(first.value, 500);
    ASSERT_FALSE(second.err) << second.err.text();
    // How much a directory itself takes up depends on the file system, so the size is checked
    // against bounds instead of an exact number.
    EXPECT_GT(second.value, 0) << out;
    EXPECT_LT(second.value, 1 << 20) << out;  // the team folder's few bytes, never the secret megabytes
}

TEST_F(SessionPolicyTest, FolderSizeOfAFileOrNothing) {
    vtest::TempDir dir;
    const std::string file = (dir / "a.bin").string();
    vtest::writeFile(file, std::string(1234, 'x'));
    session s;
    vesk::Result<int64_t> r;
    // A plain file is answered with its own size, 1234 bytes, and a warning. It needs no worker,
    // so it must not enter the queue.
    const std::string out = output([&] { r = s.getFolderSize(file); });
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.value, 1234);
    EXPECT_NE(out.find("WARN"), std::string::npos) << out;
    EXPECT_NE(out.find("Requested folder size info. for '" + file + "' but it's not a folder, it's a file"),
              std::string::npos)
        << out;
    EXPECT_FALSE(queued(file));

    const std::string missing = (dir / "missing").string();
    // A path that does not exist is an error, unlike an unmeasured folder, which gives 0.
    r = s.getFolderSize(missing);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.text(), "The path '" + missing + "' doesn't exists");
}

}  // namespace
}  // namespace vorn
