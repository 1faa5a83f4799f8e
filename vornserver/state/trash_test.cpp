#include "vornserver/state/trash.h"

#include <gtest/gtest.h>

#include "vornserver/state/lookups_testing.h"

namespace vorn {
namespace {

using vtest::sqlExec;

void addTrashRow(int64_t uid, const std::string& trashPath = "") {
    sqlExec("insert into trash_info(ui_userid, fi_folderid, ti_path, ti_fullpath, ti_isfolder, ti_trashpath, ti_size) "
            "values('u1', '', '', ?, 0, ?, 0)",
            {uid, trashPath});
}

void addVaultTrashRow(int64_t id, const std::string& trashPath = "") {
    sqlExec("insert into vault_trash(id, user_id, original_path, trash_path, is_directory, size, created) values(?, "
            "'u1', '', ?, 0, 0, now())",
            {id, trashPath});
}

void resetTrashUID() {
    std::lock_guard lock(common.commonSync);
    common.seedUID = 0;
}

class TrashUIDTest : public ::testing::Test {
protected:
    void SetUp() override {
        vtest::freshAdminTables();
        resetTrashUID();
    }
    void TearDown() override { resetTrashUID(); }
};

TEST_F(TrashUIDTest, FirstUIDOfARunFollowsTheTable) {
    EXPECT_EQ(makeNewTrashUID(), 1);
    EXPECT_EQ(makeNewTrashUID(), 2);
    addTrashRow(100);  // read only at the first UID of a run
    EXPECT_EQ(makeNewTrashUID(), 3);

    resetTrashUID();
    addTrashRow(41);
    EXPECT_EQ(makeNewTrashUID(), 101);
    EXPECT_EQ(makeNewTrashUID(), 102);
}

TEST_F(TrashUIDTest, VaultModesSeedFromBothTables) {
    const struct {
        bool vault, vaultCloud;
        int64_t trashInfo, vaultTrash, first;
    } cases[] = {
        {false, false, 10, 20, 11},
        {true, false, 10, 20, 21},
        {false, true, 10, 20, 21},
        {true, false, 30, 20, 31},
        {true, true, 0, 7, 8},
    };
    for (const auto& c : cases) {
        sqlExec("delete from trash_info");
        sqlExec("delete from vault_trash");
        if (c.trashInfo) addTrashRow(c.trashInfo);
        if (c.vaultTrash) addVaultTrashRow(c.vaultTrash);
        vtest::ScopedVault modes(c.vault, c.vaultCloud);
        resetTrashUID();
        EXPECT_EQ(makeNewTrashUID(), c.first) << c.vault << c.vaultCloud << " " << c.trashInfo << " " << c.vaultTrash;
        EXPECT_EQ(makeNewTrashUID(), c.first + 1);
    }
}

TEST_F(TrashUIDTest, FailedSeedQueryIsRaisedAndTriedAgain) {
    addTrashRow(9);
    sqlExec("rename table trash_info to trash_info_away");
    testing::internal::CaptureStdout();
    EXPECT_THROW(makeNewTrashUID(), vesk::Failure);
    testing::internal::GetCapturedStdout();
    sqlExec("rename table trash_info_away to trash_info");
    {
        std::lock_guard lock(common.commonSync);  // not left held by the raise
        EXPECT_EQ(common.seedUID, 0);
    }
    EXPECT_EQ(makeNewTrashUID(), 10);
}

}  // namespace
}  // namespace vorn
