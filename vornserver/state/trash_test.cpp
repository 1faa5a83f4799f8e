#include "vornserver/state/trash.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/tempdir.h"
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

namespace vorn {
namespace {

namespace fs = std::filesystem;

TEST(CombinePath, ExactlyOneSlash) {
    const struct {
        const char *first, *second, *want;
    } cases[] = {
        {"/a", "b", "/a/b"},   {"/a/", "b", "/a/b"}, {"/a/", "/b", "/a/b"}, {"/a", "/b", "/a/b"},
        {"", "b", "/b"},       {"", "/b", "/b"},     {"/a", "", "/a/"},     {"/a", "//b", "/a//b"},
    };
    for (const auto& c : cases) EXPECT_EQ(CombinePath(c.first, c.second), c.want) << c.first << " + " << c.second;
}

class MoveFileTest : public ::testing::Test {
protected:
    vtest::TempDir dir;
    std::string at(const std::string& rel) const { return (dir / rel).string(); }
    void file(const std::string& rel, const std::string& content = "x") {
        fs::create_directories(fs::path(at(rel)).parent_path());
        vtest::writeFile(at(rel), content);
    }
};

TEST_F(MoveFileTest, FileMovesButNeverReplaces) {
    file("a.txt", "mine");
    EXPECT_TRUE(hqMoveFile(at("a.txt"), at("b.txt")));
    EXPECT_FALSE(fs::exists(at("a.txt")));
    EXPECT_EQ(vtest::readFile(at("b.txt")), "mine");

    file("c.txt", "other");
    EXPECT_FALSE(hqMoveFile(at("c.txt"), at("b.txt")));
    EXPECT_EQ(vtest::readFile(at("b.txt")), "mine");
    EXPECT_EQ(vtest::readFile(at("c.txt")), "other");

    EXPECT_FALSE(hqMoveFile(at("missing"), at("d.txt")));
}

TEST_F(MoveFileTest, FolderTreeMovesAndLinksStayLinks) {
    file("src/a.txt", "a");
    file("src/sub/b.txt", "b");
    file("outside/secret.txt", "s");
    fs::create_directory_symlink(at("outside"), at("src/link"));
    file("dst/keep.txt", "k");  // an existing destination folder is merged into

    EXPECT_TRUE(hqMoveFile(at("src"), at("dst")));
    EXPECT_FALSE(fs::exists(at("src")));
    EXPECT_EQ(vtest::readFile(at("dst/a.txt")), "a");
    EXPECT_EQ(vtest::readFile(at("dst/sub/b.txt")), "b");
    EXPECT_EQ(vtest::readFile(at("dst/keep.txt")), "k");
    EXPECT_TRUE(fs::is_symlink(at("dst/link")));
    EXPECT_EQ(vtest::readFile(at("outside/secret.txt")), "s");

    file("again/x", "x");
    EXPECT_TRUE(hqMoveFile(at("again"), at("new/deep/copy")));
    EXPECT_EQ(vtest::readFile(at("new/deep/copy/x")), "x");
}

TEST_F(MoveFileTest, FailingEntryStopsTheWalk) {
    file("src/1.txt", "1");
    file("src/2.txt", "2");
    file("src/3.txt", "3");
    file("dst/2.txt/inside", "i");  // a non-empty folder where 2.txt would go

    EXPECT_FALSE(hqMoveFile(at("src"), at("dst")));
    EXPECT_EQ(vtest::readFile(at("dst/1.txt")), "1");
    EXPECT_FALSE(fs::exists(at("src/1.txt")));
    EXPECT_EQ(vtest::readFile(at("src/2.txt")), "2");
    EXPECT_EQ(vtest::readFile(at("src/3.txt")), "3");
    EXPECT_FALSE(fs::exists(at("dst/3.txt")));
    EXPECT_EQ(vtest::readFile(at("dst/2.txt/inside")), "i");
}

TEST_F(MoveFileTest, NeverIntoItself) {
    file("src/a.txt");
    EXPECT_FALSE(hqMoveFile(at("src"), at("src/inner")));
    EXPECT_FALSE(hqMoveFile(at("src"), at("src")));
    EXPECT_TRUE(fs::exists(at("src/a.txt")));
    EXPECT_FALSE(fs::exists(at("src/inner")));
}

TEST_F(MoveFileTest, FolderThatCannotBeMadeIsRaised) {
    file("dst", "a file where the folder would be made");
    file("src/a.txt");
    testing::internal::CaptureStdout();
    EXPECT_THROW(hqMoveFile(at("src"), at("dst")), vesk::Failure);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(fs::exists(at("src/a.txt")));
}

}  // namespace
}  // namespace vorn
