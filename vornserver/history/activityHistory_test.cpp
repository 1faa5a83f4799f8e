/*
 * Checks the replay of the file-action log against rows written with SQL and a real folder tree. A
 * test logs its rows and puts the files that should still exist below the storage root; the
 * history functions have to combine both, since a logged file missing from the disk is not listed.
 * Row times count back from now, so the length of the window decides which rows are read. No call
 * passes `admits`, so access rules play no part here.
 */
#include "vornserver/history/activityHistory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fmt/format.h>
#include <string>
#include <vector>

#include "testing/server.h"
#include "testing/tempdir.h"
#include "vornserver/core/common.h"
#include "vornserver/state/lookups_testing.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using vtest::sqlExec;

class ActivityHistoryTest : public ::testing::Test {
protected:
    // Log, disk and configuration outlive a single test, so each is reset first: a file left by an
    // earlier test would pass for one that still exists.
    void SetUp() override {
        vtest::freshAdminTables();
        sqlExec("delete from data_log");
        root_ = common.VornServerInfo.ServerInfo.ServicePath;
        fs::remove_all(root_);
        fs::create_directories(root_);
        // `common` is shared by the whole process, so TearDown puts the old limit back. Apart from
        // the test of the limit itself, no test lists as many as 30 files, so the cut does not
        // touch them.
        savedMax_ = common.VornServerInfo.StatisticInfo.MaxRecord;
        common.VornServerInfo.StatisticInfo.MaxRecord = 30;
    }
    void TearDown() override {
        common.VornServerInfo.StatisticInfo.MaxRecord = savedMax_;
        fs::remove_all(root_);
        fs::create_directories(root_);
    }

    // A file (or, ending in "/", a folder) under the storage root at its logged path.
    void onDisk(const std::string& logged) {
        // The leading slash has to go: appending an absolute path to an fs::path replaces the left
        // side, and the file would land outside the storage root.
        fs::path p = fs::path(root_) / logged.substr(1);
        if (logged.ends_with("/")) {
            fs::create_directories(p);
        } else {
            fs::create_directories(p.parent_path());
            vtest::writeFile(p, "x");
        }
    }

    // One log row, `minutesAgo` minutes before now; rows are written in call order.
    static void log(const std::string& user, const std::string& type, const std::string& filePath,
                    const std::string& destPath, int minutesAgo) {
        // The arguments follow the columns, not the parameters: `type` is second in the call but
        // fourth here. The database's own clock sets the time.
        sqlExec("insert into data_log(ci_corpid, ui_userid, dl_filepath, dl_destpath, dl_type, dl_regdate) "
                "values('C1', ?, ?, ?, ?, date_sub(now(), interval ? minute))",
                {user, filePath, destPath, type, minutesAgo});
    }

    // Only the first letter of these corporation IDs shows up in logged paths: "Cx" with the path
    // "/A" covers the rows below "/C/A".
    static void orgFolder(int64_t idx, const std::string& orgID, const std::string& corpID, const std::string& path) {
        sqlExec("insert into general_folder_info(idx, corp_id, org_id, path, depth, display, registered_at, "
                "is_folder, is_trash, share_type, group_type, is_sub_domain, size) values(?, ?, ?, ?, 1, ?, now(), 1, "
                "0, 0, 2, 0, 0)",
                {idx, corpID, orgID, path, path});
    }

    static std::vector<std::string> paths(const SortedRecentItems& items) {
        std::vector<std::string> out;
        for (const recentItem& i : items) out.push_back(i.path);
        return out;
    }

    std::string root_;
    int64_t savedMax_ = 0;
};

// The files that must drop out for their rows alone, such as gone.txt, are put on the disk too;
// otherwise the disk check would hide a fault in the replay.
TEST_F(ActivityHistoryTest, ReplayOfTheLog) {
    onDisk("/C/A/doc3.txt");
    onDisk("/C/A/gone.txt");
    onDisk("/C/A/trashed.txt");
    onDisk("/C/A/folder/");
    onDisk("/C/A/folder2/");
    onDisk("/C/A/renamed.txt");
    // Created, renamed twice, then written by another session of the same user.
    log("u1", "CF", "", "/C/A/doc1.txt", 50);
    log("u1", "RN", "/C/A/doc1.txt", "/C/A/doc2.txt", 49);
    log("u1", "RN", "/C/A/doc2.txt", "/C/A/doc3.txt", 48);
    log("u1", "CF", "", "/C/A/doc3.txt", 10);
    // Created, then removed.
    log("u1", "CF", "", "/C/A/gone.txt", 40);
    log("u1", "RM", "", "/C/A/gone.txt", 39);
    // Moved to the trash: that row is not read.
    log("u1", "CF", "", "/C/A/trashed.txt", 30);
    log("u1", "TR", "/C/A/trashed.txt", "/C/A/.trash/trashed.txt", 29);
    // No longer on the disk.
    log("u1", "CF", "", "/C/A/missing.txt", 28);
    // Folders: only a copy names one.
    log("u1", "CP", "/elsewhere", "/C/A/folder", 20);
    log("u1", "CF", "", "/C/A/folder2", 19);
    // Created before the window, renamed inside it.
    log("u1", "RN", "/C/A/old.txt", "/C/A/renamed.txt", 15);
    // Another user's row is not in u1's history.
    onDisk("/C/A/other.txt");
    log("u2", "CF", "", "/C/A/other.txt", 5);

    auto personal = personalActHistory("u1", 1, true);
    ASSERT_FALSE(personal.err) << personal.err.text();
    // Newest first by each file's last row: 10, 15, 20 and 30 minutes ago. folder2 exists but is
    // missing, because a CF row does not list a folder.
    EXPECT_EQ(paths(personal.value), (std::vector<std::string>{"/C/A/doc3.txt", "/C/A/renamed.txt", "/C/A/folder",
                                                               "/C/A/trashed.txt"}));
    for (const recentItem& item : personal.value) {
        EXPECT_EQ(item.userID, "u1");
        EXPECT_EQ(item.orgID, 0);
    }
    ASSERT_EQ(personal.value.size(), 4u);
    EXPECT_LT(personal.value[1].lastIssueTime, personal.value[0].lastIssueTime);
    const auto age = vesk::xsql::Now() - personal.value[0].lastIssueTime;
    // The bounds bracket the write of 10 minutes ago, so the time cannot come from the renames at
    // 48 and 49 or the creation at 50.
    EXPECT_GE(age, std::chrono::minutes(9));
    EXPECT_LE(age, std::chrono::minutes(11));

    // The organisation's history replays every user's rows below its folder.
    orgFolder(1, "7", "Cx", "/A");
    auto org = orgActHistory({7}, 1, true);
    ASSERT_FALSE(org.err) << org.err.text();
    // The same files without their "/C/A", led by u2's row of 5 minutes ago.
    EXPECT_EQ(paths(org.value),
              (std::vector<std::string>{"/other.txt", "/doc3.txt", "/renamed.txt", "/folder", "/trashed.txt"}));
    EXPECT_EQ(org.value[0].userID, "u2");
    for (const recentItem& item : org.value) EXPECT_EQ(item.orgID, 7);
}

