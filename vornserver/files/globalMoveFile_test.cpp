/*
 * Moves real files and folders under a test storage root through globalMoveFile and checks what
 * each move leaves behind. A case lays out files and shared state (locks, revisions, created
 * marks, shared folders), calls the fixture's move(), then compares the returned level and text,
 * the disk, the data_log rows and the pushes. Refusals by a rule on locks, sharing or nesting are
 * expected at level 1, an occupied target or a path outside the root at level 3. Several cases
 * move the same file twice, so their steps depend on order.
 */
#include "vornserver/files/globalMoveFile.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vornserver/core/common.h"
#include "vornserver/files/fileOps_testing.h"
#include "vornserver/hq/sharedState.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using vtest::sqlExec;

class MoveTest : public vtest::FileOpTest {
protected:
    void SetUp() override {
        FileOpTest::SetUp();
        common.VornServerInfo.ServerInfo.ManualLockMode = false;  // no ransomware rule unless a case wants it
    }
    // Takes names relative to the root. The flags come in the opposite order to globalMoveFile's,
    // silence before replace: move(a, b, false, true) is a visible move that may overwrite.
    fileLevel move(const std::string& from, const std::string& to, bool silence = false, bool replace = false) {
        return globalMoveFile(root() + "/" + from, "", root() + "/" + to, "", s.sessionID, replace, silence, s.userID,
                              s.orgID, s.clientAddress, 0, s.accessDuration, &s);
    }
    // A failed stat is recorded without stopping the test, and the zeroed struct then yields 0.
    static int64_t mtime(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_mtim.tv_sec;
    }
    // Sets access and modification time alike. ASSERT returns from this helper only, so the
    // calling test runs on after a failure.
    static void setMtime(const std::string& path, int64_t sec) {
        const struct timespec t[2] = {{sec, 0}, {sec, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
    }
};

TEST_F(MoveTest, RenameInPlaceAgainstMoveAcrossFolders) {
    const std::string a = put("d/a.txt", "a");
    addRevision(a, 1);
    ASSERT_TRUE(move("d/a.txt", "d/b.txt").ok());
    EXPECT_EQ(vtest::readFile(root() + "/d/b.txt"), "a");
    EXPECT_EQ(revisionCount(a), 1);  // a rename in place leaves them under the old path

    const std::string c = put("d/c.txt", "c");
    addRevision(c, 1);
    // A time long past, so a copy stamped with the current time would show up in the check after
    // the move.
    setMtime(c, 1'000'000'000);
    fs::create_directories(root() + "/e");
    ASSERT_TRUE(move("d/c.txt", "e/c2.txt").ok());
    EXPECT_EQ(mtime(root() + "/e/c2.txt"), 1'000'000'000);
    EXPECT_EQ(revisionCount(c), 0);
    EXPECT_EQ(revisionCount(root() + "/e/c2.txt"), 1);

    EXPECT_EQ(actions(), (std::vector<std::string>{"RN", "MV"}));
    // The log row is compared with paths in the form rel() gives, while the pushes below carry
    // full server paths.
    EXPECT_EQ(rows("select concat(dl_filepath, ' ', dl_destpath) from data_log order by idx limit 1"),
              (std::vector<std::string>{rel("d/a.txt") + " " + rel("d/b.txt")}));
    EXPECT_EQ(notified(), (std::vector<std::string>{"/moveDoc " + root() + "/d/a.txt " + root() + "/d/b.txt",
                                                    "/moveDoc " + root() + "/d/c.txt " + root() + "/e/c2.txt"}));
}

TEST_F(MoveTest, SilentMoveLeavesRevisionsBehind) {
    const std::string f = put("s/f.txt");
    addRevision(f, 1);
    ASSERT_TRUE(registerCreatedFile(s.sessionID, f, false, 3600));
    fs::create_directories(root() + "/t");
    ASSERT_TRUE(move("s/f.txt", "t/f.txt", true).ok());
    // The same kind of move across folders took the count under the old path to 0 when it was not
    // silent; here it stays 1.
    EXPECT_EQ(revisionCount(f), 1);
}

// Three locks: one held by the moving session, one by another user, and one by another user on a
// file marked for co-authoring. The own lock stops only the visible move, the foreign lock stops
// even a silent one, and the co-authored file passes silently.
TEST_F(MoveTest, LockMatrix) {
    const std::string mine = put("k/mine.txt"), theirs = put("k/theirs.txt"), shared = put("k/shared.txt");
    ASSERT_EQ(lockFile(mine, "u1", s.sessionID, false), 1);
    ASSERT_EQ(lockFile(theirs, "u2", otherSession, false), 1);
    ASSERT_TRUE(setCoauthorFile(shared, "u2", false));
    ASSERT_EQ(lockFile(shared, "u2", otherSession, false), 1);

    fileLevel refused = move("k/mine.txt", "k/mine2.txt");
    EXPECT_EQ(refused.level, 1);
    EXPECT_EQ(refused.err.text(), "Windows File explorer(or Apple Finder) requested moving a file from '" + mine +
                                      "' to '" + root() + "/k/mine2.txt' but the source file has been locked");
    EXPECT_TRUE(move("k/mine.txt", "k/mine2.txt", true).ok());

    refused = move("k/theirs.txt", "k/theirs2.txt", true);
    EXPECT_EQ(refused.level, 1);
    // The text names its requester by the silence flag: "Certain process" for a silent move, the
    // file explorer for a visible one.
    EXPECT_EQ(refused.err.text(), "Certain process requested moving a file from '" + theirs + "' to '" + root() +
                                      "/k/theirs2.txt' but the source file has been locked by other");
    EXPECT_TRUE(move("k/shared.txt", "k/shared2.txt", true).ok());
}

TEST_F(MoveTest, ExistingTargets) {
    put("x/a.txt", "new");
    put("x/b.txt", "old");
    fileLevel refused = move("x/a.txt", "x/b.txt");
    EXPECT_EQ(refused.level, 3);
    EXPECT_EQ(refused.err.text(),
              "Target is already exists. Failed to move file from '" + root() + "/x/a.txt' to '" + root() + "/x/b.txt'");
    // The refusal above left both files in place, so the same pair now tests replacement alone.
    ASSERT_TRUE(move("x/a.txt", "x/b.txt", false, true).ok());
    EXPECT_EQ(vtest::readFile(root() + "/x/b.txt"), "new");

    // A folder onto a non-empty folder: the rename fails, the move merges.
    put("m/src/one.txt", "1");
    // Keeps the target non-empty; a rename may replace an empty directory, and the merge would
    // then go untested.
    put("m/dst/two.txt", "2");
    ASSERT_TRUE(move("m/src", "m/dst", false, true).ok());
    EXPECT_EQ(vtest::readFile(root() + "/m/dst/one.txt"), "1");
    EXPECT_EQ(vtest::readFile(root() + "/m/dst/two.txt"), "2");
    EXPECT_FALSE(exists(root() + "/m/src"));

    // A folder onto an existing file, replace asked: refused and answered, both kept.
    put("f/dir/in.txt", "in");
    put("f/file.txt", "file");
    fileLevel folderOntoFile = move("f/dir", "f/file.txt", false, true);
    EXPECT_EQ(folderOntoFile.level, 3);
    EXPECT_EQ(folderOntoFile.err.text(),
              "Can't moving the file from '" + root() + "/f/dir' to '" + root() + "/f/file.txt'");
    EXPECT_EQ(vtest::readFile(root() + "/f/file.txt"), "file");
    EXPECT_EQ(vtest::readFile(root() + "/f/dir/in.txt"), "in");
}

TEST_F(MoveTest, SilentMoveCarriesTheCreatedMark) {
    const std::string f = put("c/new.txt");
    ASSERT_TRUE(registerCreatedFile(s.sessionID, f, true, 3600));
    ASSERT_TRUE(move("c/new.txt", "c/renamed.txt", true).ok());
    EXPECT_FALSE(isCreatedFile(s.sessionID, f));
    EXPECT_TRUE(isCreatedFile(s.sessionID, root() + "/c/renamed.txt"));
    // The mark was registered with true, yet at the new name the file counts as created without
    // being one to remove.
    EXPECT_FALSE(isCreatedFileToRemove(s.sessionID, root() + "/c/renamed.txt"));

    // Marked again under its present name, then sent to another folder: the first move covered the
    // rename in place, this one the move across folders.
    ASSERT_TRUE(registerCreatedFile(s.sessionID, root() + "/c/renamed.txt", false, 3600));
    fs::create_directories(root() + "/elsewhere");
    ASSERT_TRUE(move("c/renamed.txt", "elsewhere/moved.txt", true).ok());
    EXPECT_TRUE(isCreatedFile(s.sessionID, root() + "/elsewhere/moved.txt"));
}

TEST_F(MoveTest, FolderIntoItselfIsRefusedBeforeAnythingMoves) {
    put("self/a.txt");
    // A direct child, a child whose parent does not exist, and the folder itself. Replace is asked
    // so that the existing target "self" cannot be refused merely for being there.
    for (const char* target : {"self/inner", "self/inner/deeper", "self"}) {
        fileLevel refused = move("self", target, false, true);
        EXPECT_EQ(refused.level, 1) << target;
        EXPECT_EQ(refused.err.text(), "The folder '" + root() + "/self' can't be moved into itself") << target;
    }
    EXPECT_TRUE(exists(root() + "/self/a.txt"));
    EXPECT_FALSE(exists(root() + "/self/inner"));
    // A sibling whose name merely begins the same is no inside.
    EXPECT_TRUE(move("self", "selfish").ok());
}

TEST_F(MoveTest, SharedRootSourceIsRefused) {
    put("share/a.txt");
    // The table is given the full server path, though the refusal text shows both names relative
    // to the root.
    sqlExec("insert into linkdir_info(fullpath) values(?)", {root() + "/share"});
    fileLevel refused = move("share", "moved");
    EXPECT_EQ(refused.level, 1);
    EXPECT_EQ(refused.err.text(),
              "The client requested moving or rename a folder from 'share' to 'moved' but the source folder is the "
              "shared folder");
    EXPECT_TRUE(exists(root() + "/share/a.txt"));
}

TEST_F(MoveTest, RansomwareRuleForTheSource) {
    // Undoes the fixture's default for this case; the setting is global, so SetUp clears it again
    // before the next one.
    common.VornServerInfo.ServerInfo.ManualLockMode = true;
    const std::string f = put("r/plain.txt");
    // Silent, thus taken as a process's request, and the file has no lock: that combination is
    // what the rule refuses.
    fileLevel refused = move("r/plain.txt", "r/other.txt", true);
    EXPECT_EQ(refused.level, 1);
    EXPECT_EQ(refused.err.text(), "Certain process requested renaming the file from '" + f + "' to '" + root() +
                                      "/r/other.txt' but the source file didn't locked");
    // The same move in the file manager is the user's own.
    EXPECT_TRUE(move("r/plain.txt", "r/other.txt").ok());
}

TEST_F(MoveTest, PathsOutsideTheStorageAreRefused) {
    vtest::TempDir outside;
    put("in.txt");
    // Called directly because move() would put the root in front of the outside path.
    fileLevel refused = globalMoveFile(root() + "/in.txt", "", outside.str() + "/in.txt", "", s.sessionID, false,
                                       false, s.userID, s.orgID, s.clientAddress, 0, 3600, &s);
    EXPECT_EQ(refused.level, 3);
    EXPECT_EQ(refused.err.text(), "Invalid request");
    // The target now reads as a path inside the root and leaves it only through the link, so
    // comparing path text alone would let it pass.
    fs::create_directory_symlink(outside.path(), root() + "/out");
    refused = move("in.txt", "out/in.txt");
    EXPECT_EQ(refused.err.text(), "Invalid request");
    EXPECT_TRUE(exists(root() + "/in.txt"));
}

TEST_F(MoveTest, WithoutASessionAsTheWebDoes) {
    put("w/a.txt");
    fs::create_directories(root() + "/v");
    fileLevel done = globalMoveFile(root() + "/w/a.txt", "", root() + "/v/a.txt", "", "", false, false, "u1", "A",
                                    "10.0.0.1", 2, 3600, nullptr);
    ASSERT_TRUE(done.ok()) << done.err.text();
    // With no session the row carries 0 for both ids even though org "A" was passed, and api_type
    // repeats the apiID argument, 2.
    EXPECT_EQ(rows("select concat(ci_corpid, ' ', fi_folderid, ' ', dl_type, ' ', api_type) from data_log"),
              (std::vector<std::string>{"0 0 MV 2"}));
}

}  // namespace
}  // namespace vorn
