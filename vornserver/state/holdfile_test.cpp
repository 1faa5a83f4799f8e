/*
 * Drives the hold operations against the process-wide hold registry and checks who is refused, who
 * is granted and which holds remain. A test takes holds through hqHoldFile or
 * hqReserveWriteHoldFile under handle numbers it picks itself, releases some by handle, path or
 * user, and reads the result from a new write attempt, a count or holdfile::Snapshot. Snapshot
 * returns the holds of the whole process, so the exact sizes expected here need a registry that is
 * empty when a test begins. The registry compares paths as plain strings, so /s/a.doc is only a
 * name to it.
 */
#include "vornserver/state/holdfile.h"

#include <gtest/gtest.h>

#include "vornserver/core/util.h"
#include "vornserver/state/coauthor.h"
#include "vornserver/state/holds.h"
#include "vornserver/state/state_testing.h"

namespace vorn {
namespace {

using holdfile::ReadHold;
using holdfile::WriteHold;

class HoldTest : public vtest::StateTest {};

TEST_F(HoldTest, ReadHoldRefusesOtherWritersOnly) {
    hqHoldFile(1, ReadHold, "/s/a.doc", "A", true);
    EXPECT_FALSE(hqReserveWriteHoldFile(2, "B", "/s/a.doc"));
    // A's own read hold is left out of the count, so 0 others remain and the write is granted
    // beside it.
    EXPECT_TRUE(hqReserveWriteHoldFile(3, "A", "/s/a.doc"));
    // The refused writer recorded nothing.
    hqReleaseHoldFile(1);
    hqReleaseHoldFile(3);
    // Only handles 1 and 3 were released, so a hold left behind by the refused handle 2 would show
    // up here.
    EXPECT_TRUE(holdfile::Snapshot().empty());
}

TEST_F(HoldTest, WriteHoldRefusesUntilItsHandleIsReleased) {
    ASSERT_TRUE(hqReserveWriteHoldFile(1, "A", "/s/a.doc"));
    EXPECT_FALSE(hqReserveWriteHoldFile(2, "B", "/s/a.doc"));
    hqReleaseHoldFile(1);
    EXPECT_TRUE(hqReserveWriteHoldFile(2, "B", "/s/a.doc"));
}

// Every hold of the path counts, not only the one added last.
TEST_F(HoldTest, AandBHoldAReleasesCIsStillRefused) {
    hqHoldFile(1, ReadHold, "/s/a.doc", "A", true);
    hqHoldFile(2, ReadHold, "/s/a.doc", "B", true);
    // The second argument is the user to leave out, so this asks whether anyone except B holds the
    // path.
    EXPECT_TRUE(holdfile::ExistsHash("/s/a.doc", "B")) << "A's hold is still there";
    hqReleaseHoldFile(1);
    EXPECT_FALSE(hqReserveWriteHoldFile(3, "C", "/s/a.doc"));
    EXPECT_FALSE(holdfile::ExistsHash("/s/a.doc", "B"));
    hqReleaseHoldFile(2);
    EXPECT_TRUE(hqReserveWriteHoldFile(3, "C", "/s/a.doc"));
}

// "Ab" and "BA" have the same 32-bit path hash.
TEST_F(HoldTest, PathsSharingAHashNeverMaskEachOther) {
    // The rest of the test proves something only while these two paths collide, so a change of
    // stringHash must stop it here.
    ASSERT_EQ(stringHash("/s/Ab"), stringHash("/s/BA"));
    hqHoldFile(1, ReadHold, "/s/Ab", "A", true);
    hqHoldFile(2, ReadHold, "/s/BA", "B", true);
    EXPECT_FALSE(hqReserveWriteHoldFile(3, "C", "/s/Ab"));
    EXPECT_FALSE(hqReserveWriteHoldFile(3, "C", "/s/BA"));
    // B's read hold is the only one on this path; a lookup by hash would also meet A's hold and
    // refuse.
    EXPECT_TRUE(hqReserveWriteHoldFile(4, "B", "/s/BA"));

    // Handles 2 and 4 both go, B's read hold and write hold.
    hqDropHoldFile("/s/BA");  // every hold of exactly /s/BA
    EXPECT_TRUE(hqReserveWriteHoldFile(5, "C", "/s/BA"));
    EXPECT_FALSE(hqReserveWriteHoldFile(6, "C", "/s/Ab")) << "A's hold of the other path stays";
}

TEST_F(HoldTest, DeleteByHandleRemovesExactlyThatHold) {
    hqHoldFile(1, ReadHold, "/s/a.doc", "A", true);
    hqHoldFile(2, ReadHold, "/s/a.doc", "A", true);
    hqHoldFile(3, ReadHold, "/s/b.doc", "A", true);
    hqReleaseHoldFile(2);
    auto holds = holdfile::Snapshot();
    ASSERT_EQ(holds.size(), 2u);
    // Snapshot orders by path and then handle, so handle 1 on a.doc comes before handle 3 on
    // b.doc.
    EXPECT_EQ(holds[0].handle, 1);
    EXPECT_EQ(holds[1].handle, 3);
    EXPECT_FALSE(hqReserveWriteHoldFile(4, "B", "/s/a.doc"));
    hqReleaseHoldFile(2);  // again: nothing
    EXPECT_EQ(holdfile::Snapshot().size(), 2u);
}

TEST_F(HoldTest, AHandleRecordedAgainReplacesItsEarlierHoldEverywhere) {
    hqHoldFile(1, ReadHold, "/s/a.doc", "A", true);
    // The second Add under handle 1 first takes the old hold out of the path index as well as the
    // handle table.
    hqHoldFile(1, WriteHold, "/s/b.doc", "A", true);
    auto holds = holdfile::Snapshot();
    ASSERT_EQ(holds.size(), 1u);
    EXPECT_EQ(holds[0].path, "/s/b.doc");
    EXPECT_EQ(holds[0].holdType, WriteHold);
    EXPECT_EQ(holds[0].hash, static_cast<int64_t>(stringHash("/s/b.doc")));
    // A stale index entry for a.doc would still lead to handle 1, now a hold of A, and refuse B.
    EXPECT_TRUE(hqReserveWriteHoldFile(2, "B", "/s/a.doc"));
}

TEST_F(HoldTest, DroppingAUsersHoldsClearsEveryView) {
    hqHoldFile(1, ReadHold, "/s/a.doc", "A", true);
    hqHoldFile(2, WriteHold, "/s/d/b.doc", "A", true);
    hqHoldFile(3, ReadHold, "/s/c.doc", "B", true);
    hqReleaseHoldFiles("A");
    EXPECT_TRUE(hqReserveWriteHoldFile(4, "C", "/s/a.doc"));
    // The folder check counts by prefix, so it would still see handle 2 on /s/d/b.doc had the path
    // index kept it.
    EXPECT_TRUE(hqCanWriteHoldFile("C", "/s/d"));
    // C now holds the same path under handle 4; removal goes by handle, so C's hold must survive
    // this call.
    hqReleaseHoldFile(1);  // an old handle of A: nothing left to remove
    auto holds = holdfile::Snapshot();
    ASSERT_EQ(holds.size(), 2u);
    EXPECT_EQ(holds[0].path, "/s/a.doc");
    EXPECT_EQ(holds[0].userID, "C");
    EXPECT_EQ(holds[1].userID, "B");
}

TEST_F(HoldTest, CountSimPathCountsThePathAndBelowButNotBeside) {
    hqHoldFile(1, ReadHold, "/s/a/report", "B", true);
    // "." sorts just before "/", so this path lies between /s/a/report and /s/a/report/x; the path
    // itself and the run below it therefore need separate lookups.
    hqHoldFile(2, ReadHold, "/s/a/report.docx", "B", true);
    hqHoldFile(3, ReadHold, "/s/a/report/x", "B", true);
    hqHoldFile(4, ReadHold, "/s/a/report/y/z", "C", true);
    hqHoldFile(5, ReadHold, "/s/a/report/x", "A", true);
    hqHoldFile(6, ReadHold, "/s/a/reports/q", "B", true);

    struct Case {
        std::string path;
        std::string leaveOut;
        int count;
    } cases[] = {
        {"/s/a/report", "", 4},       // itself, x twice, y/z; not report.docx nor reports/q
        {"/s/a/report/", "", 4},      // a trailing "/" does not matter
        {"/s/a/report", "A", 3},      // A's own hold is left out
        {"/s/a/report/x", "A", 1},    //
        {"/s/a/report.docx", "", 1},  //
        {"/s/a", "", 6},              // everything
        {"/s/a/repo", "", 0},         // a name that merely begins the others
        {"/s/b", "", 0},              // nobody holds it
        {"/s/a/report/y", "C", 0},    // only the left-out user holds below it
        {"/", "", 6},
    };
    // For "/s/a/report" without A, handles 1, 3 and 4 count and handle 5 is left out, giving 3.
    // For "/" the stripped base is empty and the prefix is "/", so all 6 match.
    for (const Case& c : cases) {
        EXPECT_EQ(holdfile::CountSimPath(c.path, c.leaveOut), c.count) << c.path << " without " << c.leaveOut;
    }
}

TEST_F(HoldTest, FolderIsNotWritableWhileAnotherUserHoldsBelowIt) {
    hqHoldFile(1, ReadHold, "/s/a/report.docx", "B", true);
    hqHoldFile(2, ReadHold, "/s/a/report/deep/x", "B", true);
    EXPECT_FALSE(hqCanWriteHoldFile("A", "/s/a/report"));
    // Both holds belong to B, and a user's own holds never block that user.
    EXPECT_TRUE(hqCanWriteHoldFile("B", "/s/a/report"));
    EXPECT_FALSE(hqCanWriteHoldFile("A", "/s/a/report.docx"));
    hqReleaseHoldFile(2);
    EXPECT_TRUE(hqCanWriteHoldFile("A", "/s/a/report")) << "a/report.docx lies beside it";
}

TEST_F(HoldTest, CoauthoringFilesGrantEveryWriterAndRecordNothing) {
    std::string doc = file("shared.doc");
    hqHoldFile(1, ReadHold, doc, "A", true);
    ASSERT_TRUE(hqSetCoauthorFile(doc, "A", true));
    EXPECT_TRUE(holdfile::Snapshot().empty()) << "setting the mark drops the path's holds";
    hqHoldFile(2, ReadHold, doc, "A", true);
    // The co-authoring test answers before the registry is asked, so B and C are both granted the
    // same file.
    EXPECT_TRUE(hqReserveWriteHoldFile(3, "B", doc));
    EXPECT_TRUE(hqReserveWriteHoldFile(4, "C", doc));
    EXPECT_TRUE(holdfile::Snapshot().empty());
}

TEST_F(HoldTest, PathsOfUserListsEachHeldPathOnceByType) {
    hqHoldFile(1, WriteHold, "/s/b", "A", true);
    hqHoldFile(2, WriteHold, "/s/b", "A", true);
    hqHoldFile(3, ReadHold, "/s/c", "A", true);
    hqHoldFile(4, WriteHold, "/s/a", "A", true);
    hqHoldFile(5, WriteHold, "/s/d", "B", true);
    // The order is by path, not by handle: handle 4 on /s/a comes first, and /s/b appears once for
    // handles 1 and 2.
    EXPECT_EQ(holdfile::PathsOfUser("A", WriteHold), (std::vector<std::string>{"/s/a", "/s/b"}));
    EXPECT_EQ(holdfile::PathsOfUser("A", ReadHold), (std::vector<std::string>{"/s/c"}));
}

}  // namespace
}  // namespace vorn
