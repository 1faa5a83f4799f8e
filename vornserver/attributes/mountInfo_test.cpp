// Mount, size and storage information, and the client's drive-letter records.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/fakebin.h"
#include "testing/server.h"
#include "testing/serverTr.h"
#include "vornserver/attributes/trGetSizeInfo.h"
#include "vornserver/attributes/trGetStorageSize.h"
#include "vornserver/attributes/trResetMountInfo.h"
#include "vornserver/attributes/trSetMountInfo.h"
#include "vornserver/core/common.h"
#include "vornserver/core/util.h"
#include "vornserver/hq/sharedState.h"
#include "vornserver/protocol/session.h"

namespace vorn {
namespace {

// Runs as a logged-in user with no registered client session; the test that needs a session
// registers one itself.
class MountInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = vtest::serverEnv().storageRoot;
        s.userID = "kim";
        s.logined = true;
        // The settings are shared by the whole process and the size test overwrites them, so the
        // copy is put back after each test.
        saved = common.VornServerInfo;
    }
    void TearDown() override { common.VornServerInfo = saved; }

    std::string root;
    session s;
    config::vornServer saved;
};

// Sizes travel as two signed 32-bit halves, so the expected values are bit patterns rather than
// plain numbers.
TEST_F(MountInfoTest, SizeHalvesOutsideAndInsideTheVault) {
    const std::string dir = "/size_" + std::to_string(::getpid());
    ASSERT_EQ(::mkdir((root + dir).c_str(), 0755), 0);
    // 3 GiB is 3221225472, which fits the low half but sets its top bit: as int32_t it reads
    // -1073741824, with a high half of 0.
    const int64_t used = int64_t{3} << 30;
    // The folder on disk is empty, so a used size of 3 GiB can only come from this row, keyed by
    // the hash of the full server path.
    ASSERT_FALSE(common.db
                     .Exec("replace into folder_size_info(id, full_path, used_size, scrutinized_at) "
                           "values(?, ?, ?, now())",
                           int64_t{stringHash(root + dir)}, root + dir, used)
                     .err);
    // Outside the vault the storage size has no effect on the answer: free is a high half of 1 and
    // total a low half of 1. In the vault, free is the quota less the used size: 10 - 3 = 7 GiB =
    // 7516192768 = 1 * 4294967296 + 3221225472, hence high 1 and low 3221225472. With a quota of 2
    // GiB the difference would be negative and is given as 0.
    struct Case {
        bool vault;
        int64_t storageGiB;
        int32_t freeLow, freeHigh, totalLow;
    } cases[] = {
        {false, 10, 1, 0, 1},
        {true, 10, int32_t(3221225472u), 1, 0},  // 7 GiB free
        {true, 2, 0, 0, 0},                      // over the quota: nothing free
    };
    for (const Case& c : cases) {
        common.VornServerInfo.ServerInfo.VaultMode = c.vault;
        common.VornServerInfo.ServerInfo.StorageSize = c.storageGiB;
        trGetSizeInfo t;
        ASSERT_TRUE(vtest::runTr(t, s, "G102", {vtest::text(dir)}));
        EXPECT_EQ(t.result.v, "1") << t.resultText.v;
        EXPECT_EQ(t.freeSizeLow.v, c.freeLow);
        EXPECT_EQ(t.freeSizeHigh.v, c.freeHigh);
        EXPECT_EQ(t.totalSizeLow.v, c.totalLow);
        EXPECT_EQ(t.totalSizeHigh.v, 0);
        EXPECT_EQ(t.usedSizeLow.v, int32_t(3221225472u));
        EXPECT_EQ(t.usedSizeHigh.v, 0);
    }

    // A folder that does not exist is a failure with a text, not a size of zero.
    trGetSizeInfo missing;
    ASSERT_TRUE(vtest::runTr(missing, s, "G102", {vtest::text(dir + "/none")}));
    EXPECT_EQ(missing.result.v, "0");
    EXPECT_NE(missing.resultText.v.find("doesn't exists"), std::string::npos) << missing.resultText.v;
}

