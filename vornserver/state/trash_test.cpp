#include "vornserver/state/trash.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/tempdir.h"
#include "vornserver/state/globalSync.h"
#include "vornserver/state/lookups_testing.h"
#include "vornserver/state/sessionRegistry.h"
#include "vornserver/state/state_testing.h"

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

TEST(CombinePath, ExactlyOneSlash) {
    const struct {
        const char *first, *second, *want;
    } cases[] = {
        {"/a", "b", "/a/b"},   {"/a/", "b", "/a/b"}, {"/a/", "/b", "/a/b"}, {"/a", "/b", "/a/b"},
        {"", "b", "/b"},       {"", "/b", "/b"},     {"/a", "", "/a/"},     {"/a", "//b", "/a//b"},
    };
    for (const auto& c : cases) EXPECT_EQ(CombinePath(c.first, c.second), c.want) << c.first << " + " << c.second;
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

namespace fs = std::filesystem;

// Moves into the trash as the delete makes them: the item is moved under its
// trash name, the move recorded for the session, the row written with the UID.
class TrashFoldTest : public vtest::StateTest {
protected:
    void SetUp() override {
        StateTest::SetUp();
        vtest::freshAdminTables();
        resetTrashUID();
        fs::create_directories(trashDir);
    }
    void TearDown() override { resetTrashUID(); }

    std::string session(const std::string& user) {
        return hqRegisterClientSession(user, "127.0.0.1", "mac-" + user, "pc-" + user);
    }
    std::string at(const std::string& rel) const { return root + "/" + rel; }
    std::string inTrash(const std::string& name) const { return trashDir + "/" + name; }

    int64_t trash(const std::string& sessionID, const std::string& rel, const std::string& trashName,
                  bool vault = false) {
        return trashTo(sessionID, rel, inTrash(trashName), vault);
    }
    // The same into any trash folder: `to` is the item's full path there.
    int64_t trashTo(const std::string& sessionID, const std::string& rel, const std::string& to, bool vault = false) {
        const std::string from = at(rel);
        const bool isDir = fs::is_directory(from);
        fs::rename(from, to);
        const int64_t uid = vault ? hqVaultRemoveTrashFiles(sessionID, root, from, to, trashDir, isDir)
                                  : hqRemoveTrashFiles(sessionID, root, from, to, trashDir, isDir);
        EXPECT_NE(uid, 0);
        if (vault) {
            addVaultTrashRow(uid, to);
        } else {
            addTrashRow(uid, to);
        }
        return uid;
    }

    std::vector<std::string> rowUIDs(const char* table = "trash_info", const char* column = "ti_fullpath") {
        return sortedRows(fmt::sprintf("select %s from %s", column, table));
    }
    std::map<int64_t, std::string> entries(const std::string& sessionID) {
        globalGuard held;
        std::map<int64_t, std::string> out;
        if (const clientSession* s = findClientSession(held, sessionID)) {
            for (const auto& [uid, entry] : s->trashFiles) out[uid] = entry.path;
        }
        return out;
    }
    static std::string str(int64_t v) { return std::to_string(v); }

    const std::string root = dir.str();
    const std::string trashDir = root + "/.trash";
};

TEST_F(TrashFoldTest, FolderTakesBackTheSessionsItemsFromBelowIt) {
    const std::string s1 = session("u1");
    file("a/b/x.txt");
    vtest::writeFile(at("a/b/x.txt"), "old x");
    const int64_t x = trash(s1, "a/b/x.txt", "x(1).txt");
    file("a/b/sub/y.txt");
    const int64_t y = trash(s1, "a/b/sub/y.txt", "y.txt");
    file("a/bc/z.txt");
    const int64_t z = trash(s1, "a/bc/z.txt", "z.txt");

    const int64_t b = trash(s1, "a/b", "b");
    EXPECT_EQ(b, z + 1);
    EXPECT_EQ(vtest::readFile(inTrash("b/x(1).txt")), "old x");  // its name in the trash kept
    EXPECT_TRUE(fs::exists(inTrash("b/y.txt")));                 // straight into the folder's copy
    EXPECT_FALSE(fs::exists(inTrash("x(1).txt")));
    EXPECT_FALSE(fs::exists(inTrash("y.txt")));
    EXPECT_TRUE(fs::exists(inTrash("z.txt")));  // a/bc is not below a/b
    EXPECT_EQ(rowUIDs(), (std::vector<std::string>{str(z), str(b)}));
    EXPECT_EQ(entries(s1), (std::map<int64_t, std::string>{{z, at("a/bc/z.txt")}, {b, at("a/b")}}));
    (void)x, (void)y;

    EXPECT_TRUE(hqIsExistsTrashFolder(s1, at("a/b")));
    EXPECT_FALSE(hqIsExistsTrashFolder(s1, at("a/b/x.txt")));
    EXPECT_FALSE(hqIsExistsTrashFolder(s1, at("a/b/sub/y.txt")));
    EXPECT_FALSE(hqIsExistsTrashFolder(s1, at("a/b/")));
    EXPECT_FALSE(hqIsExistsTrashFolder("no such session", at("a/b")));
}

TEST_F(TrashFoldTest, FileMoveFoldsNothing) {
    const std::string s1 = session("u1");
    file("a/b/x.txt");
    const int64_t x = trash(s1, "a/b/x.txt", "x.txt");
    fs::remove(at("a/b"));
    file("a/b");  // now a file of the folder's name
    const int64_t b = trash(s1, "a/b", "b");
    EXPECT_TRUE(fs::exists(inTrash("x.txt")));
    EXPECT_EQ(rowUIDs(), (std::vector<std::string>{str(x), str(b)}));
    EXPECT_EQ(entries(s1).size(), 2u);
}

TEST_F(TrashFoldTest, AnotherSessionsMovesStay) {
    const std::string s1 = session("u1"), s2 = session("u2");
    file("a/b/x.txt");
    const int64_t x = trash(s1, "a/b/x.txt", "x.txt");
    const int64_t b = trash(s2, "a/b", "b");
    EXPECT_TRUE(fs::exists(inTrash("x.txt")));
    EXPECT_EQ(rowUIDs(), (std::vector<std::string>{str(x), str(b)}));
    EXPECT_EQ(entries(s1), (std::map<int64_t, std::string>{{x, at("a/b/x.txt")}}));
    EXPECT_TRUE(hqIsExistsTrashFolder(s2, at("a/b")));
    EXPECT_FALSE(hqIsExistsTrashFolder(s1, at("a/b")));
}

TEST_F(TrashFoldTest, ATakenNameKeepsBothFiles) {
    const std::string s1 = session("u1");
    file("a/b/x.txt");
    vtest::writeFile(at("a/b/x.txt"), "first");
    trash(s1, "a/b/x.txt", "x.txt");
    vtest::writeFile(at("a/b/x.txt"), "second");  // made again, then its folder trashed
    const int64_t b = trash(s1, "a/b", "b");
    EXPECT_EQ(vtest::readFile(inTrash("b/x.txt")), "second");
    EXPECT_EQ(vtest::readFile(inTrash("b/x(1).txt")), "first");
    EXPECT_EQ(rowUIDs(), (std::vector<std::string>{str(b)}));
}

TEST_F(TrashFoldTest, RowsOutsideTheStorageAreNotMoved) {
    const std::string s1 = session("u1");
    vtest::TempDir outside;
    vtest::writeFile(outside / "x.txt", "elsewhere");
    vtest::writeFile(outside / "y.txt", "elsewhere too");
    fs::create_directory_symlink(outside.path(), inTrash("out"));
    file("a/b/x.txt");
    const int64_t x = trash(s1, "a/b/x.txt", "x.txt");
    file("a/b/y.txt");
    const int64_t y = trash(s1, "a/b/y.txt", "y.txt");
    sqlExec("update trash_info set ti_trashpath = ? where ti_fullpath = ?", {(outside / "x.txt").string(), x});
    sqlExec("update trash_info set ti_trashpath = ? where ti_fullpath = ?", {inTrash("out/y.txt"), y});

    testing::internal::CaptureStdout();
    const int64_t b = trash(s1, "a/b", "b");
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(vtest::readFile(outside / "x.txt"), "elsewhere");
    EXPECT_EQ(vtest::readFile(outside / "y.txt"), "elsewhere too");
    EXPECT_FALSE(fs::exists(inTrash("b/x.txt")));
    EXPECT_FALSE(fs::exists(inTrash("b/y.txt")));
    EXPECT_EQ(rowUIDs().size(), 3u);
    EXPECT_EQ(entries(s1).size(), 3u);
    (void)b;
    EXPECT_NE(log.find("The trash entry " + str(x) + " leads outside of the storage"), std::string::npos) << log;
    EXPECT_NE(log.find("The trash entry " + str(y) + " leads outside of the storage"), std::string::npos) << log;
}

// A trash folder the session used earlier made a link into a folder the user
// may not enter, which holds an entry of the earlier item's name: the fold
// leaves that entry where it is, and the item keeps its row and entry.
TEST_F(TrashFoldTest, AnEarlierTrashFolderMadeALinkIsNotFollowed) {
    const std::string s1 = session("u1");
    fs::create_directories(at("first"));
    file("a/b/x.txt");
    vtest::writeFile(at("a/b/x.txt"), "mine");
    const int64_t x = trashTo(s1, "a/b/x.txt", at("first/x.txt"));
    file("dept/secret/x.txt");
    vtest::writeFile(at("dept/secret/x.txt"), "salary");
    file("dept/secret/y/z.txt");
    fs::rename(at("first"), at("away"));
    fs::create_directory_symlink("dept/secret", at("first"));

    testing::internal::CaptureStdout();
    const int64_t b = trash(s1, "a/b", "b");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(vtest::readFile(at("dept/secret/x.txt")), "salary");
    EXPECT_FALSE(fs::exists(inTrash("b/x.txt")));
    EXPECT_EQ(vtest::readFile(at("away/x.txt")), "mine");
    EXPECT_EQ(rowUIDs(), (std::vector<std::string>{str(x), str(b)}));
    EXPECT_EQ(entries(s1).size(), 2u);

    // A folder above the trash folder made a link does the same, and so does
    // an item that is a folder.
    file("c/d/y/z.txt");
    fs::create_directories(at("upper/t"));
    const int64_t y = trashTo(s1, "c/d/y", at("upper/t/y"));
    fs::rename(at("upper"), at("away2"));
    fs::create_directory_symlink("dept", at("upper"));
    fs::rename(at("dept/secret"), at("dept/t"));
    testing::internal::CaptureStdout();
    const int64_t d = trash(s1, "c/d", "d");
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(fs::exists(at("dept/t/y/z.txt")));
    EXPECT_FALSE(fs::exists(inTrash("d/y")));
    EXPECT_TRUE(fs::exists(at("away2/t/y/z.txt")));
    EXPECT_EQ(rowUIDs(), (std::vector<std::string>{str(x), str(b), str(y), str(d)}));
}

// The folder's copy in the trash made a link into a folder the user may not
// enter before the fold: nothing of the user's is moved into that folder.
TEST_F(TrashFoldTest, AFolderCopyMadeALinkIsNotWrittenThrough) {
    const std::string s1 = session("u1");
    file("a/b/x.txt");
    vtest::writeFile(at("a/b/x.txt"), "mine");
    const int64_t x = trash(s1, "a/b/x.txt", "x.txt");
    fs::create_directories(at("dept/secret"));
    fs::rename(at("a/b"), inTrash("b"));
    fs::rename(inTrash("b"), at("away"));
    fs::create_directory_symlink("../dept/secret", inTrash("b"));

    testing::internal::CaptureStdout();
    const int64_t b = hqRemoveTrashFiles(s1, root, at("a/b"), inTrash("b"), trashDir, true);
    testing::internal::GetCapturedStdout();
    EXPECT_NE(b, 0);
    EXPECT_TRUE(fs::is_empty(at("dept/secret")));
    EXPECT_EQ(vtest::readFile(inTrash("x.txt")), "mine");
    EXPECT_EQ(rowUIDs(), (std::vector<std::string>{str(x)}));
    EXPECT_EQ(entries(s1).size(), 2u);
}

TEST_F(TrashFoldTest, MissingRowOrFailedMoveKeepsTheEntry) {
    const std::string s1 = session("u1");
    file("a/b/x.txt");
    const int64_t x = trash(s1, "a/b/x.txt", "x.txt");
    sqlExec("delete from trash_info where ti_fullpath = ?", {x});
    file("a/b/y.txt");
    const int64_t y = trash(s1, "a/b/y.txt", "y.txt");
    fs::remove(inTrash("y.txt"));  // gone from the trash: the move fails

    const int64_t b = trash(s1, "a/b", "b");
    EXPECT_TRUE(fs::exists(inTrash("x.txt")));
    EXPECT_EQ(rowUIDs(), (std::vector<std::string>{str(y), str(b)}));
    EXPECT_EQ(entries(s1).size(), 3u);
}

TEST_F(TrashFoldTest, UnknownSessionRecordsNothing) {
    file("a/b/x.txt");
    EXPECT_EQ(hqRemoveTrashFiles("42", root, at("a/b/x.txt"), inTrash("x.txt"), trashDir, false), 0);
    EXPECT_EQ(hqVaultRemoveTrashFiles("42", root, at("a/b"), inTrash("b"), trashDir, true), 0);
    EXPECT_EQ(makeNewTrashUID(), 1);  // no UID was taken
}

TEST_F(TrashFoldTest, VaultFormKeepsVaultTrashRows) {
    vtest::ScopedVault vault(true, false);
    const std::string s1 = session("u1");
    addTrashRow(5, "unrelated");
    file("a/b/x.txt");
    const int64_t x = trash(s1, "a/b/x.txt", "x.txt", true);
    EXPECT_EQ(x, 6);
    const int64_t b = trash(s1, "a/b", "b", true);
    EXPECT_TRUE(fs::exists(inTrash("b/x.txt")));
    EXPECT_EQ(rowUIDs("vault_trash", "id"), (std::vector<std::string>{str(b)}));
    EXPECT_EQ(rowUIDs(), (std::vector<std::string>{"5"}));
}

TEST_F(TrashFoldTest, ARaiseLeavesTheStateLockFree) {
    const std::string s1 = session("u1");
    file("a/b/x.txt");
    const int64_t x = trash(s1, "a/b/x.txt", "x.txt");
    fs::rename(at("a/b"), inTrash("b"));
    {
        vtest::FailingStatement failing("trash_info", "delete");
        testing::internal::CaptureStdout();
        EXPECT_THROW(hqRemoveTrashFiles(s1, root, at("a/b"), inTrash("b"), trashDir, true), vesk::Failure);
        testing::internal::GetCapturedStdout();
    }
    ASSERT_TRUE(globalSync.try_lock());
    globalSync.unlock();
    EXPECT_FALSE(hqIsExistsTrashFolder(s1, at("a/b")));  // the new move is not recorded
    EXPECT_EQ(entries(s1), (std::map<int64_t, std::string>{{x, at("a/b/x.txt")}}));
    EXPECT_EQ(rowUIDs(), (std::vector<std::string>{str(x)}));
}

}  // namespace
}  // namespace vorn
