/*
 * Lays out revision rows and files, runs the nightly upkeep or one of its two parts, and checks
 * which numbers, paths and files are left. The merging, capping and failure tests go through
 * arrangeRevision, while the size and pruning tests call updateRevisionSize and
 * removeOverflowRevisions directly. Limits are set in the shared server settings, which the
 * fixture saves before a test and puts back after it. Row dates are counted back from today,
 * because merging looks at the calendar day and pruning at age.
 */
#include "vornserver/revision/arrangeRevision.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vornserver/core/common.h"
#include "vornserver/revision/revision_testing.h"
#include "vornserver/state/state_testing.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

class ArrangeTest : public vtest::RevisionTest {
protected:
    void SetUp() override {
        // The base set-up runs first, so the saved copy holds the settings as it left them, and
        // TearDown returns to that state.
        RevisionTest::SetUp();
        saved_ = common.VornServerInfo.ServerInfo;
        today = daysAgo(0);
        yesterday = daysAgo(1);
    }
    // Restores the whole settings struct at once, so a limit or folder changed by one test does
    // not reach the next, even after a failed expectation.
    void TearDown() override { common.VornServerInfo.ServerInfo = saved_; }

    // A date `n` days before today, "YYYY-MM-DD".
    std::string daysAgo(int n) {
        // The database does the date arithmetic, so month and year ends need no care here and
        // "today" is the database's day.
        auto [day, err] = common.db.QueryCol("select date_format(curdate() - interval ? day, '%Y-%m-%d')", n);
        EXPECT_FALSE(err) << err.text();
        return day.StringAt(0);
    }

    std::string today, yesterday;

private:
    config::server saved_;
};

// Of two revisions made today, the merged row takes path and time from the later one (r3, 15:00)
// but user and comment from the earlier one (u1, "morning"). Yesterday's row keeps number 1 and
// the merged row becomes 2.
TEST_F(ArrangeTest, OneRevisionPerDayKeepsTheLatestContentAndTheFirstUser) {
    const std::string f = root() + "/day.txt";
    const std::string r1 = revision("yesterday"), r2 = revision("ten"), r3 = revision("fifteen");
    addRow(f, 1, r1, yesterday + " 12:00:00", "u0", "old");
    addRow(f, 2, r2, today + " 10:00:00", "u1", "morning");
    addRow(f, 3, r3, today + " 15:00:00", "u2", "afternoon");

    arrangeRevision();
    EXPECT_EQ(seqs(f), (std::vector<int64_t>{1, 2}));
    const Row first = rowOf(f, 1), second = rowOf(f, 2);
    EXPECT_EQ(first.revisionPath, r1);
    EXPECT_EQ(first.user, "u0");
    EXPECT_EQ(second.revisionPath, r3);
    EXPECT_EQ(second.created, today + " 15:00:00");
    EXPECT_EQ(second.user, "u1");
    EXPECT_EQ(second.comment, "morning");
    // No row names r2 after the merge, so its file has to go as well.
    EXPECT_FALSE(fs::exists(r2));
    EXPECT_TRUE(fs::exists(r1));
    EXPECT_TRUE(fs::exists(r3));
}

// The cap belongs to the merge: a file with a single revision today keeps all four rows although
// the limit is 2.
TEST_F(ArrangeTest, FileRevisedOnceTodayIsLeftAlone) {
    common.VornServerInfo.ServerInfo.RevisionLimit = 2;
    const std::string f = root() + "/once.txt";
    // i = 1 to 4 gives 3, 2, 1 and 0 days ago, so exactly one row falls on today.
    for (int i = 1; i <= 4; ++i) addRow(f, i, revision(std::to_string(i)), daysAgo(4 - i) + " 09:00:00");
    arrangeRevision();
    EXPECT_EQ(seqs(f), (std::vector<int64_t>{1, 2, 3, 4}));
    EXPECT_EQ(revisionFiles().size(), 4u);
}