// y.txt lies below both organisations asked for and goes to the deeper one, 11. "/D/AB" merely
// begins with the same letters as "/D/A", and "/Other" belongs to 12, which is not asked for.
TEST_F(ActivityHistoryTest, NestedOrganisationsAndWholeComponents) {
    orgFolder(1, "10", "Dq", "/A");
    orgFolder(2, "11", "Dq", "/A/B");
    orgFolder(3, "12", "Dq", "/Other");
    for (const char* p : {"/D/A/x.txt", "/D/A/B/y.txt", "/D/AB/z.txt", "/D/Other/w.txt"}) {
        onDisk(p);
        log("u1", "CF", "", p, 5);
    }
    auto org = orgActHistory({10, 11}, 1, true);
    ASSERT_FALSE(org.err) << org.err.text();
    std::map<std::string, int64_t> got;
    // All rows share one age, so a map compares them without relying on order. Listing y.txt under
    // 10 as well would add "/B/y.txt" and fail the comparison.
    for (const recentItem& item : org.value) got[item.path] = item.orgID;
    EXPECT_EQ(got, (std::map<std::string, int64_t>{{"/x.txt", 10}, {"/y.txt", 11}}));
}

TEST_F(ActivityHistoryTest, MaxRecordKeepsTheNewest) {
    for (int i = 0; i < 45; ++i) {
        const std::string p = fmt::format("/C/A/f{:02}.txt", i);
        onDisk(p);
        log("u1", "CF", "", p, 100 - i);  // f44 is the newest
    }
    struct Case {
        int64_t max;
        size_t count;
    };
    // With a limit of 30, f44 down to f15 remain (45 - 30 = 15); 0 and -1 both mean no limit, so
    // the list reaches f00.
    for (const Case c : {Case{30, 30}, Case{0, 45}, Case{-1, 45}}) {
        SCOPED_TRACE(c.max);
        common.VornServerInfo.StatisticInfo.MaxRecord = c.max;
        auto personal = personalActHistory("u1", 1, true);
        ASSERT_FALSE(personal.err) << personal.err.text();
        ASSERT_EQ(personal.value.size(), c.count);
        EXPECT_EQ(personal.value.front().path, "/C/A/f44.txt");
        EXPECT_EQ(personal.value.back().path, fmt::format("/C/A/f{:02}.txt", 45 - c.count));
    }
}

TEST_F(ActivityHistoryTest, Failures) {
    orgFolder(1, "7", "Cx", "/A");
    onDisk("/C/A/f.txt");
    log("u1", "CF", "", "/C/A/f.txt", 3 * 24 * 60);  // outside a window of one day

    // An empty window.
    auto personal = personalActHistory("u1", 1, true);
    EXPECT_TRUE(personal.err);
    EXPECT_TRUE(personal.err.Is(vesk::ErrKind::NoRows));
    auto org = orgActHistory({7}, 1, true);
    EXPECT_TRUE(org.err);
    // A longer window holds the row.
    personal = personalActHistory("u1", 4, true);
    ASSERT_FALSE(personal.err) << personal.err.text();
    EXPECT_EQ(personal.value.size(), 1u);
    // An organisation without a folder.
    org = orgActHistory({7, 99}, 4, true);
    EXPECT_TRUE(org.err);
    EXPECT_TRUE(org.value.empty());
}

// A logged path that leads out of the storage root is never looked at.
TEST_F(ActivityHistoryTest, PathsStayInsideTheStorage) {
    vtest::TempDir outside;
    vtest::writeFile(outside / "secret.txt", "x");
    // Taken relative to the root's parent, because the leading "/.." climbs one folder out of the
    // root.
    const std::string escape = "/../" + fs::relative(outside.path(), fs::path(root_).parent_path()).string() +
                               "/secret.txt";
    log("u1", "CF", "", escape, 5);
    auto personal = personalActHistory("u1", 1, true);
    // The row is inside the window, so this is a success with an empty list, unlike the NoRows
    // error of a window without rows.
    ASSERT_FALSE(personal.err) << personal.err.text();
    EXPECT_TRUE(personal.value.empty());
}

}  // namespace
}  // namespace vorn
