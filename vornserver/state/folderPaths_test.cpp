/*
 * Runs the folder label cache and the shared-root test against real tables, which are made afresh
 * for each test. Rows go in through addFolder or plain SQL with fixed change times, because the
 * cache decides by the newest modified_at whether to rebuild. Failures are brought about by
 * renaming a table or a column for a while, and the log is read from captured standard output.
 */
#include "vornserver/state/folderPaths.h"

#include <gtest/gtest.h>

#include "vornserver/state/lookups_testing.h"

namespace vorn {
namespace {

using vtest::sqlExec;

// The defaults describe a folder that is neither in the trash nor shared, so a test names just the
// fields that matter to it.
struct Folder {
    int64_t idx;
    // A database value rather than a string, so that a row can hold NULL as well as an empty
    // corp_id.
    vesk::xsql::Value corpID;
    std::string path;
    std::string display;
    std::string modifiedAt;
    int shareType = 0;
    int groupType = 0;
    int isTrash = 0;
    int isFolder = 1;
    int isSubDomain = 0;
};

void addFolder(const Folder& f) {
    sqlExec("insert into general_folder_info(idx, corp_id, path, depth, display, registered_at, modified_at, "
            "is_folder, is_trash, share_type, group_type, is_sub_domain, size) values(?, ?, ?, 1, ?, now(), ?, ?, ?, "
            "?, ?, ?, 0)",
            {f.idx, f.corpID, f.path, f.display, f.modifiedAt, f.isFolder, f.isTrash, f.shareType, f.groupType,
             f.isSubDomain});
}

class FolderPathsTest : public ::testing::Test {
protected:
    void SetUp() override {
        vtest::freshAdminTables();
        // The map and its time are globals that outlive a test. A time left from an earlier test
        // could be newer than the rows of the next one, and its load would then be skipped.
        std::lock_guard lock(folderPathsSync);
        folderPaths = std::make_shared<const folderPathMap>();
        lastModifyFolderPath = vesk::xsql::ZeroTime;
    }
};

TEST_F(FolderPathsTest, EmptyTableLoadsNothing) {
    loadFolderPaths();
    EXPECT_TRUE(currentFolderPaths()->empty());
    std::lock_guard lock(folderPathsSync);
    EXPECT_TRUE(vesk::xsql::IsZero(lastModifyFolderPath));
}

TEST_F(FolderPathsTest, KeysAreCorpLetterAndPath) {
    addFolder({1, "Cabc", "/Sales/2024", "Sales 2024", "2026-03-01 10:00:00"});
    addFolder({2, "Dq", "/Sales", "D Sales", "2026-03-02 10:00:00"});
    // Rows without a corp_id get no key and stay out of the map, yet they count for the newest
    // change time, which is why the time expected below is that of the fourth row.
    addFolder({3, "", "/Nobody", "skipped", "2026-03-03 10:00:00"});
    addFolder({4, vesk::xsql::Value(), "/Null", "skipped", "2026-03-03 11:00:00"});
    loadFolderPaths();
    EXPECT_EQ(*currentFolderPaths(),
              (folderPathMap{{"/C/Sales/2024", "Sales 2024"}, {"/D/Sales", "D Sales"}}));
    // The expected time is read through the database too, so both sides go through the same
    // conversion from datetime.
    auto [newest, err] = common.db.QueryCol("select cast('2026-03-03 11:00:00' as datetime)");
    ASSERT_FALSE(err);
    std::lock_guard lock(folderPathsSync);
    EXPECT_EQ(lastModifyFolderPath, newest.TimeAt(0));
}

TEST_F(FolderPathsTest, UnchangedTableIsNotReadAgain) {
    addFolder({1, "Cabc", "/Sales", "Sales", "2026-03-01 10:00:00"});
    loadFolderPaths();
    const auto first = currentFolderPaths();

    // A row that does not move the newest change time is not seen: only the
    // change time was asked.
    addFolder({2, "Cabc", "/Old", "Old", "2026-01-01 10:00:00"});
    loadFolderPaths();
    // This compares pointers: the map must be the very same object, not an equal one built again.
    EXPECT_EQ(currentFolderPaths(), first);
    EXPECT_EQ(*first, (folderPathMap{{"/C/Sales", "Sales"}}));

    sqlExec("update general_folder_info set display = 'Sales Team', modified_at = '2026-03-05 09:00:00' where idx = 1");
    loadFolderPaths();
    // A rebuild reads the whole table, so the row of January, passed over until now, appears
    // together with the new label.
    EXPECT_EQ(*currentFolderPaths(), (folderPathMap{{"/C/Old", "Old"}, {"/C/Sales", "Sales Team"}}));
    EXPECT_EQ(*first, (folderPathMap{{"/C/Sales", "Sales"}}));  // a reader's map never changes
}

TEST_F(FolderPathsTest, SharedAndLinkedRoots) {
    // With these settings the first folder's full path is put together as /data, repo, the C of
    // Corp and /Sales: /data/repo/C/Sales.
    sqlExec("insert into global_conf(gc_key, gc_value) values('REPOSITORY_PATH', '/data'), ('REPOSITORY_DEFAULT', "
            "'repo')");
    // The one row that meets every condition. Each of the four after it breaks a single one: share
    // type 0, in the trash, not a folder, group type 1. A false answer below therefore points to
    // that condition.
    addFolder({1, "Corp", "/Sales", "", "2026-03-01 10:00:00", 1, 4});
    addFolder({2, "Corp", "/Private", "", "2026-03-01 10:00:00", 0, 4});
    addFolder({3, "Corp", "/Trashed", "", "2026-03-01 10:00:00", 1, 4, 1});
    addFolder({4, "Corp", "/File", "", "2026-03-01 10:00:00", 1, 4, 0, 0});
    addFolder({5, "Corp", "/Domain", "", "2026-03-01 10:00:00", 1, 1});
    // The NULL link is there for the empty path among the cases, which must not match it.
    sqlExec("insert into linkdir_info(fullpath) values('/data/links/L1'), (NULL)");

    // Only one trailing slash is cut, so the path ending in two keeps one and fails. The
    // lower-case path differs in nothing but case and must fail as well.
    const struct {
        const char* path;
        bool shared;
    } cases[] = {
        {"/data/repo/C/Sales", true},     {"/data/repo/C/Sales/", true},  {"/data/repo/C/Sales//", false},
        {"/data/repo/c/sales", false},    {"/data/repo/C/Sales/x", false}, {"/data/repo/C/Private", false},
        {"/data/repo/C/Trashed", false},  {"/data/repo/C/File", false},    {"/data/repo/C/Domain", false},
        {"/data/links/L1", true},         {"/data/links/L1/", true},       {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isSharedPath(c.path), std::optional<bool>(c.shared)) << c.path;
}

TEST_F(FolderPathsTest, FailedSharedQueryIsCriticalAndUnknown) {
    sqlExec("insert into linkdir_info(fullpath) values('/data/links/L1')");
    // Without this table the whole union fails, so even L2, which is in no table, gets no answer
    // instead of false.
    sqlExec("rename table linkdir_info to linkdir_info_away");
    testing::internal::CaptureStdout();
    const std::optional<bool> shared = isSharedPath("/data/links/L1");
    const std::optional<bool> other = isSharedPath("/data/links/L2");
    const std::string out = testing::internal::GetCapturedStdout();
    sqlExec("rename table linkdir_info_away to linkdir_info");
    EXPECT_FALSE(shared.has_value()) << "the guards refuse what they could not check";
    EXPECT_FALSE(other.has_value());
    EXPECT_NE(out.find("Can't inquiry the shared folders. "), std::string::npos) << out;
    // The same path is found once the table is back, so a failed query leaves nothing behind.
    EXPECT_EQ(isSharedPath("/data/links/L1"), std::optional<bool>(true));
}

TEST_F(FolderPathsTest, AFailedRebuildKeepsTheLastMapAndIsTriedAgain) {
    addFolder({1, "Cabc", "/Sales", "Sales", "2026-03-01 10:00:00"});
    loadFolderPaths();
    const auto first = currentFolderPaths();
    // The later time is needed for the load to get past its change check and reach the query that
    // fails.
    sqlExec("update general_folder_info set display = 'Sales Team', modified_at = '2026-03-05 09:00:00' where idx = 1");
    // The change time is still read; the rows are not.
    sqlExec("alter table general_folder_info change display display_away text null");
    testing::internal::CaptureStdout();
    loadFolderPaths();
    const std::string out = testing::internal::GetCapturedStdout();
    // Only the column name is restored and no row is touched. The next load can see a change only
    // if the failed one did not record the new time.
    sqlExec("alter table general_folder_info change display_away display text null");
    EXPECT_EQ(currentFolderPaths(), first);
    EXPECT_NE(out.find("Can't load the folder paths. "), std::string::npos) << out;
    loadFolderPaths();
    EXPECT_EQ(*currentFolderPaths(), (folderPathMap{{"/C/Sales", "Sales Team"}}));
}

}  // namespace
}  // namespace vorn