// Five rows on four days: today's two merge first, leaving four, and the limit of 3 then drops the
// oldest. Capping before merging would leave only two.
TEST_F(ArrangeTest, CapKeepsTheNewestRevisionsNumberedFromOne) {
    common.VornServerInfo.ServerInfo.RevisionLimit = 3;
    const std::string f = root() + "/cap.txt";
    std::vector<std::string> revs;
    for (int i = 1; i <= 4; ++i) {
        revs.push_back(revision("d" + std::to_string(i)));
        addRow(f, i, revs.back(), daysAgo(4 - i) + " 08:00:00");
    }
    revs.push_back(revision("today late"));
    addRow(f, 5, revs.back(), today + " 09:00:00");  // merged into revision 4
    arrangeRevision();

    EXPECT_EQ(seqs(f), (std::vector<int64_t>{1, 2, 3}));
    EXPECT_EQ(rowOf(f, 1).revisionPath, revs[1]);
    EXPECT_EQ(rowOf(f, 2).revisionPath, revs[2]);
    EXPECT_EQ(rowOf(f, 3).revisionPath, revs[4]);
    // revs[0] went through the cap and revs[3] through the merge; both files are removed along
    // with their rows.
    EXPECT_FALSE(fs::exists(revs[0]));
    EXPECT_FALSE(fs::exists(revs[3]));
}

TEST_F(ArrangeTest, SizesAreFilledAtTheStartOfARun) {
    const std::string f = root() + "/size.txt";
    addRow(f, 1, revision("12345"));
    addRow(f, 2, revisionFolder() + "/kelmrev_missing");
    updateRevisionSize();
    EXPECT_EQ(rowOf(f, 1).size, 5);
    // The size stays unset instead of becoming 0, so the missing file is not mistaken for an empty
    // one.
    EXPECT_FALSE(rowOf(f, 2).sizeSet);
}

// With no space allowed at all, every byte is excess: revisions go oldest
// first until their sizes cover the folder; files no row names stay.
TEST_F(ArrangeTest, PruningRemovesOldestFirstAndRenumbers) {
    common.VornServerInfo.ServerInfo.RevisionMaxSize = 0;
    const std::string f = root() + "/prune.txt", g = root() + "/other.txt";
    std::vector<std::string> revs;
    for (int i = 1; i <= 4; ++i) {
        revs.push_back(revision(std::string(100, 'a')));
        // These are 9 to 6 days old, so all of f's revisions come before g's, which is dated
        // today.
        addRow(f, i, revs.back(), daysAgo(10 - i) + " 08:00:00");
    }
    const std::string orphan = revisionFolder() + "/kelmrev_orphan";
    vtest::writeFile(orphan, std::string(150, 'o'));
    const std::string g1 = revision("g");
    addRow(g, 1, g1, today + " 08:00:00");
    updateRevisionSize();

    // 400 + 150 + 1 bytes: two of f's 100-byte revisions are not enough, the
    // orphan is never removed, so f loses all four and g its only one.
    removeOverflowRevisions();
    EXPECT_TRUE(seqs(f).empty());
    EXPECT_TRUE(seqs(g).empty());
    EXPECT_TRUE(fs::exists(orphan));
}

// A file no row names, taking `size` bytes of the folder's total without
// taking the disk's space.
std::string sparseOrphan(const std::string& folder, int64_t size) {
    const std::string path = folder + "/kelmrev_sparse";
    vtest::writeFile(path, "");
    // Growing an empty file sets its length without writing data, which lets a test come near 1
    // GiB cheaply.
    fs::resize_file(path, static_cast<uintmax_t>(size));
    return path;
}

constexpr int64_t GiB = int64_t{1} << 30;

