/*
 * Checks that marks in memory and rows in the tables agree after successful, refused and failed
 * calls. The tests work on real files, folders and links under the fixture's directory, ask the hq
 * functions about memory and read the tables with SQL. Failing statements are set up in an inner
 * block, so that what follows runs against a working table again.
 */
#include "vornserver/state/coauthor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "vesk/base/fd.h"
#include "vornserver/core/util.h"
#include "vornserver/state/state_testing.h"

namespace vorn {
namespace {

// Compares both sides of a mark: marked asks memory and markedRows asks the table. The rows come
// sorted, so expected lists do not depend on the order of the inserts.
class CoauthorTest : public vtest::StateTest {
protected:
    bool marked(const std::string& path) { return hqIsCoauthorFile(path); }
    std::vector<std::string> markedRows() { return sortedRows("select path from coauthor_file"); }
};

// Follows one mark through its life: set, refused to a second user, released by somebody other
// than its owner, then released again when nothing is left.
TEST_F(CoauthorTest, MarkAFileWithItsRowAndReleaseIt) {
    std::string doc = file("a.doc");
    ASSERT_TRUE(hqSetCoauthorFile(doc, "u1", true));
    EXPECT_EQ(hqOwnerCoauthorFile(doc), "u1");
    // The row must carry the hash of its path, because the release searches by hash and path
    // together.
    EXPECT_EQ(rows("select hash from coauthor_file where path = ?", doc),
              std::vector<std::string>{std::to_string(stringHash(doc))});
    EXPECT_EQ(rows("select user_id from coauthor_file"), std::vector<std::string>{"u1"});

    EXPECT_FALSE(hqSetCoauthorFile(doc, "u2", true)) << "marked already";
    EXPECT_EQ(hqOwnerCoauthorFile(doc), "u1");

    EXPECT_TRUE(hqReleaseCoauthorFile(doc, "u2", false)) << "any user may release";
    EXPECT_FALSE(marked(doc));
    EXPECT_EQ(hqOwnerCoauthorFile(doc), "");
    EXPECT_TRUE(markedRows().empty());

    // The two calls differ only in ignoreError, which turns a missing mark from a failure into
    // success.
    EXPECT_FALSE(hqReleaseCoauthorFile(doc, "u1", false)) << "no mark";
    EXPECT_TRUE(hqReleaseCoauthorFile(doc, "u1", true));
    EXPECT_FALSE(hqSetCoauthorFile(dir.str() + "/missing", "u1", true));
}

// Without registerOnDB the mark lives in memory alone, and the empty table is the expected state.
TEST_F(CoauthorTest, WithoutRegisterOnDbNoRowIsWritten) {
    std::string doc = file("a.doc");
    ASSERT_TRUE(hqSetCoauthorFile(doc, "u1", false));
    EXPECT_TRUE(marked(doc));
    EXPECT_TRUE(markedRows().empty());
}

TEST_F(CoauthorTest, ReleasingAVanishedPath) {
    std::string doc = file("a.doc");
    ASSERT_TRUE(hqSetCoauthorFile(doc, "u1", true));
    std::filesystem::remove(doc);
    // The missing file ends the call before the mark is looked at, so mark and row both survive.
    // The call with ignoreError then removes them.
    EXPECT_FALSE(hqReleaseCoauthorFile(doc, "u1", false));
    EXPECT_TRUE(marked(doc));
    EXPECT_TRUE(hqReleaseCoauthorFile(doc, "u1", true));
    EXPECT_FALSE(marked(doc));
    EXPECT_TRUE(markedRows().empty());
}

// A folder held where it was judged is walked there: a link put in its place
// since leads nowhere.
TEST_F(CoauthorTest, AHeldFolderIsMarkedWhereItWasJudged) {
    namespace fs = std::filesystem;
    const std::string own = file("p/mid/own.doc");
    file("secret/pay.doc");
    const std::string mid = dir.str() + "/p/mid";
    // The descriptor stands for the folder p itself, so the renames below change what "mid" means
    // inside it but not which folder is searched.
    const vesk::UniqueFd p(::open((dir / "p").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(p);
    ASSERT_TRUE(hqSetCoauthorFileAt(p.get(), "mid", mid, "u1", true));
    EXPECT_EQ(markedRows(), (std::vector<std::string>{mid, own}));
    // Clears both marks, so the rows checked at the end can come only from the second half.
    ASSERT_TRUE(hqReleaseCoauthorFile(mid, "u1", false));

    // The real folder moves away and a link to "secret" takes over its name. A walk that followed
    // the link would mark pay.doc under the path of mid.
    fs::rename(dir / "p/mid", dir / "p/moved");
    fs::create_directory_symlink(dir / "secret", dir / "p/mid");
    EXPECT_FALSE(hqSetCoauthorFileAt(p.get(), "mid", mid, "u1", true));
    // A negative descriptor counts as a missing file, although the full path passed with it exists
    // on disk.
    EXPECT_FALSE(hqSetCoauthorFileAt(-1, "mid", mid, "u1", true)) << "nothing held";
    EXPECT_TRUE(markedRows().empty());
    EXPECT_FALSE(marked(mid + "/pay.doc"));
}

TEST_F(CoauthorTest, FolderMarksItsFilesAndItselfButNoSubFolder) {
    std::string a = file("d/a.doc");
    std::string b = file("d/sub/b.doc");
    std::string outside = file("elsewhere/c.doc");
    std::filesystem::create_symlink(dir / "elsewhere", dir / "d" / "link");  // not followed
    std::string d = dir.str() + "/d";
    // Called through the file function, which marks the folder as well; hqSetCoauthorFolder would
    // leave d without a mark.
    ASSERT_TRUE(hqSetCoauthorFile(d, "u1", true));
    EXPECT_TRUE(marked(a));
    EXPECT_TRUE(marked(b));
    EXPECT_TRUE(marked(d));
    EXPECT_FALSE(marked(d + "/sub"));
    EXPECT_FALSE(marked(outside));
    EXPECT_FALSE(marked(d + "/link"));
    // Sorted order puts d first, as it is a prefix of the other two paths.
    EXPECT_EQ(markedRows(), (std::vector<std::string>{d, a, b}));

    ASSERT_TRUE(hqReleaseCoauthorFile(d, "u1", false));
    EXPECT_FALSE(marked(a));
    EXPECT_FALSE(marked(b));
    EXPECT_FALSE(marked(d));
    EXPECT_TRUE(markedRows().empty());
}

// Relies on the walk taking the files in name order: a.doc is marked, b.doc belongs to u2 and
// stops it, and c.doc and the folder's own mark are not reached.
TEST_F(CoauthorTest, AFileMarkedAlreadyStopsTheFolder) {
    std::string a = file("d/a.doc");
    std::string b = file("d/b.doc");
    std::string c = file("d/c.doc");
    ASSERT_TRUE(hqSetCoauthorFile(b, "u2", true));
    std::string d = dir.str() + "/d";
    EXPECT_FALSE(hqSetCoauthorFile(d, "u1", true));
    EXPECT_TRUE(marked(a)) << "marked before the stop, kept";
    EXPECT_EQ(hqOwnerCoauthorFile(b), "u2");
    EXPECT_FALSE(marked(c));
    EXPECT_FALSE(marked(d));
}

TEST_F(CoauthorTest, FailedInsertLeavesNoMark) {
    std::string doc = file("a.doc");
    {
        vtest::FailingStatement failing("coauthor_file", "insert");
        EXPECT_FALSE(hqSetCoauthorFile(doc, "u1", true));
    }
    EXPECT_FALSE(marked(doc));
    EXPECT_TRUE(markedRows().empty());
    // The failed attempt must leave no trace in memory, or this call would be refused as marked
    // already.
    EXPECT_TRUE(hqSetCoauthorFile(doc, "u1", true));
}

TEST_F(CoauthorTest, FailedDeleteKeepsTheMark) {
    std::string doc = file("a.doc");
    ASSERT_TRUE(hqSetCoauthorFile(doc, "u1", true));
    {
        vtest::FailingStatement failing("coauthor_file", "delete");
        EXPECT_FALSE(hqReleaseCoauthorFile(doc, "u1", false));
        // ignoreError forgives a missing file or mark but not a failed delete.
        EXPECT_FALSE(hqReleaseCoauthorFile(doc, "u1", true));
    }
    EXPECT_TRUE(marked(doc));
    EXPECT_EQ(hqOwnerCoauthorFile(doc), "u1");
    EXPECT_EQ(markedRows(), std::vector<std::string>{doc});
}

// Two paths of one hash: the delete of one never takes the other's row.
TEST_F(CoauthorTest, ReleaseDeletesOnlyItsOwnPathsRow) {
    std::string ab = file("Ab");
    std::string ba = file("BA");
    // The test means something only while these two paths collide, so that is asserted first.
    ASSERT_EQ(stringHash(ab), stringHash(ba));
    // Memory now holds the mark of ab. The update below changes just the path of its row, and
    // since both hashes are equal, the row looks like one written for ba.
    ASSERT_TRUE(hqSetCoauthorFile(ab, "u1", true));
    // Another writer of the table left a row for the colliding path.
    auto [res, err] = common.db.Exec(
        "update coauthor_file set path = ? where path = ?", ba, ab);
    ASSERT_FALSE(err) << err.text();
    // The hash matches but the path does not, so the delete removes no row. That is no error, and
    // the release still succeeds.
    EXPECT_TRUE(hqReleaseCoauthorFile(ab, "u1", false));
    EXPECT_EQ(markedRows(), std::vector<std::string>{ba});
}

// Joins user and path into one string per row, so one list comparison checks both columns.
class AccessTest : public vtest::StateTest {
protected:
    std::vector<std::string> accessRows() {
        return sortedRows("select concat(user_id, ' ', path) from access_file");
    }
};

TEST_F(AccessTest, SetIsExclusiveAndResetClearsEveryUser) {
    ASSERT_TRUE(hqSetAccessFile("/s/a", "u1", "1"));
    EXPECT_FALSE(hqSetAccessFile("/s/a", "u2", "2"));
    EXPECT_FALSE(hqIsAccessFile("/s/a", "u2"));
    EXPECT_TRUE(hqIsAccessFile("/s/a", "u1"));
    {
        // accessFile expects its caller to hold the lock, while the hq functions take it
        // themselves, so the guard ends with this block.
        globalGuard held;
        ASSERT_FALSE(accessFile("/s/a", "u3", "3"));
    }
    // accessFile changed memory only; this adds the row that belongs to the mark of u3.
    ASSERT_FALSE(common.db.Exec("insert into access_file(user_id, path, since) values('u3', '/s/a', now())").err);
    EXPECT_EQ(accessRows(), (std::vector<std::string>{"u1 /s/a", "u3 /s/a"}));

    // The user passed in plays no part, so u9 clears the marks of u1 and u3.
    EXPECT_TRUE(hqResetAccessFile("/s/a", "u9")) << "a user without a mark";
    EXPECT_FALSE(hqIsAccessFile("/s/a", "u1"));
    EXPECT_FALSE(hqIsAccessFile("/s/a", "u3"));
    EXPECT_TRUE(accessRows().empty());
    EXPECT_FALSE(hqResetAccessFile("/s/a", "u1")) << "no marks left";
    // The path is free again, so a different user can take it.
    EXPECT_TRUE(hqSetAccessFile("/s/a", "u2", "2"));
}

TEST_F(AccessTest, GivingTwiceKeepsTheFirstSessionAndReleasingTheLastFreesThePath) {
    // Held for the whole test, which works because it calls just the two helpers that leave
    // locking to the caller.
    globalGuard held;
    // An error converts to true, so EXPECT_FALSE here means the call succeeded.
    EXPECT_FALSE(accessFile("/s/a", "u1", "1"));
    EXPECT_FALSE(accessFile("/s/a", "u1", "2"));
    EXPECT_EQ(accessFiles.at("/s/a").users.at("u1"), "1");
    EXPECT_FALSE(accessFile("/s/a", "u2", "5"));
    EXPECT_FALSE(releaseAccessFile("/s/a", "u1"));
    vesk::Error none = releaseAccessFile("/s/a", "u1");
    ASSERT_TRUE(none);
    EXPECT_EQ(none.text(), "The user 'u1' didn't set the access file '/s/a'");
    EXPECT_FALSE(releaseAccessFile("/s/a", "u2"));
    // The entry itself must be gone, not merely empty, or the path would still count as taken.
    EXPECT_EQ(accessFiles.count("/s/a"), 0u);
}

// A failed insert must leave neither mark nor row, and a failed delete must leave both.
TEST_F(AccessTest, FailedStatementsLeaveMemoryAsTheTable) {
    {
        vtest::FailingStatement failing("access_file", "insert");
        EXPECT_FALSE(hqSetAccessFile("/s/a", "u1", "1"));
    }
    EXPECT_FALSE(hqIsAccessFile("/s/a", "u1"));
    EXPECT_TRUE(accessRows().empty());

    ASSERT_TRUE(hqSetAccessFile("/s/a", "u1", "1"));
    {
        vtest::FailingStatement failing("access_file", "delete");
        EXPECT_FALSE(hqResetAccessFile("/s/a", "u1"));
    }
    EXPECT_TRUE(hqIsAccessFile("/s/a", "u1"));
    EXPECT_EQ(accessRows(), std::vector<std::string>{"u1 /s/a"});
}

}  // namespace
}  // namespace vorn
