/*
 * Checks deletion of revisions and rolling a file back to one of them. The deletion tests lay out
 * rows by hand and look at the numbering and files left; the roll-back tests let createRevision
 * and backToRevision make the rows, since saving the current content is part of what they check.
 */
#include "vornserver/revision/cleansingRevision.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vornserver/core/common.h"
#include "vornserver/revision/backToRevision.h"
#include "vornserver/revision/createRevision.h"
#include "vornserver/revision/revision_testing.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using CleansingTest = vtest::RevisionTest;

// After 2 is deleted, the old revision 3 (revs[2]) answers to 2 and the old 5 (revs[4]) to 4.
TEST_F(CleansingTest, OneRevisionGoesAndTheLaterOnesMoveDown) {
    const std::string f = root() + "/five.txt";
    std::vector<std::string> revs;
    for (int i = 1; i <= 5; ++i) {
        revs.push_back(revision(std::to_string(i)));
        addRow(f, i, revs.back());
    }
    EXPECT_TRUE(cleansingRevision(f, 2, "u1"));
    EXPECT_EQ(seqs(f), (std::vector<int64_t>{1, 2, 3, 4}));
    EXPECT_EQ(rowOf(f, 2).revisionPath, revs[2]);
    EXPECT_EQ(rowOf(f, 4).revisionPath, revs[4]);
    EXPECT_FALSE(fs::exists(revs[1]));

    // A number without a row removes nothing; the later ones still move down.
    EXPECT_TRUE(cleansingRevision(f, 9, "u1"));
    EXPECT_EQ(seqs(f), (std::vector<int64_t>{1, 2, 3, 4}));
}

TEST_F(CleansingTest, AllRevisions) {
    const std::string none = root() + "/none.txt";
    EXPECT_TRUE(cleansingRevision(none, 0, "u1"));

    const std::string f = root() + "/all.txt";
    const std::string r1 = revision("1"), r2 = revision("2");
    addRow(f, 1, r1);
    addRow(f, 2, r2);
    fs::remove(r2);  // already gone: nothing left to remove
    EXPECT_TRUE(cleansingRevision(f, 0, "u1"));
    EXPECT_TRUE(seqs(f).empty());
    EXPECT_FALSE(fs::exists(r1));
}

TEST_F(CleansingTest, AFileThatCannotBeRemovedKeepsEveryRow) {
    const std::string f = root() + "/stuck.txt";
    addRow(f, 1, revision("1"));
    // A folder in a revision file's place cannot be unlinked.
    const std::string stuck = revisionFolder() + "/kelmrev_stuck";
    // The inner folder keeps it from being empty, so a removal that accepts empty folders would
    // fail on it too.
    fs::create_directories(stuck + "/inside");
    addRow(f, 2, stuck);
    addRow(f, 3, revision("3"));
    EXPECT_FALSE(cleansingRevision(f, 0, "u1"));
    EXPECT_EQ(seqs(f), (std::vector<int64_t>{1, 2, 3}));
    // Deleting just the stuck revision must fail before its row is deleted or revision 3 moves
    // down.
    EXPECT_FALSE(cleansingRevision(f, 2, "u1"));
    EXPECT_EQ(seqs(f), (std::vector<int64_t>{1, 2, 3}));
}

TEST_F(CleansingTest, RollBackSavesTheCurrentContentFirst) {
    const std::string f = file("back.txt", "v1");
    ASSERT_EQ(createRevision("u1", f, false, ""), 1);
    vtest::writeFile(f, "v2");
    ASSERT_EQ(createRevision("u1", f, false, ""), 2);
    vtest::writeFile(f, "v3");

    struct stat revStat {};
    ASSERT_EQ(::stat(rowOf(f, 1).revisionPath.c_str(), &revStat), 0);
    // The result is the number that saved "v3", not the one restored: 1 and 2 exist already, so it
    // is 3.
    EXPECT_EQ(backToRevision("u1", held(f), f, 1), 3);
    EXPECT_EQ(vtest::readFile(f), "v1");
    EXPECT_EQ(vtest::readFile(rowOf(f, 3).revisionPath), "v3");
    struct stat restored {};
    ASSERT_EQ(::stat(f.c_str(), &restored), 0);
    // The restored file carries the revision file's modification time, not the time of the
    // roll-back.
    EXPECT_EQ(restored.st_mtim.tv_sec, revStat.st_mtim.tv_sec);

    // The content equals the newest revision (3 of 3): nothing new is made.
    vtest::writeFile(f, "v3");
    // createRevision reports -1 here, so the returned 3 is the file's highest number, looked up
    // afterwards.
    EXPECT_EQ(backToRevision("u1", held(f), f, 2), 3);
    EXPECT_EQ(vtest::readFile(f), "v2");
    EXPECT_EQ(seqs(f), (std::vector<int64_t>{1, 2, 3}));
}

TEST_F(CleansingTest, RollBackToAMissingRevisionKeepsTheContent) {
    const std::string f = file("keep.txt", "now");
    // Saving comes before the look-up of revision 7, so the failed roll-back still leaves "now"
    // stored as revision 1.
    EXPECT_EQ(backToRevision("u1", held(f), f, 7), -1);
    EXPECT_EQ(vtest::readFile(f), "now");
    EXPECT_EQ(seqs(f), (std::vector<int64_t>{1}));

    // The revision file has vanished: the file keeps its content.
    addRow(f, 2, revisionFolder() + "/kelmrev_gone");
    EXPECT_EQ(backToRevision("u1", held(f), f, 2), -1);
    EXPECT_EQ(vtest::readFile(f), "now");
    // A file that cannot be opened cannot be saved, which gives 0 and ends the roll-back before
    // any revision is looked up.
    EXPECT_EQ(backToRevision("u1", held(f + ".missing"), f + ".missing", 1), 0);
}

}  // namespace
}  // namespace vorn