// Pruning stops as soon as the excess is covered: one 1000-byte revision is less than 1500, two
// are enough. The surviving revisions 3 and 4 are renumbered 1 and 2.
TEST_F(ArrangeTest, PruningTwoOfFourLeavesOneAndTwo) {
    common.VornServerInfo.ServerInfo.RevisionMaxSize = 1;
    const std::string f = root() + "/four.txt";
    std::vector<std::string> revs;
    for (int i = 1; i <= 4; ++i) {
        revs.push_back(revision(std::string(1000, 'x')));
        addRow(f, i, revs.back(), daysAgo(10 - i) + " 08:00:00");
    }
    updateRevisionSize();
    // 1 GiB + 1500 bytes in the folder: 1500 bytes too many, two revisions.
    const std::string orphan = sparseOrphan(revisionFolder(), GiB - 2500);
    removeOverflowRevisions();
    EXPECT_EQ(seqs(f), (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(rowOf(f, 1).revisionPath, revs[2]);
    EXPECT_EQ(rowOf(f, 2).revisionPath, revs[3]);
    EXPECT_FALSE(fs::exists(revs[0]));
    EXPECT_FALSE(fs::exists(revs[1]));
    // The orphan is by far the largest file, yet it only counts towards the total.
    EXPECT_TRUE(fs::exists(orphan));
}

// Rows re-inserted by tonight's merge have no size yet: they count with what
// their files hold, so the pruning stops where the bytes say.
TEST_F(ArrangeTest, RowsWithoutSizeCountWithTheirFile) {
    common.VornServerInfo.ServerInfo.RevisionMaxSize = 1;
    const std::string f = root() + "/nosize.txt";
    std::vector<std::string> revs;
    for (int i = 1; i <= 4; ++i) {
        revs.push_back(revision(std::string(100, 'n')));
        addRow(f, i, revs.back(), daysAgo(5 - i) + " 08:00:00");
    }
    // 400 bytes of revisions and GiB - 200 of orphan are 200 bytes over the limit, exactly two
    // revisions of 100. Counting the missing sizes as 0 would never reach 200, and all four would
    // be pruned.
    sparseOrphan(revisionFolder(), GiB - 200);
    removeOverflowRevisions();
    EXPECT_EQ(seqs(f), (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(rowOf(f, 1).revisionPath, revs[2]);
}

// With a limit of 0 the one-byte revision would be pruned if the folder were measured, so the
// surviving row shows that pruning was skipped. Both an empty path and a folder that does not
// exist are tried.
TEST_F(ArrangeTest, NoFolderToMeasureSkipsThePruning) {
    const std::string f = root() + "/skip.txt";
    addRow(f, 1, revision("s"));
    common.VornServerInfo.ServerInfo.RevisionMaxSize = 0;
    // A reference, so the assignments below change the live setting that removeOverflowRevisions
    // works with.
    auto& folder = common.VornServerInfo.ServerInfo.RevisionPath;
    const std::string saved = folder;
    folder.clear();
    removeOverflowRevisions();
    folder = saved + "/missing";
    removeOverflowRevisions();
    folder = saved;
    EXPECT_EQ(seqs(f), (std::vector<int64_t>{1}));
}

// Two revisions today force a merge, which rewrites the file's rows. When the insert fails, the
// transaction must bring the deleted rows back, and neither revision file may be gone yet.
TEST_F(ArrangeTest, FailureBetweenDeleteAndInsertKeepsRowsAndFiles) {
    const std::string f = root() + "/safe.txt";
    const std::string r1 = revision("a"), r2 = revision("b");
    addRow(f, 1, r1, today + " 08:00:00");
    addRow(f, 2, r2, today + " 09:00:00");
    {
        // Lives only inside this block, so the checks below run once the forced failure has ended.
        vtest::FailingStatement failing("revision_info", "insert");
        EXPECT_THROW(arrangeRevision(), vesk::Failure);
    }
    EXPECT_EQ(seqs(f), (std::vector<int64_t>{1, 2}));
    EXPECT_TRUE(fs::exists(r1));
    EXPECT_TRUE(fs::exists(r2));
    EXPECT_EQ(rowOf(f, 1).revisionPath, r1);
}

}  // namespace
}  // namespace vorn
