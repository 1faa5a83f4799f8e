/*
 * Checks the move of the legacy nested-set trees into path tables, first on the pure helper
 * functions, then against a real database. The database tests share one pattern: `exec` creates
 * and fills a legacy table, `logOf` runs the migration while catching its output, and `rowsOf`
 * reads the result back as one text per row. `MigrationTest` supplies the database, with
 * `createCodeMaster` already run, and a fixed clock, so that dates filled in by the migration can
 * be compared exactly. The last test goes through `checkMissingTables` instead, which covers a
 * failure and the retry after it.
 */
#include "vornserver/schema/migration.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "vesk/base/clock.h"
#include "vornserver/schema/codeMaster.h"
#include "vornserver/schema/freshdb_testing.h"
#include "vornserver/schema/schema.h"
#include "vornserver/schema/schema_testing.h"
#include "vornserver/core/errors.h"

namespace {

// The bits interact, so the table tests combinations and not just single bits. 0x8000 lifts the
// share type from 1 to 2 only beside 0x10: alone it gives 0, as 0x8010 it gives 2. Of the group
// bits 0x40 wins over 0x80, and 0x80 over 0x100. 0x200 sets its own column and leaves the group
// alone, so 0x240 gives group 1 and sub-domain 1.
TEST(SetFolderInfoTypes, TurnsTypeBitsIntoColumns) {
    struct Case {
        int64_t bits;
        int64_t isFolder, isTrash, shareType, groupType, isSubDomain;
    };
    // 65537 is 0x10001 and 66057 is 0x10209. In both, 0x10000 with 0x1 gives share type 1 and
    // group type 2 although neither 0x10 nor 0x80 is set. Once 0x8010 is present as well, as in
    // 0x18011, the result is share type 2 and group type 0.
    const Case cases[] = {
        {0x0, 0, 0, 0, 0, 0},
        {0x1, 1, 0, 0, 0, 0},
        {0x4, 0, 1, 0, 0, 0},
        {0x10, 0, 0, 1, 0, 0},
        {0x8000, 0, 0, 0, 0, 0},
        {0x8010, 0, 0, 2, 0, 0},
        {0x99, 1, 0, 1, 4, 0},
        {0x98, 0, 0, 1, 2, 0},  // 0x1 missing: not a partner, 0x80 makes it an organisation
        {0x40, 0, 0, 0, 1, 0},
        {0xC0, 0, 0, 0, 1, 0},  // domain wins over organisation
        {0x80, 0, 0, 0, 2, 0},
        {0x100, 0, 0, 0, 3, 0},
        {0x180, 0, 0, 0, 2, 0},
        {0x240, 0, 0, 0, 1, 1},
        {0x200, 0, 0, 0, 0, 1},
        {65537, 1, 0, 1, 2, 0},
        {66057, 1, 0, 1, 2, 1},
        {0x10001, 1, 0, 1, 2, 0},
        {0x18011, 1, 0, 2, 0, 0},
    };
    for (const Case& c : cases) {
        vorn::migrationFolderInfo node;
        node.shareType = 9;  // every field is written
        node.groupType = 9;
        vorn::setFolderInfoTypes(c.bits, node);
        EXPECT_EQ(node.isFolder, c.isFolder) << std::hex << c.bits;
        EXPECT_EQ(node.isTrash, c.isTrash) << std::hex << c.bits;
        EXPECT_EQ(node.shareType, c.shareType) << std::hex << c.bits;
        EXPECT_EQ(node.groupType, c.groupType) << std::hex << c.bits;
        EXPECT_EQ(node.isSubDomain, c.isSubDomain) << std::hex << c.bits;
    }
}

// Below the marker only the last name survives, so `a/b/c` becomes `c`. A `.trash` part changes
// that: it is kept with the name before it and whatever follows is dropped, so `a/b/.trash/x`
// becomes `b/.trash`. The flag is true for a path that goes on below the marker even when the text
// comes out the same, as with `/C/.organized/a`.
TEST(NormalizeOrgPath, CollapsesOrganisedAreas) {
    struct Case {
        std::string in, out;
        bool changed;
    };
    const Case cases[] = {
        {"/C/A/B", "/C/A/B", false},
        {"", "", false},
        {"/C/.organized", "/C/.organized", false},  // the marker needs its slash
        {"/C/.organized/a", "/C/.organized/a", true},
        {"/C/.organized/a/b/c", "/C/.organized/c", true},
        {"/C/.organized/a/b/.trash/x", "/C/.organized/b/.trash", true},
        {"/C/.organized/a/.trash", "/C/.organized/a/.trash", true},
        {"/C/.organized/x/y", "/C/.organized/y", true},
        {"/C/.organized/x/.trash/z/w", "/C/.organized/x/.trash", true},
        {"/C/.organized/a/.organized/b", "/C/.organized/b", true},  // the first marker counts
    };
    for (const Case& c : cases) {
        auto [out, changed] = vorn::normalizeOrgPath(c.in);
        EXPECT_EQ(out, c.out) << c.in;
        EXPECT_EQ(changed, c.changed) << c.in;
    }
}

// A name may hold slashes or dots and is resolved like a path: `a/b` adds two levels, `../A`
// replaces the last part of the parent, and `..` at the root stays at `/`. The root itself has
// depth 1, the same as `/Corp`, because splitting `/` gives two empty parts.
TEST(MigrationPaths, JoinCleanAndCountDepth) {
    struct Case {
        std::string parent, name, full;
        int64_t depth;
    };
    const Case cases[] = {
        {"", "Corp", "/Corp", 1},
        {"/Corp", "A", "/Corp/A", 2},
        {"/Corp/", "A", "/Corp/A", 2},
        {"/Corp", "A/", "/Corp/A", 2},
        {"/Corp//x", "./A", "/Corp/x/A", 3},
        {"/Corp/x", "../A", "/Corp/A", 2},
        {"", "/Corp", "/Corp", 1},
        {"/Corp", "", "/Corp", 1},
        {"", "", "/", 1},
        {"/", "..", "/", 1},
        {"", "a/b", "/a/b", 2},
    };
    for (const Case& c : cases) {
        std::string full = vorn::migrationFullPath(c.parent, c.name);
        EXPECT_EQ(full, c.full) << c.parent << " + " << c.name;
        // The depth is taken from the computed path, not from the expected one, so a wrong join
        // can show up in both checks.
        EXPECT_EQ(vorn::migrationPathDepth(full), c.depth) << full;
    }
}

using vesk::xsql::DB;

// ASSERT_FALSE needs a void function and leaves only this helper: after a failed statement the
// calling test still goes on.
void exec(const DB& db, const std::string& sql) {
    auto [res, err] = db.Exec(sql);
    ASSERT_FALSE(err) << sql << ": " << err.text();
}

// Reads the first column only, which is why the queries used with it fold a whole row into one
// text. EXPECT is used since ASSERT cannot return from a function with a result.
std::vector<std::string> rowsOf(const DB& db, const std::string& sql) {
    auto [rows, err] = db.Query(sql);
    EXPECT_FALSE(err) << sql << ": " << err.text();
    std::vector<std::string> out;
    while (rows.Next()) out.push_back(rows.StringAt(0));
    return out;
}

// A failed query counts as a missing table here.
bool tableExists(const DB& db, const std::string& table) {
    auto [rec, err] = db.QueryCol(
        "select count(*) from information_schema.tables where table_schema = database() and table_name = ?", table);
    return !err && rec.Int64At(0) != 0;
}

// No column is unique or `not null`, so tests can insert missing values and even the same folder
// ID twice.
constexpr const char* legacyFolderTable =
    "create table folder_info (ci_corpid varchar(40), oi_orgid varchar(20), si_sysid varchar(16), fi_folderid int, "
    "fi_name varchar(255), fi_lidx int, fi_ridx int, fi_depth int, fi_display varchar(255), fi_desc varchar(255), "
    "ui_userid varchar(20), fi_regdate datetime, fi_moddate datetime, fi_type int, fi_disksize bigint, fi_sharedate "
    "datetime, fi_keepterm int) engine=InnoDB default charset=utf8";

constexpr const char* legacyOrgTable =
    "create table org_info (ci_corpid varchar(40), oi_orgid varchar(20), oi_name varchar(255), oi_depth int, "
    "oi_desc varchar(255), oi_regdate datetime, oi_lidx int, oi_ridx int, oi_order int) engine=InnoDB default "
    "charset=utf8";

// One line per migrated folder, in key order.
constexpr const char* folderRows =
    "select concat_ws('|', idx, ifnull(corp_id, 'NULL'), ifnull(org_id, 'NULL'), ifnull(sys_id, 'NULL'), "
    "ifnull(folder_id, 'NULL'), path, ifnull(parent_path, 'NULL'), depth, ifnull(display, 'NULL'), "
    "ifnull(description, 'NULL'), ifnull(owner, 'NULL'), date_format(registered_at, '%Y-%m-%d %H:%i:%s'), "
    "ifnull(date_format(modified_at, '%Y-%m-%d %H:%i:%s'), 'NULL'), is_folder, is_trash, share_type, group_type, "
    "is_sub_domain, size, ifnull(date_format(shared_at, '%Y-%m-%d %H:%i:%s'), 'NULL'), ifnull(keep_term, 'NULL')) "
    "from general_folder_info order by idx";

// `concat_ws` skips NULL arguments, which would shift the later fields unnoticed; `ifnull` keeps
// each nullable column in its place and tells NULL apart from an empty string.
constexpr const char* orgRows =
    "select concat_ws('|', idx, ifnull(corp_id, 'NULL'), ifnull(org_id, 'NULL'), priority, path, "
    "ifnull(parent_path, 'NULL'), depth, ifnull(name, 'NULL'), ifnull(description, 'NULL'), "
    "date_format(registered_at, '%Y-%m-%d %H:%i:%s')) from general_org_info order by idx";

class MigrationTest : public ::testing::Test {
protected:
    // The same order as in `checkMissingTables`, where `createCodeMaster` also comes before the
    // migrations.
    void SetUp() override { vorn::createCodeMaster(fresh.db); }

