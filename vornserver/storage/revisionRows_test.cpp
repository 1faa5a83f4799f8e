/*
 * Drives createRevision, revisionDigest, revision::Remove and revision::Move against a real
 * revision_info table and real files, then reads the outcome back: seqs gives the revision numbers
 * kept for a path, rowOf one row, and revisionFiles what lies in the revision folder.
 * createRevision answers with the new number, with -1 when the newest revision already holds the
 * content, and with 0 when it failed. The tests share the live settings in `common` and the one
 * table, so a test that changes a setting or renames the table puts it back before it ends.
 */
#include "vornserver/storage/revisionRows.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/server.h"
#include "testing/tempdir.h"
#include "vesk/crypto/hash.h"
#include "vornserver/core/common.h"
#include "vornserver/revision/createRevision.h"
#include "vornserver/revision/revision_testing.h"
#include "vornserver/state/state_testing.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using vtest::RevisionTest;

TEST_F(RevisionTest, SecondRevisionOfUnchangedContentMakesNothing) {
    const std::string f = file("doc/a.txt", "one");
    EXPECT_EQ(createRevision("u1", f, false, "first"), 1);
    EXPECT_EQ(revisionFiles().size(), 1u);

    // A new comment alone is no change: the content still equals revision 1, so neither a file nor
    // a row is added.
    EXPECT_EQ(createRevision("u1", f, false, ""), -1);
    EXPECT_EQ(revisionFiles().size(), 1u);
    EXPECT_EQ(seqs(f), (std::vector<int64_t>{1}));

    // "two" is as long as "one", so a comparison by size alone would miss this change.
    vtest::writeFile(f, "two");
    EXPECT_EQ(createRevision("u2", f, false, ""), 2);
    EXPECT_EQ(seqs(f), (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(revisionFiles().size(), 2u);

    const auto row = rowOf(f, 1);
    EXPECT_EQ(row.user, "u1");
    EXPECT_EQ(row.comment, "first");
    EXPECT_FALSE(row.sizeSet);
    EXPECT_EQ(vtest::readFile(row.revisionPath), "one");
    // The source lies in doc/, yet its revision lies directly in the revision folder.
    EXPECT_EQ(fs::path(row.revisionPath).parent_path(), fs::path(revisionFolder()));
    EXPECT_EQ(fs::path(row.revisionPath).filename().string().rfind("kelmrev_", 0), 0u);
    EXPECT_EQ(vtest::readFile(rowOf(f, 2).revisionPath), "two");
}

// 40 hex digits are a 160-bit digest and 64 a 256-bit one. Just the exact spelling "RMD160" gives
// the short form; another letter case, an empty setting or an unknown name falls back to 64
// digits.
TEST_F(RevisionTest, DigestFollowsTheAlgorithmSpelledExactly) {
    const std::string f = file("d.txt", "x");
    const struct {
        const char* algorithm;
        size_t digits;
    } cases[] = {{"RMD160", 40}, {"rmd160", 64}, {"Rmd160", 64}, {"SHA256", 64}, {"", 64}, {"MD5", 64}};
    // A reference, so each assignment in the loop changes the live setting; `saved` has to be a
    // copy to bring the old value back.
    auto& algorithm = common.VornServerInfo.ServerInfo.FileHashAlgorithm;
    const std::string saved = algorithm;
    for (const auto& c : cases) {
        algorithm = c.algorithm;
        EXPECT_EQ(revisionDigest(f).size(), c.digits) << c.algorithm;
    }
    algorithm = saved;
    EXPECT_EQ(revisionDigest(f + ".missing"), "");
}

// The row of revision 1 stays while its file is gone, so the row alone must not count as
// "unchanged". The answer 2 rather than 1 shows that the orphaned row still holds its number.
TEST_F(RevisionTest, VanishedRevisionFileGivesANewRevision) {
    const std::string f = file("v.txt", "same");
    ASSERT_EQ(createRevision("u1", f, false, ""), 1);
    fs::remove(rowOf(f, 1).revisionPath);
    EXPECT_EQ(createRevision("u1", f, false, ""), 2);
    EXPECT_EQ(vtest::readFile(rowOf(f, 2).revisionPath), "same");
}

TEST_F(RevisionTest, FailedInsertLeavesNoFileBehind) {
    const std::string f = file("i.txt", "content");
    {
        // Inserts into revision_info fail until this block ends. The last call of the test then
        // gets number 1, so the failed attempts have used up none.
        vtest::FailingStatement failing("revision_info", "insert");
        EXPECT_EQ(createRevision("u1", f, false, ""), 0);
        EXPECT_EQ(createRevision("u1", f, true, ""), 0);
    }
    EXPECT_TRUE(revisionFiles().empty());
    EXPECT_TRUE(seqs(f).empty());
    EXPECT_EQ(createRevision("u1", f, false, ""), 1);
}

// Three ways for the copy to fail: no source file, no revision folder, and an empty folder
// setting. Each must give 0 and leave no row that names a file never written.
TEST_F(RevisionTest, FailedCopyMakesNothing) {
    const std::string f = file("c.txt", "content");
    EXPECT_EQ(createRevision("u1", f + ".missing", false, ""), 0);
    fs::remove_all(revisionFolder());
    EXPECT_EQ(createRevision("u1", f, false, ""), 0);
    EXPECT_TRUE(seqs(f).empty());

    auto& folder = common.VornServerInfo.ServerInfo.RevisionPath;
    const std::string saved = folder;
    folder.clear();
    EXPECT_EQ(createRevision("u1", f, false, ""), 0);
    folder = saved;
    EXPECT_TRUE(seqs(f).empty());
}

// Of two revisions the newest is the later `created`, and within one second
// the higher number, whatever order the database keeps the rows in.
TEST_F(RevisionTest, NewestIsLatestCreatedThenHighestNumber) {
    // Row 1 holds "A" and row 2 holds "B". With equal times row 2 is the newest, so "B" is
    // unchanged (-1) and "A" makes revision 3. With row 2 dated a day earlier, row 1 is the
    // newest, so "A" is unchanged and "B" makes revision 3: one past the highest number, not one
    // past the newest row, which would collide with 2.
    const struct {
        const char* created1;
        const char* created2;
        const char* current;  // content of the file now
        int expected;
    } cases[] = {
        {"2024-05-01 10:00:00", "2024-05-01 10:00:00", "B", -1},
        {"2024-05-01 10:00:00", "2024-05-01 10:00:00", "A", 3},
        {"2024-05-01 10:00:00", "2024-04-30 10:00:00", "A", -1},
        {"2024-05-01 10:00:00", "2024-04-30 10:00:00", "B", 3},
    };
    int n = 0;
    // Each case gets a file of its own, so that rows from the case before cannot shift its
    // numbers.
    for (const auto& c : cases) {
        const std::string f = file("same/" + std::to_string(n++) + ".txt", c.current);
        addRow(f, 1, revision("A"), c.created1);
        addRow(f, 2, revision("B"), c.created2);
        EXPECT_EQ(createRevision("u1", f, false, ""), c.expected) << c.created2 << " " << c.current;
    }
}

TEST_F(RevisionTest, RemoveOfAFolderKeepsSiblingsThatOnlyShareThePrefix) {
    // Only the first two lie below the folder "a". The others share its first letter, differ from
    // it in case, or carry the folder's own path as a file. No files are made at these paths,
    // since the rows alone decide, which is why "a" can stand here as both.
    const std::vector<std::string> paths = {"a/x.txt", "a/c/y.txt", "ab/x.txt", "A/x.txt", "a"};
    std::vector<std::string> revs;
    for (const auto& p : paths) {
        revs.push_back(revision(p));
        addRow(root() + "/" + p, 1, revs.back());
    }
    revision::Remove(common.db, root() + "/a", true);

    EXPECT_TRUE(seqs(root() + "/a/x.txt").empty());
    EXPECT_TRUE(seqs(root() + "/a/c/y.txt").empty());
    EXPECT_FALSE(fs::exists(revs[0]));
    EXPECT_FALSE(fs::exists(revs[1]));
    for (size_t i = 2; i < paths.size(); ++i) {
        EXPECT_EQ(seqs(root() + "/" + paths[i]), (std::vector<int64_t>{1})) << paths[i];
        EXPECT_TRUE(fs::exists(revs[i])) << paths[i];
    }
}

// The missing file is the middle one of three, so the third is removed only if the loop carries on
// past it. The ".bak" row guards against matching a file by prefix.
TEST_F(RevisionTest, RemoveOfAFileTakesEveryRevision) {
    const std::string f = root() + "/r.txt";
    const std::string other = root() + "/r.txt.bak";
    std::vector<std::string> revs = {revision("1"), revision("2"), revision("3")};
    for (int i = 0; i < 3; ++i) addRow(f, i + 1, revs[i]);
    addRow(other, 1, revision("o"));
    fs::remove(revs[1]);  // already gone: passed over

    revision::Remove(common.db, f, false);
    EXPECT_TRUE(seqs(f).empty());
    for (const auto& r : revs) EXPECT_FALSE(fs::exists(r)) << r;
    EXPECT_EQ(seqs(other), (std::vector<int64_t>{1}));
}

TEST_F(RevisionTest, RemoveLeavesFilesOutsideTheRevisionFolder) {
    vtest::TempDir elsewhere;
    const std::string outside = (elsewhere / "precious").string();
    vtest::writeFile(outside, "keep");
    const std::string f = root() + "/o.txt";
    // The first row names a file plainly elsewhere; the second begins with the revision folder and
    // climbs out with "..", so a bare prefix test would accept it. Both rows go even though their
    // files are refused.
    addRow(f, 1, outside);
    addRow(f, 2, revisionFolder() + "/../" + fs::path(outside).filename().string());
    revision::Remove(common.db, f, false);
    EXPECT_TRUE(seqs(f).empty());
    EXPECT_EQ(vtest::readFile(outside), "keep");
}

TEST_F(RevisionTest, RemoveFailureIsRolledBackNotRaised) {
    const std::string f = root() + "/keep.txt";
    const std::string rev = revision("k");
    addRow(f, 1, rev);
    {
        vtest::FailingStatement failing("revision_info", "delete");
        // Remove swallows the failure where Move raises it; the row must still be there
        // afterwards.
        EXPECT_NO_THROW(revision::Remove(common.db, f, false));
    }
    EXPECT_EQ(seqs(f), (std::vector<int64_t>{1}));
}

TEST_F(RevisionTest, MoveOfAFolderRekeysEveryFileBelowIt) {
    // The name with Korean letters, a space and an umlaut checks that the part after the folder is
    // carried over unchanged.
    const std::vector<std::string> names = {"a/c/x.txt", "a/c/지도 ü.txt", "A/c/x.txt", "ab/c/x.txt"};
    std::vector<std::string> revs;
    for (const auto& n : names) {
        revs.push_back(revision(n));
        addRow(root() + "/" + n, 1, revs.back());
        addRow(root() + "/" + n, 2, revision(n + "2"));
    }
    revision::Move(common.db, root() + "/a", root() + "/b", true);

    for (const std::string moved : {"c/x.txt", "c/지도 ü.txt"}) {
        const std::string from = root() + "/a/" + moved, to = root() + "/b/" + moved;
        EXPECT_TRUE(seqs(from).empty()) << moved;
        EXPECT_EQ(seqs(to), (std::vector<int64_t>{1, 2})) << moved;
        // Compares the stored path as a C++ string, hence byte by byte, whatever the table's
        // collation.
        EXPECT_EQ(rowOf(to, 1).file, to);
    }
    // Only the key changes: the row still names the same revision file as before the move.
    EXPECT_EQ(rowOf(root() + "/b/c/x.txt", 1).revisionPath, revs[0]);
    for (const std::string kept : {"A/c/x.txt", "ab/c/x.txt"}) {
        EXPECT_EQ(seqs(root() + "/" + kept), (std::vector<int64_t>{1, 2})) << kept;
    }
}

TEST_F(RevisionTest, MoveOfAFile) {
    const std::string a = root() + "/m.txt", b = root() + "/sub/n.txt";
    revision::Move(common.db, a, b, false);  // no revisions: nothing to do
    EXPECT_TRUE(seqs(b).empty());

    addRow(a, 1, revision("1"));
    addRow(a, 2, revision("2"));
    // Differs from the moved file in letter case only and must keep its own row.
    addRow(root() + "/M.txt", 1, revision("other"));
    revision::Move(common.db, a, b, false);
    EXPECT_TRUE(seqs(a).empty());
    EXPECT_EQ(seqs(b), (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(rowOf(b, 2).file, b);
    EXPECT_EQ(seqs(root() + "/M.txt"), (std::vector<int64_t>{1}));
}

TEST_F(RevisionTest, MoveOntoAFileWithRevisionsKeepsBoth) {
    const std::string a = root() + "/src.txt", b = root() + "/dst.txt";
    const std::string a1 = revision("a1"), b1 = revision("b1"), b2 = revision("b2");
    addRow(a, 1, a1);
    addRow(b, 1, b1);
    addRow(b, 2, b2);
    // The target holds 1 and 2, so the moved revision 1 becomes 3; the rows checked below show
    // that b1 kept its number and a1 took the new one.
    revision::Move(common.db, a, b, false);
    EXPECT_EQ(seqs(b), (std::vector<int64_t>{1, 2, 3}));
    EXPECT_EQ(rowOf(b, 1).revisionPath, b1);
    EXPECT_EQ(rowOf(b, 3).revisionPath, a1);
}

// Neither appliance keeps a revision_info table: deletes and moves there must
// not fail on it.
TEST_F(RevisionTest, AppliancesWithoutTheTableDoNothing) {
    const std::string a = root() + "/ap/x.txt";
    addRow(a, 1, revision("x"));
    auto& server = common.VornServerInfo.ServerInfo;
    // One flag is on at a time, so each must be enough by itself.
    for (bool* mode : {&server.KelmApplianceMode, &server.WardlynApplianceMode}) {
        *mode = true;
        // With the table away, a statement on it would fail, so the calls below pass only if none
        // is sent or its failure stays hidden; Move raises failures, which rules out the latter
        // for moves.
        sql("rename table revision_info to revision_info_away");
        EXPECT_NO_THROW(revision::Move(common.db, root() + "/ap", root() + "/bp", true));
        EXPECT_NO_THROW(revision::Move(common.db, a, root() + "/y.txt", false));
        EXPECT_NO_THROW(revision::Remove(common.db, a, false));
        EXPECT_NO_THROW(revision::Remove(common.db, root() + "/ap", true));
        sql("rename table revision_info_away to revision_info");
        *mode = false;
    }
    EXPECT_EQ(seqs(a), (std::vector<int64_t>{1}));
}

TEST_F(RevisionTest, MoveFailureIsRaised) {
    const std::string a = root() + "/f.txt";
    addRow(a, 1, revision("x"));
    sql("rename table revision_info to revision_info_away");
    // EXPECT_THROW lets the test go on even when the check fails, so the table is named back for
    // the tests that follow.
    EXPECT_THROW(revision::Move(common.db, a, root() + "/g.txt", false), vesk::Failure);
    sql("rename table revision_info_away to revision_info");
}

}  // namespace
}  // namespace vorn