// The sizes are read from the second and third columns of df's data line and multiplied by 1024.
TEST_F(MountInfoTest, StorageSizeFromDf) {
    // 1000 blocks give 1024000 bytes and 250 give 256000. A header alone, a column that is absent
    // and one that is no number ("x12") each count as 0 without failing the request, and a bad
    // size does not spoil the used value beside it: 7 blocks still give 7168.
    struct Case {
        std::string output;
        int64_t size, used;
    } cases[] = {
        {"Filesystem 1K-blocks Used Available Use% Mounted on\n", 0, 0},
        {"Filesystem 1K-blocks Used Available Use% Mounted on\n/dev/sda1 1000 250 750 25% /\n", 1024000, 256000},
        {"Filesystem 1K-blocks Used\n/dev/sda1 1000\n", 1024000, 0},
        {"Filesystem\n/dev/sda1 x12 7\n", 0, 7168},
    };
    vtest::FakeBin bin;
    for (const Case& c : cases) {
        bin.program("df", c.output);
        trGetStorageSize t;
        ASSERT_TRUE(vtest::runTr(t, s, "MGSS", {}));
        EXPECT_EQ(t.result.v, "1");
        EXPECT_EQ(t.size.v, c.size) << c.output;
        EXPECT_EQ(t.usedSize.v, c.used) << c.output;
    }
    // The last run stands for the others: df gets the service path as its one argument, so it
    // reports on the file system holding the storage.
    auto calls = bin.calls("df");
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().args, std::vector<std::string>{common.VornServerInfo.ServerInfo.ServicePath});
}

TEST_F(MountInfoTest, MountLettersKeepTheLastPathAndNeedARegisteredSession) {
    // No client session is registered yet, so setting and resetting are both refused, each with
    // its own text.
    trSetMountInfo noSession;
    ASSERT_TRUE(vtest::runTr(noSession, s, "SMIF", {vtest::text("X"), vtest::text("/a"), vtest::flag(false)}));
    EXPECT_EQ(noSession.result.v, "0");
    EXPECT_NE(noSession.resultText.v.find("Can't find the session to SetMountInfo"), std::string::npos);
    trResetMountInfo noSessionReset;
    ASSERT_TRUE(vtest::runTr(noSessionReset, s, "RMIF", {vtest::text("X")}));
    EXPECT_NE(noSessionReset.resultText.v.find("Can't find the session to ResetMountInfo"), std::string::npos);

    s.sessionID = registerClientSession("kim", "127.0.0.1:1", "", "");
    // The same letter is set twice; the lookup below must find the second path, not the first or
    // an error.
    for (const char* path : {"/first", "/second"}) {
        trSetMountInfo t;
        ASSERT_TRUE(vtest::runTr(t, s, "SMIF", {vtest::text("X"), vtest::text(path), vtest::flag(true)}));
        EXPECT_EQ(t.result.v, "1");
    }
    auto mount = getClientMountInfo(s.sessionID, "X");
    EXPECT_FALSE(mount.err);
    EXPECT_EQ(mount.serverPath, "/second");
    EXPECT_TRUE(mount.overrideManualLockMode);

    // The session is registered by now, so this refusal is due to the empty letter alone.
    trSetMountInfo empty;
    ASSERT_TRUE(vtest::runTr(empty, s, "SMIF", {vtest::text(""), vtest::text("/a"), vtest::flag(false)}));
    EXPECT_EQ(empty.resultText.v, "Invalid request");
    trResetMountInfo reset;
    ASSERT_TRUE(vtest::runTr(reset, s, "RMIF", {vtest::text("X")}));
    EXPECT_EQ(reset.result.v, "1");
    // After a reset the letter is unknown again, which the lookup reports as an error rather than
    // an empty path.
    EXPECT_TRUE(getClientMountInfo(s.sessionID, "X").err);
    unregisterClientSession(s.sessionID);
}

}  // namespace
}  // namespace vorn