    // Runs a migration with its log captured.
    template <class F>
    std::string logOf(F run) {
        // The capture has to be ended on both ways out, because googletest allows only one stdout
        // capture at a time. When `run` throws, the return value is lost, so the text goes to
        // `lastLog` before the exception travels on.
        testing::internal::CaptureStdout();
        try {
            run();
        } catch (...) {
            lastLog = testing::internal::GetCapturedStdout();
            throw;
        }
        return testing::internal::GetCapturedStdout();
    }

    vtest::FreshDatabase fresh;
    // Set only when the function given to `logOf` throws.
    std::string lastLog;
    // The moment expected as registration date for legacy rows that have none.
    vesk::ScopedClock clock{std::make_shared<vesk::TestClock>(vesk::localDateTime(2024, 5, 6, 7, 8, 9))};
};

TEST_F(MigrationTest, FolderTreeBecomesPathRowsInPreOrderWithKeysDrawnPerLevel) {
    const DB& db = fresh.db;
    exec(db, legacyFolderTable);
    // A node lies below another when its left and right numbers fall inside the other's. Corp
    // spans 1 to 14 and so holds everything except Stray at 20 to 21; x spans 6 to 11 and holds y
    // (7, 8) and .trash (9, 10).
    exec(db,
         "insert into folder_info values "
         "('C1', 'O1', 'S1', 100, 'Corp', 1, 14, 0, 'Corp disp', 'root desc', 'admin', '2020-01-02 03:04:05', "
         "'2021-02-03 04:05:06', 1, 10, null, null), "
         "('C1', 'O1', 'S1', 101, 'A', 2, 3, 1, null, null, 'kim', '2020-01-03 00:00:00', null, 1, 20, "
         "'2022-03-04 05:06:07', 30), "
         "('C1', 'O2', null, 102, 'B', 4, 13, 1, 'B disp', 'b', null, '2020-01-04 00:00:00', null, 32784, 0, null, "
         "null), "
         "('C1', 'O2', null, 103, '.organized', 5, 12, 2, null, null, null, '2020-01-05 00:00:00', null, 128, 0, "
         "null, null), "
         "('C1', 'O2', null, 104, 'x', 6, 11, 3, null, null, null, '2020-01-06 00:00:00', null, 153, 0, null, null), "
         "('C1', 'O2', null, 105, 'y', 7, 8, 4, null, null, null, null, null, 65537, 0, null, null), "
         "('C1', 'O2', null, 106, '.trash', 9, 10, 4, null, null, null, '0000-00-00 00:00:00', null, 4, 0, null, "
         "null), "
         "('C9', null, null, 200, 'Stray', 20, 21, 0, null, null, null, '2020-01-01 00:00:00', null, 1, 0, null, "
         "null)");

    const std::string log = logOf([&] { vorn::migrationFolderInfoTable(db); });

    // Type 32784 is 0x8010 and gives share type 2; 153 is 0x99 and gives folder, share type 1 and
    // group type 4. Missing texts become empty and a missing keep term 0, while `modified_at` and
    // `shared_at` stay NULL. Row 6 loses `x` from its path but keeps depth 5, although the
    // shortened path has only four names.
    const std::vector<std::string> want = {
        "1|C1|O1|S1|100|/Corp||1|Corp disp|root desc|admin|2020-01-02 03:04:05|2021-02-03 04:05:06|1|0|0|0|0|10|NULL|0",
        "2|C1|O1|S1|101|/Corp/A|/Corp|2|||kim|2020-01-03 00:00:00|NULL|1|0|0|0|0|20|2022-03-04 05:06:07|30",
        "3|C1|O2||102|/Corp/B|/Corp|2|B disp|b||2020-01-04 00:00:00|NULL|0|0|2|0|0|0|NULL|0",
        "4|C1|O2||103|/Corp/B/.organized|/Corp/B|3||||2020-01-05 00:00:00|NULL|0|0|0|2|0|0|NULL|0",
        "5|C1|O2||104|/Corp/B/.organized/x|/Corp/B/.organized|4||||2020-01-06 00:00:00|NULL|1|0|1|4|0|0|NULL|0",
        // A missing registration date becomes the time of the migration.
        "6|C1|O2||105|/Corp/B/.organized/y|/Corp/B/.organized|5||||2024-05-06 07:08:09|NULL|1|0|1|2|0|0|NULL|0",
        "7|C1|O2||106|/Corp/B/.organized/x/.trash|/Corp/B/.organized/x|5||||2024-05-06 07:08:09|NULL|0|1|0|0|0|0|"
        "NULL|0",
    };
    EXPECT_EQ(rowsOf(db, folderRows), want);
    EXPECT_TRUE(tableExists(db, "general_folder_info"));
    // The second root lies outside the tree that was walked.
    EXPECT_NE(log.find("1 rows of the table 'folder_info' lie outside the tree under its root and were not migrated"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("WARNING:"), std::string::npos) << log;
}

TEST_F(MigrationTest, OrganisationTreeKeepsOrderAndDropsTheRootDescription) {
    const DB& db = fresh.db;
    exec(db, legacyOrgTable);
    // Seoul (3, 4) lies inside Sales (2, 5) and is inserted before Dev, so the expected keys
    // cannot come from plain insertion order.
    exec(db,
         "insert into org_info values "
         "('C1', 'O0', 'Corp', 0, 'root desc', '2020-01-02 03:04:05', 1, 8, 3), "
         "('C1', 'O1', 'Sales', 1, 'sales team', '2020-01-03 00:00:00', 2, 5, 1), "
         "('C1', 'O3', 'Seoul', 2, null, '2020-01-05 00:00:00', 3, 4, null), "
         "('C1', 'O2', 'Dev', 1, null, null, 6, 7, 2)");

    const std::string log = logOf([&] { vorn::migrationOrgInfoTable(db); });
    // All four rows lie within the root's span of 1 to 8, so there is nothing to warn about.
    EXPECT_EQ(log.find("WARNING:"), std::string::npos) << log;

    // Sales and Dev take keys 2 and 3 before Seoul, one level deeper, gets 4. Seoul's missing
    // order becomes priority 0.
    const std::vector<std::string> want = {
        "1|C1|O0|3|/Corp||1|Corp||2020-01-02 03:04:05",
        "2|C1|O1|1|/Corp/Sales|/Corp|2|Sales|sales team|2020-01-03 00:00:00",
        "3|C1|O2|2|/Corp/Dev|/Corp|2|Dev||2024-05-06 07:08:09",
        "4|C1|O3|0|/Corp/Sales/Seoul|/Corp/Sales|3|Seoul||2020-01-05 00:00:00",
    };
    EXPECT_EQ(rowsOf(db, orgRows), want);
}

// Missing and empty legacy tables are both normal states, neither an error nor a reason to create
// an empty target.
TEST_F(MigrationTest, NoLegacyRowsLeaveTheDatabaseAsItIs) {
    const DB& db = fresh.db;
    // No legacy tables at all.
    EXPECT_EQ(logOf([&] {
                  vorn::migrationFolderInfoTable(db);
                  vorn::migrationOrgInfoTable(db);
              }),
              "");
    EXPECT_FALSE(tableExists(db, "general_folder_info"));
    EXPECT_FALSE(tableExists(db, "general_org_info"));

    // Empty legacy tables.
    exec(db, legacyFolderTable);
    exec(db, legacyOrgTable);
    vorn::migrationFolderInfoTable(db);
    vorn::migrationOrgInfoTable(db);
    EXPECT_FALSE(tableExists(db, "general_folder_info"));
    EXPECT_FALSE(tableExists(db, "general_org_info"));
}

TEST_F(MigrationTest, FailingMigrationLeavesNoTargetAndTheNextStartRetries) {
    const DB& db = fresh.db;
    // `checkMissingTables` reaches the migrations only with the Kelm appliance and Kelm Wendal
    // modes both off.
    vtest::ScopedModes modes(false, false, false, false);
    exec(db, legacyFolderTable);
    // Two folders with one ID: the second insert breaks the unique key.
    exec(db,
         "insert into folder_info(fi_folderid, fi_name, fi_lidx, fi_ridx, fi_depth, fi_regdate, fi_type) values "
         "(1, 'Corp', 1, 6, 0, '2020-01-01 00:00:00', 1), (2, 'A', 2, 3, 1, '2020-01-01 00:00:00', 1), "
         "(2, 'B', 4, 5, 1, '2020-01-01 00:00:00', 1)");

    EXPECT_THROW(logOf([&] { vorn::checkMissingTables(db); }), vesk::Failure);
    EXPECT_NE(lastLog.find("Migrating the table 'folder_info' to 'general_folder_info'"), std::string::npos);
    EXPECT_NE(lastLog.find("Duplicate entry"), std::string::npos) << lastLog;
    // The retry depends on this: `checkMissingTables` migrates only while the target has no
    // columns, so a half-filled table left behind would block the next attempt.
    EXPECT_FALSE(tableExists(db, "general_folder_info"));

    // With the IDs distinct, the same legacy rows can now be migrated in full.
    exec(db, "update folder_info set fi_folderid = 3 where fi_name = 'B'");
    std::string log;
    bool ok = false;
    log = logOf([&] { ok = vorn::checkMissingTables(db); });
    EXPECT_TRUE(ok) << log;
    EXPECT_NE(log.find("Finished migration the table 'folder_info' to 'general_folder_info'"), std::string::npos);
    // The keys drawn by the failed run are not handed out again.
    EXPECT_EQ(rowsOf(db, "select group_concat(path order by idx) from general_folder_info"),
              std::vector<std::string>{"/Corp,/Corp/A,/Corp/B"});
    // The failed run used keys 1 to 3 for its three folders, so the second one starts at 4.
    EXPECT_EQ(rowsOf(db, "select min(idx) from general_folder_info"), std::vector<std::string>{"4"});
}

}  // namespace
