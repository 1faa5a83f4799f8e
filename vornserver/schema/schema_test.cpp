/*
 * Runs the schema check against real MySQL databases and compares the result with
 * information_schema, once per operating mode and then for older, broken or foreign tables. A test
 * typically takes a fresh database, sets the modes, optionally lays down old tables with `exec`,
 * calls `runCheck` and then reads both the resulting layout and the captured log. The modes must
 * be set before the check runs, because the check reads them from the shared `vorn::common` rather
 * than from an argument. `expectedLayouts` and the table sets below it are the reference for the
 * tests, so a change to a table's definition has to be made there too. Many tests run the check a
 * second time and look for the word "Detected", which marks a step that found something to do.
 */
#include "vornserver/schema/schema.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "testing/server.h"
#include "testing/tempdir.h"
#include "vesk/database/mysqlx.h"
#include "vornserver/schema/freshdb_testing.h"
#include "vornserver/schema/schema_testing.h"

namespace {

using vesk::xsql::DB;

// Every table the check may create, as information_schema shows it on this
// server: columns "name type nullable default extra", then the keys.
const std::map<std::string, std::string> expectedLayouts = {
    {"access_file",
     "id bigint(20) NO none auto_increment; user_id varchar(50) NO none; path text NO none; "
     "since datetime NO none | PRIMARY!(id)"},
    {"anti_freeze_folder",
     "hash bigint(20) NO none; user_id varchar(50) NO none; since datetime NO none; "
     "folder text NO none | PRIMARY!(hash)"},
    {"audit_log",
     "id bigint(20) NO none auto_increment; operator varchar(20) NO none; action varchar(20) NO none; "
     "action_object varchar(256) NO none; result int(11) NO none; "
     "performed_at datetime NO none | PRIMARY!(id)"},
    {"builtin_storages",
     "name varchar(20) NO none | PRIMARY!(name)"},
    {"bulletinboard_file",
     "bulletinboard_id bigint(20) NO none; file_id bigint(20) NO none; name varchar(255) NO none; "
     "path text NO none; size bigint(20) NO none | PRIMARY!(bulletinboard_id,file_id)"},
    {"bulletinboard_master",
     "id bigint(20) NO none; public_type smallint(6) NO 1; expire_type smallint(6) NO 2; "
     "title varchar(255) NO none; created_by varchar(20) NO none; target varchar(20) NO none; "
     "expire_at date YES NULL; registered_at datetime NO none; modified_at datetime YES NULL; "
     "active char(1) NO '1'; context text YES NULL | PRIMARY!(id)"},
    {"cleansing_trash_info_history",
     "user_id varchar(20) NO ''; size bigint(20) NO none; type smallint(6) NO none; path text NO none; "
     "trash_path text NO none; issue_date datetime NO none"},
    {"coauthor_file",
     "hash bigint(20) NO none; path text NO none; user_id varchar(50) NO none; "
     "since datetime NO none | PRIMARY!(hash)"},
    {"code_master",
     "name varchar(80) NO none; value bigint(20) NO none | PRIMARY!(name)"},
    {"collect_history",
     "collection_id bigint(20) NO none auto_increment; user_id varchar(35) NO none; "
     "file varchar(2048) NO none; collected_at datetime NO none; "
     "short_file varchar(2048) YES NULL | PRIMARY!(collection_id)"},
    {"collect_policy",
     "running_type smallint(6) NO none; interval int(11) NO none; upload_term int(11) NO none; "
     "target_storage_type smallint(6) NO none; target_storage varchar(2048) YES NULL; "
     "remove_source smallint(6) YES NULL; full_scan smallint(6) YES NULL; "
     "collects_removable char(1) YES NULL; collects_fixed char(1) YES NULL; "
     "collects_remote char(1) YES NULL; collects_cdrom char(1) YES NULL; "
     "collects_ramdisk char(1) YES NULL; target_determine_type char(1) YES NULL; "
     "file_hash_algorithm varchar(32) YES NULL; report_uncollected_files char(1) YES NULL"},
    {"collector_machine",
     "machine_name varchar(32) NO none; mac varchar(32) NO none; user_id varchar(32) NO none; "
     "enabled smallint(6) NO none; size bigint(20) NO 1024; created_at datetime YES NULL; "
     "modified_at datetime YES NULL | PRIMARY!(machine_name)"},
    {"data_log",
     "idx bigint(20) NO none auto_increment; ci_corpid varchar(40) NO ''; ui_userid varchar(50) NO ''; "
     "fi_folderid varchar(20) YES ''; dl_filepath varchar(500) YES ''; fi_destid varchar(20) YES ''; "
     "dl_destpath varchar(500) YES ''; dl_type char(2) NO none; dl_desc varchar(500) YES ''; "
     "dl_regdate datetime YES NULL; dl_size bigint(20) YES 0; dl_ip varchar(25) YES NULL; "
     "api_type smallint(6) YES 0 | data_log_idx1(dl_regdate) data_log_idx2(ci_corpid) data_log_idx3(ui_userid) data_log_index!(idx) PRIMARY!(idx)"},
    {"data_log_archive",
     "idx bigint(20) NO none; ci_corpid varchar(40) NO ''; ui_userid varchar(50) NO ''; "
     "fi_folderid varchar(20) YES ''; dl_filepath varchar(500) YES ''; fi_destid varchar(20) YES ''; "
     "dl_destpath varchar(500) YES ''; dl_type char(2) NO none; dl_desc varchar(500) YES ''; "
     "dl_regdate datetime YES NULL; dl_size bigint(20) YES 0; dl_ip varchar(25) YES NULL; "
     "api_type smallint(6) YES 0 | data_log_idx1(dl_regdate) data_log_idx2(ci_corpid) data_log_idx3(ui_userid) data_log_index!(idx) PRIMARY!(idx)"},
    {"folder_size_info",
     "id bigint(20) NO none; full_path text NO none; used_size bigint(20) NO none; "
     "scrutinized_at datetime NO none; vault_checked smallint(6) YES NULL | PRIMARY!(id)"},
    {"freeze_history",
     "id bigint(20) NO none auto_increment; hash bigint(20) NO none; user_id varchar(50) NO none; "
     "action smallint(6) NO none; performed_at datetime NO none; folder text NO none | PRIMARY!(id)"},
    {"frozen_folder",
     "hash bigint(20) NO none; user_id varchar(50) NO none; since datetime NO none; "
     "folder text NO none | PRIMARY!(hash)"},
    {"global_props",
     "name varchar(128) NO none; value varchar(256) NO none | PRIMARY!(name)"},
    {"hold_file",
     "user_id varchar(50) NO none; file_hash bigint(20) NO none; file text NO none; "
     "since datetime NO none; handle bigint(20) NO none; type smallint(6) NO none | PRIMARY!(handle)"},
    {"imaging_journaling",
     "id bigint(20) NO none auto_increment; user varchar(32) NO none; path text NO none; "
     "size bigint(20) NO none; thumbnail_path text NO none; thumbnail_size bigint(20) NO none; "
     "created_at datetime NO none | PRIMARY!(id)"},
    {"imaging_journaling_client",
     "mac varchar(20) NO none; ip varchar(20) NO none; req_no int(11) NO none; public_key text NO none; "
     "status smallint(6) NO none; name varchar(35) YES NULL; secret_key text YES NULL; "
     "requested_at datetime NO none; confirmed_at datetime YES NULL | PRIMARY!(mac)"},
    {"imaging_journaling_master",
     "total_size bigint(20) NO none; files bigint(20) NO none"},
    {"imaging_journaling_server",
     "ip varchar(20) NO none; req_no int(11) NO none; private_key text NO none; "
     "status smallint(6) NO none; secret_key text YES NULL; requested_at datetime NO none; "
     "confirmed_at datetime YES NULL | PRIMARY!(ip)"},
    {"installation_clients",
     "mac_address varchar(50) NO none; user_id varchar(50) NO none; "
     "session_id varchar(50) NO none | PRIMARY!(mac_address)"},
    {"lock_file",
     "id bigint(20) NO none auto_increment; user_id varchar(50) NO none; file text NO none; "
     "since datetime NO none | PRIMARY!(id)"},
    {"no_entry_file",
     "hash bigint(20) NO none; user_id varchar(32) NO none; path text NO none; "
     "created_at datetime NO none | PRIMARY!(hash)"},
    {"org_props",
     "idx int(11) NO none auto_increment; oi_orgid varchar(20) NO none; fi_folderid int(11) NO none; "
     "access_duration int(11) NO none; disk_type int(11) NO none; size bigint(20) YES NULL | PRIMARY!(idx)"},
    {"pending_backup",
     "hash bigint(20) NO none; path text NO none; kind smallint(6) NO none; modified_at datetime NO none; "
     "ignore smallint(6) YES 0 | PRIMARY!(hash)"},
    {"report",
     "id bigint(20) NO none auto_increment; kind smallint(6) NO none; message text NO none; "
     "local_message text NO none; registered_at datetime NO none | PRIMARY!(id)"},
    {"revision_info",
     "file_hash bigint(20) NO none; file text NO none; seq int(11) NO none; revision_path text NO none; "
     "created datetime NO none; user_id varchar(32) YES NULL; comment text YES NULL; "
     "size bigint(20) YES NULL | PRIMARY!(file_hash,seq)"},
    {"takeout_files",
     "id bigint(20) NO none; hash bigint(20) NO none; path varchar(1024) NO none; "
     "archive_path varchar(1024) YES NULL; logical_path varchar(1024) NO none; md5 varchar(64) YES NULL; "
     "location smallint(6) YES NULL; pdf_path varchar(1024) YES NULL | PRIMARY!(id,hash)"},
    {"trash_info",
     "ui_userid varchar(50) NO none; fi_folderid varchar(20) NO none; ti_path varchar(500) NO none; "
     "ti_destid int(11) YES NULL; ti_destpath varchar(500) YES NULL; ti_regdate datetime YES NULL; "
     "ti_fullpath bigint(20) NO none; ti_isfolder int(11) NO none; ti_trashpath text YES NULL; "
     "ti_size bigint(20) NO none; "
     "id bigint(20) NO none auto_increment | PRIMARY!(id) trash_info_folderid(fi_folderid) trash_info_fullpath(ti_fullpath)"},
    {"user_info",
     "ci_corpid varchar(40) NO none; ui_ancestor varchar(252) NO none; ui_userid varchar(50) NO none; "
     "ui_passwd varchar(64) NO none; ui_name varchar(50) NO none; ui_regdate datetime NO none; "
     "ui_level int(11) YES NULL | PRIMARY!(ui_userid)"},
    {"user_info",
     "ci_corpid varchar(40) NO none; ui_ancestor varchar(252) NO none; ui_userid varchar(50) NO none; "
     "ui_passwd varchar(64) NO none; ui_name varchar(50) NO none; ui_regdate datetime NO none; "
     "ui_level int(11) YES NULL; ui_admin_passwd varchar(128) YES NULL | PRIMARY!(ui_userid)"},
};

// The small appliance's own users carry an administrator password.
const std::string kelmUserInfo =
    "ci_corpid varchar(40) NO none; ui_ancestor varchar(252) NO none; ui_userid varchar(50) NO none; "
    "ui_passwd varchar(64) NO none; ui_name varchar(50) NO none; ui_regdate datetime NO none; "
    "ui_level int(11) YES NULL; ui_admin_passwd varchar(128) YES NULL | PRIMARY!(ui_userid)";

// The sets from here on group the tables by the modes that create them, and the first test joins
// them into the full list for a mode. These fifteen appear in every mode tested. A new table needs
// an entry in `expectedLayouts` and in one of these sets, or the first test fails.
const std::set<std::string> everyMode = {
    "code_master",   "bulletinboard_master", "bulletinboard_file", "no_entry_file",       "collector_machine",
    "data_log",      "data_log_archive",     "folder_size_info",   "user_info",           "hold_file",
    "coauthor_file", "lock_file",            "access_file",        "global_props",        "installation_clients",
};
// Expected in the default and Wardlyn appliance modes, absent under Kelm appliance and Kelm
// Wendal.
const std::set<std::string> notKelmNotWendal = {"audit_log"};
// Expected in the default and Kelm Wendal modes. The upgrade tests for these tables therefore
// switch both appliance flags off, or else bring the table themselves.
const std::set<std::string> notAppliance = {"collect_history", "trash_info",    "org_props",
                                            "revision_info",   "takeout_files", "collect_policy",
                                            "cleansing_trash_info_history"};
// Expected as soon as the Kelm appliance mode is on, with or without imaging.
const std::set<std::string> kelmAppliance = {"pending_backup", "report"};
// Needs the Kelm appliance mode and the imaging flag together; imaging alone adds none of these.
const std::set<std::string> imaging = {"imaging_journaling_client", "imaging_journaling_server",
                                       "imaging_journaling", "imaging_journaling_master"};
// Expected in the Wardlyn appliance mode only.
const std::set<std::string> wardlynAppliance = {"builtin_storages"};
// Expected in the Kelm Wendal mode only, on top of the tables it shares with the default mode.
const std::set<std::string> kelmWendal = {"anti_freeze_folder", "frozen_folder", "freeze_history"};

// Joins the groups into one sorted set, so that it can be compared directly with the names read
// from a database. A name listed in two groups would count once.
std::set<std::string> unionOf(std::initializer_list<std::set<std::string>> sets) {
    std::set<std::string> out;
    for (const auto& s : sets) out.insert(s.begin(), s.end());
    return out;
}

// Runs the check with its log captured.
bool runCheck(const DB& db, std::string& log) {
    // Google Test allows one stdout capture at a time, so each capture has to be ended before the
    // next `runCheck`. That is why both the normal path and the catch block fetch the output.
    testing::internal::CaptureStdout();
    bool ok = false;
    try {
        ok = vorn::checkMissingTables(db);
    } catch (...) {
        // A failing migration or procedure creation is raised, not returned as false. Ending the
        // capture here keeps the next one possible and still hands the log to the caller before
        // the exception goes on to fail the test.
        log = testing::internal::GetCapturedStdout();
        throw;
    }
    // The log is replaced, not appended to. After a second call with the same string, the
    // assertions see only the second run's output.
    log = testing::internal::GetCapturedStdout();
    return ok;
}

// A plain, case-sensitive substring search, so the messages expected by the tests must match the
// logged text character for character, quotes and full stops included.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Reads the first column of the result as a number. It uses EXPECT because the ASSERT macros
// contain a bare `return`, which does not compile in a function that returns a value. Comparisons
// also work here, since MySQL yields 1 for true and 0 for false.
int64_t countOf(const DB& db, const std::string& sql) {
    auto [rec, err] = db.QueryCol(sql);
    EXPECT_FALSE(err) << sql << ": " << err.text();
    return rec.Int64At(0);
}

std::string layoutOf(const DB& db, const std::string& table) { return vtest::tableLayout(db, table); }

// Runs a setup statement and reports its SQL when it fails. The ASSERT leaves only this helper,
// not the calling test, so a test goes on after a failed setup and may show further failures; the
// first one is the one to read.
void exec(const DB& db, const std::string& sql) {
    auto [res, err] = db.Exec(sql);
    ASSERT_FALSE(err) << sql << ": " << err.text();
}

// Checks two things for each mode: an empty database receives exactly the tables of that mode in
// their current layout, and a second run leaves them as they are.
TEST(CheckMissingTables, FreshDatabaseOfEachModeGetsItsTablesAndASecondRunChangesNothing) {
    struct Case {
        // `mode` is only a label for failure messages; the four flags do the work and stand in the
        // order in which `ScopedModes` takes them.
        const char* mode;
        bool kelm, wardlyn, wendal, imagingOn;
        std::set<std::string> tables;
    };
    // The sets give 23 tables for the default mode, 17 for Kelm appliance, 21 with imaging added,
    // 17 for Wardlyn appliance and 25 for Kelm Wendal. The second case repeats the default set on
    // purpose: it shows that the imaging flag has no effect without the Kelm appliance mode.
    const Case cases[] = {
        {"default", false, false, false, false, unionOf({everyMode, notKelmNotWendal, notAppliance})},
        {"imaging without kelm_appliance_mode", false, false, false, true,
         unionOf({everyMode, notKelmNotWendal, notAppliance})},
        {"kelm_appliance_mode", true, false, false, false, unionOf({everyMode, kelmAppliance})},
        {"kelm_appliance_mode with imaging", true, false, false, true, unionOf({everyMode, kelmAppliance, imaging})},
        {"wardlyn_appliance_mode", false, true, false, false,
         unionOf({everyMode, notKelmNotWendal, wardlynAppliance})},
        {"kelm_wendal_mode", false, false, true, false, unionOf({everyMode, notAppliance, kelmWendal})},
    };
    for (const Case& c : cases) {
        // Adds the mode's label to each failure in this round, as the assertions below are the
        // same for all cases.
        SCOPED_TRACE(c.mode);
        vtest::TempDir storage;
        vtest::FreshDatabase fresh;
        // Declared last and so destroyed first, while the database and the storage directory still
        // exist. Both are new for each case, so no table of one mode can be mistaken for a table
        // of the next.
        vtest::ScopedModes modes(c.kelm, c.wardlyn, c.wendal, c.imagingOn, storage.path().string());

        std::string log;
        ASSERT_TRUE(runCheck(fresh.db, log)) << log;
        // The layouts cover tables only, so the procedure behind the code sequences needs a check
        // of its own.
        EXPECT_TRUE(vesk::mysqlx::ExistsRoutine(fresh.db, "newCode"));

        // Serves twice: it is compared with the expected layouts now and is the baseline for the
        // second run below.
        const std::map<std::string, std::string> first = vtest::databaseLayout(fresh.db);
        std::set<std::string> names;
        for (const auto& [name, layout] : first) {
            names.insert(name);
            auto want = expectedLayouts.find(name);
            // This has to be an ASSERT, because the next line dereferences `want`. A table without
            // an entry in `expectedLayouts` stops the test here with its name.
            ASSERT_NE(want, expectedLayouts.end()) << name;
            // `user_info` is the one table whose layout depends on the mode: under Kelm appliance
            // it has the extra `ui_admin_passwd` column, so that case is compared with its own
            // string.
            EXPECT_EQ(layout, name == "user_info" && c.kelm ? kelmUserInfo : want->second) << name;
        }
        // The loop above looks only at tables that exist. Comparing the whole sets also catches a
        // missing table, or one created in the wrong mode.
        EXPECT_EQ(names, c.tables);

        // The second start only tests: nothing is created, upgraded or logged
        // beyond the migration lines while the path-based tables are missing.
        ASSERT_TRUE(runCheck(fresh.db, log)) << log;
        // Compares every table with the baseline, so a second run that added a column or changed a
        // default would show here even if it logged nothing.
        EXPECT_EQ(vtest::databaseLayout(fresh.db), first);
        EXPECT_FALSE(contains(log, "Detected")) << log;
        EXPECT_FALSE(contains(log, "Can't")) << log;
        // True for the default, imaging-only and Wardlyn cases. There the migration lines come
        // back on the second run, so a log that is not empty is normal; under Kelm appliance and
        // Kelm Wendal the same lines must be absent.
        const bool migrates = !c.kelm && !c.wendal;
        EXPECT_EQ(contains(log, "Migrating the table 'folder_info' to 'general_folder_info'"), migrates) << log;
        EXPECT_EQ(contains(log, "Finished migration the table 'org_info' to 'general_org_info'"), migrates) << log;
    }
}

// The ground of every server subsystem's tests: the sample configuration's
// default mode, its database checked once and ready.
TEST(CheckMissingTables, TheServerTestEnvironmentHoldsTheDefaultModesTables) {
    // Fetched before anything is read from `vorn::common`, since the shared pool and the storage
    // path belong to this environment. No `ScopedModes` is set here: the check runs under the
    // modes the environment itself uses.
    const vtest::ServerEnv& env = vtest::serverEnv();
    EXPECT_EQ(vorn::common.VornServerInfo.ServerInfo.ServicePath, env.storageRoot);
    std::set<std::string> names;
    for (const auto& [name, layout] : vtest::databaseLayout(vorn::common.db)) names.insert(name);
    // The names must match the default mode's set exactly, so a test that leaves a table behind in
    // the shared database can make this one fail.
    EXPECT_EQ(names, unionOf({everyMode, notKelmNotWendal, notAppliance}));
    std::string log;
    EXPECT_TRUE(runCheck(vorn::common.db, log)) << log;
    // No "Detected" line means that the check found nothing to create or upgrade in the shared
    // database.
    EXPECT_FALSE(contains(log, "Detected")) << log;
}

TEST(CheckMissingTables, TablesAreInnoDBInUtf8AndImagingColumnsCarryTheirComments) {
    vtest::FreshDatabase fresh;
    // Kelm appliance together with imaging, because only this pair creates the
    // `imaging_journaling` tables whose column comments are checked below.
    vtest::ScopedModes modes(true, false, false, true);
    std::string log;
    ASSERT_TRUE(runCheck(fresh.db, log)) << log;

    auto [rows, err] = fresh.db.Query(
        "select table_name, engine, table_collation from information_schema.tables where table_schema = "
        "database()");
    // Stops before the rows are read, as a failed query has none to offer and the loop would then
    // check nothing.
    ASSERT_FALSE(err) << err.text();
    int tables = 0;
    while (rows.Next()) {
        ++tables;
        EXPECT_EQ(rows.StringAt(1), "InnoDB") << rows.StringAt(0);
        // utf8 is the three-byte character set, whatever this server calls it.
        EXPECT_TRUE(rows.StringAt(2).rfind("utf8_", 0) == 0 || rows.StringAt(2).rfind("utf8mb3_", 0) == 0)
            << rows.StringAt(0) << " " << rows.StringAt(2);
    }
    // Guards against a loop that passes because it saw no rows. This mode creates 15 common, 2
    // appliance and 4 imaging tables, 21 in all, so the bound is met by just one: dropping a table
    // from this mode means lowering it.
    EXPECT_GT(tables, 20);

    // Selects every column with a comment, not just the four expected ones, so a comment added to
    // any other column fails the comparison as well. The ordering makes the rows line up with the
    // fixed list.
    auto [comments, err2] = fresh.db.Query(
        "select concat(table_name, '.', column_name, '=', column_comment) from information_schema.columns where "
        "table_schema = database() and column_comment <> '' order by table_name, ordinal_position");
    ASSERT_FALSE(err2) << err2.text();
    std::vector<std::string> got;
    while (comments.Next()) got.push_back(comments.StringAt(0));
    const std::vector<std::string> want = {
        "imaging_journaling_client.req_no=the request number that provided by the client",
        "imaging_journaling_client.status=1=requested, 2=confirmed, 3=rejected",
        "imaging_journaling_server.req_no=the request number tha unique number for the requests its registration "
        "to the remote journaling server",
        "imaging_journaling_server.status=1=requested, 2=confirmed, 3=rejected",
    };
    // The texts are compared exactly as stored, so a change in the wording of a column comment in
    // the schema has to be repeated in the list above.
    EXPECT_EQ(got, want);
}

// Builds six tables in older forms, runs the check once and expects the current columns, the old
// rows kept and one log line for each change. A last run then has to find nothing left to do.
TEST(CheckMissingTables, UpgradesOlderTablesToTheCurrentLayout) {
    vtest::FreshDatabase fresh;
    // The default mode, because the check creates these tables only when neither appliance mode is
    // on.
    vtest::ScopedModes modes(false, false, false, false);
    const DB& db = fresh.db;
    // Two upgrades are due here: `short_file` is missing, and `collection_id` is a key without
    // auto_increment.
    exec(db, "create table collect_history (collection_id bigint not null, user_id varchar(35) not null, file "
             "varchar(2048) not null, collected_at datetime not null, primary key(collection_id)) engine=InnoDB "
             "default charset=utf8");
    // Has neither an `id` column nor a primary key, so the upgrade must add both in one column.
    exec(db, "create table trash_info (ui_userid varchar(50) not null, fi_folderid varchar(20) not null, ti_path "
             "varchar(500) not null, ti_destid int null, ti_destpath varchar(500) null, ti_regdate datetime null, "
             "ti_fullpath bigint not null, ti_isfolder int not null, ti_trashpath text null, ti_size bigint not "
             "null, key trash_info_folderid(fi_folderid), key trash_info_fullpath(ti_fullpath)) engine=InnoDB "
             "default charset=utf8");
    // Two rows without an id, there to show that the new key column numbers existing rows as well.
    exec(db, "insert into trash_info(ui_userid, fi_folderid, ti_path, ti_fullpath, ti_isfolder, ti_size) values "
             "('u', '1', '/a', 7, 0, 1), ('u', '1', '/b', 8, 0, 2)");
    // Lacks only `size`.
    exec(db, "create table org_props (idx int not null auto_increment, oi_orgid varchar(20) not null, fi_folderid "
             "int not null, access_duration int not null, disk_type int not null, primary key(idx)) engine=InnoDB "
             "default charset=utf8");
    // Lacks `user_id`, `comment` and `size`. The first two are added in one step and `size` in
    // another, which is why the log carries two separate lines for this table.
    exec(db, "create table revision_info (file_hash bigint not null, file text not null, seq int not null, "
             "revision_path text not null, created datetime not null, primary key(file_hash, seq)) engine=InnoDB "
             "default charset=utf8");
    // Needs columns changed as well as added: `hash` grows from int to bigint although it is part
    // of the primary key, `md5` grows from 32 to 64 characters, and `location` and `pdf_path` are
    // new.
    exec(db, "create table takeout_files (id bigint not null, hash int not null, path varchar(1024) not null, "
             "archive_path varchar(1024) null, logical_path varchar(1024) not null, md5 varchar(32) null, primary "
             "key(id, hash)) engine=InnoDB default charset=utf8");
    // Ends at `target_determine_type`, so both later columns, `file_hash_algorithm` and
    // `report_uncollected_files`, have to be added.
    exec(db, "create table collect_policy (running_type smallint not null, `interval` int not null, upload_term "
             "int not null, target_storage_type smallint not null, target_storage varchar(2048) null, "
             "remove_source smallint null, full_scan smallint null, collects_removable char(1) null, "
             "collects_fixed char(1) null, collects_remote char(1) null, collects_cdrom char(1) null, "
             "collects_ramdisk char(1) null, target_determine_type char(1) null) engine=InnoDB default "
             "charset=utf8");
    // Two rows, so that the counts further down show that every existing policy is filled in, not
    // just the first.
    exec(db, "insert into collect_policy(running_type, `interval`, upload_term, target_storage_type) values (1, 2, "
             "3, 4), (5, 6, 7, 8)");

    std::string log;
    ASSERT_TRUE(runCheck(db, log)) << log;

    // These must end up identical to freshly created tables. `collect_policy` is compared
    // separately, because its upgraded form differs in one place: the last column of a fresh table
    // defaults to NULL, that of an upgraded one to '0'. The expected string is made by cutting the
    // final "NULL" and appending "'0'".
    for (const char* table : {"collect_history", "trash_info", "org_props", "revision_info", "takeout_files",
                              "cleansing_trash_info_history"}) {
        EXPECT_EQ(layoutOf(db, table), expectedLayouts.at(table)) << table;
    }
    // Added later with its own default.
    EXPECT_EQ(layoutOf(db, "collect_policy"),
              expectedLayouts.at("collect_policy").substr(0, expectedLayouts.at("collect_policy").rfind("NULL")) +
                  "'0'");
    // The expected layout gives this column a NULL default, so the value in the old rows cannot
    // come from that default; the upgrade has to put it there. Without it, both policies would be
    // left with no algorithm.
    EXPECT_EQ(countOf(db, "select count(*) from collect_policy where file_hash_algorithm = 'RMD160'"), 2);
    // Here the column's own default is enough: MySQL gives existing rows the default of a column
    // added with one.
    EXPECT_EQ(countOf(db, "select count(*) from collect_policy where report_uncollected_files = '0'"), 2);

    // The old rows were numbered; new rows without an id continue the count.
    exec(db, "insert into trash_info(ui_userid, fi_folderid, ti_path, ti_fullpath, ti_isfolder, ti_size) values "
             "('u', '1', '/c', 9, 0, 3)");
    // The two old rows took 1 and 2, so the row just inserted must get 3. The comparison with
    // '1,2,3' yields 1 only if no number is missing or repeated.
    EXPECT_EQ(countOf(db, "select group_concat(id order by id) = '1,2,3' from trash_info"), 1);
    // The collector's writer leaves the key out.
    exec(db, "insert into collect_history(user_id, file, collected_at) values ('u', '/f', now()), ('u', '/g', now())");
    // The table was empty, so two inserts without a key get 1 and 2. Without auto_increment on
    // `collection_id` they could not both be stored.
    EXPECT_EQ(countOf(db, "select max(collection_id) from collect_history"), 2);

    // One line for each upgrade prepared above, plus one for the absent
    // `cleansing_trash_info_history`. The texts are matched as they stand, so rewording a log
    // message means changing it here too.
    for (const char* warning : {
             "Detected column 'short_file' doesn't exists in the table 'collect_history'. It will be added into the "
             "table immediately",
             "Detected column 'collection_id' is not an auto_increment column in the table 'collect_history'. It "
             "will be modified immediately",
             "Detected column 'id' doesn't exists in the table 'trash_info'. It will be added into the table "
             "immediately",
             "Detected column 'size' doesn't exists in the table 'org_props'. It will be added into the table "
             "immediately",
             "Detected columns 'user_id' and 'comment' doesn't exists in the table 'revision_info'. It will be "
             "added into the table immediately",
             "Detected columns 'size' doesn't exists in the table 'revision_info'. It will be added into the table "
             "immediately",
             "Detected the table 'cleansing_trash_info_history' missing. It will be created immediately",
             "Detected column 'hash' is not a bigint type in the table 'takeout_files'. It will be modified "
             "immediately",
             "Detected column 'md5' size is not 64 in the table 'takeout_files'. It will be modified immediately",
             "Detected column 'location' is missing in the table 'takeout_files'. It will be added immediately",
             "Detected column 'pdf_path' is missing in the table 'takeout_files'. It will be added immediately",
             "Detected columns 'file_hash_algorithm' doesn't exists in the table 'collect_policy'. It will be added "
             "into the table immediately",
             "Detected columns 'report_uncollected_files' doesn't exists in the table 'collect_policy'. It will be "
             "added into the table immediately",
         }) {
        EXPECT_TRUE(contains(log, warning)) << warning;
    }
    // Still the log of the first run: each step that was announced must also have succeeded.
    EXPECT_FALSE(contains(log, "Can't")) << log;

    // Everything is current now.
    ASSERT_TRUE(runCheck(db, log)) << log;
    EXPECT_FALSE(contains(log, "Detected")) << log;
}

// Pins down that `user_id` alone decides whether the pair `user_id` and `comment` is added. A
// table that already has `user_id` passes as current for that step and stays without `comment`,
// while `size` is tested on its own and still added.
TEST(CheckMissingTables, RevisionTableWithUserIdButNoCommentGetsNoComment) {
    vtest::FreshDatabase fresh;
    vtest::ScopedModes modes(false, false, false, false);
    exec(fresh.db, "create table revision_info (file_hash bigint not null, file text not null, seq int not null, "
                   "revision_path text not null, created datetime not null, user_id varchar(32) null, primary "
                   "key(file_hash, seq)) engine=InnoDB default charset=utf8");
    std::string log;
    ASSERT_TRUE(runCheck(fresh.db, log)) << log;
    // The whole layout is written out, as it matches neither the old nor the current form: `size`
    // follows `user_id` directly, with no `comment` between them.
    EXPECT_EQ(layoutOf(fresh.db, "revision_info"),
              "file_hash bigint(20) NO none; file text NO none; seq int(11) NO none; revision_path text NO none; "
              "created datetime NO none; user_id varchar(32) YES NULL; size bigint(20) YES NULL | "
              "PRIMARY!(file_hash,seq)");
}

// Starts from the same old table in both modes, so that the Kelm flag is the only difference
// between the two rounds.
TEST(CheckMissingTables, AdminPasswordColumnIsAddedInTheSmallApplianceOnly) {
    const char* oldUserInfo =
        "create table user_info (ci_corpid varchar(40) not null, ui_ancestor varchar(252) not null, ui_userid "
        "varchar(50) not null, ui_passwd varchar(64) not null, ui_name varchar(50) not null, ui_regdate datetime "
        "not null, ui_level int null, primary key(ui_userid)) engine=InnoDB default charset=utf8";
    for (bool kelm : {false, true}) {
        vtest::FreshDatabase fresh;
        vtest::ScopedModes modes(kelm, false, false, false);
        exec(fresh.db, oldUserInfo);
        std::string log;
        ASSERT_TRUE(runCheck(fresh.db, log)) << log;
        // The bar that separates columns from keys is part of the text. Without the Kelm mode it
        // must follow `ui_level` directly, which shows that no column was added after it.
        const std::string want = kelm ? "ui_level int(11) YES NULL; ui_admin_passwd varchar(128) YES NULL | "
                                      : "ui_level int(11) YES NULL | ";
        EXPECT_TRUE(contains(layoutOf(fresh.db, "user_info"), want)) << layoutOf(fresh.db, "user_info");
        // Comparing with the flag checks both directions: the line has to be logged under Kelm and
        // must not appear otherwise.
        EXPECT_EQ(contains(log, "Detected column 'ui_admin_passwd' is missing in the table 'user_info'. It will be "
                                "added immediately"),
                  kelm);
    }
}

// A column made by an older server held 64 digits, too few for the key wrapped
// under an administrator password of more than 16 bytes; the stored copies stay.
TEST(CheckMissingTables, ANarrowAdminPasswordColumnIsWidenedKeepingItsValues) {
    vtest::FreshDatabase fresh;
    // The Kelm appliance mode is needed, as the check does not look after this column in the
    // default mode.
    vtest::ScopedModes modes(true, false, false, false);
    exec(fresh.db,
         "create table user_info (ci_corpid varchar(40) not null, ui_ancestor varchar(252) not null, ui_userid "
         "varchar(50) not null, ui_passwd varchar(64) not null, ui_name varchar(50) not null, ui_regdate datetime "
         "not null, ui_level int null, ui_admin_passwd varchar(64), primary key(ui_userid)) engine=InnoDB default "
         "charset=utf8");
    // There is no column list, so the eight values follow the order of the table above. The last
    // one fills the old 64-character column completely, which would make any shortening during the
    // upgrade visible.
    exec(fresh.db, "insert into user_info values('', '', 'kim', 'h', 'Kim', now(), 1, '" + std::string(64, 'a') +
                       "')");
    std::string log;
    ASSERT_TRUE(runCheck(fresh.db, log)) << log;
    EXPECT_TRUE(contains(layoutOf(fresh.db, "user_info"), "ui_admin_passwd varchar(128) YES NULL"))
        << layoutOf(fresh.db, "user_info");
    EXPECT_TRUE(contains(log, "Detected column 'ui_admin_passwd' is too short in the table 'user_info'. It will be "
                              "widened immediately"))
        << log;
    // Compares all 64 characters, so the row counts only if its value came through the widening
    // unchanged.
    EXPECT_EQ(countOf(fresh.db, "select count(*) from user_info where ui_admin_passwd = '" + std::string(64, 'a') +
                                    "'"),
              1);
    // Once wide enough it is left alone.
    std::string again;
    ASSERT_TRUE(runCheck(fresh.db, again)) << again;
    // Searches for the bare column name rather than the warning, so any message about this column
    // in the second run fails the test.
    EXPECT_FALSE(contains(again, "ui_admin_passwd")) << again;
}

// Puts views in the place of tables to force errors: a view shows its columns like a table, but
// MySQL refuses to add a column to it with ALTER TABLE. Each block has its own database and modes,
// released at its closing brace.
TEST(CheckMissingTables, FailingUpgradeEndsTheCheckExceptTheReportColumn) {
    {  // An alter that cannot run stops the check with its message and the error's text.
        vtest::FreshDatabase fresh;
        vtest::ScopedModes modes(false, false, false, false);
        exec(fresh.db, "create table old_history (collection_id bigint not null primary key)");
        // The view offers only `collection_id`, so the check finds `short_file` missing and fails
        // when it tries to add it.
        exec(fresh.db, "create view collect_history as select collection_id from old_history");
        std::string log;
        EXPECT_FALSE(runCheck(fresh.db, log));
        // The trailing full stop and space belong to the match: the database's error text follows
        // them.
        EXPECT_TRUE(contains(log, "Can't add the column 'short_file' into the table 'collect_history'. ")) << log;
        // The later steps did not run.
        EXPECT_EQ(countOf(fresh.db, "select count(*) from information_schema.tables where table_schema = database() "
                                    "and table_name = 'hold_file'"),
                  0);
    }
    {  // U12 alone is logged and passed over.
        // A fresh database again, since the first block's check ended early and left its own
        // incomplete.
        vtest::FreshDatabase fresh;
        vtest::ScopedModes modes(false, false, false, false);
        exec(fresh.db, "create table old_policy (file_hash_algorithm varchar(32))");
        // `file_hash_algorithm` is present in the view, so that step has nothing to add and the
        // failure is confined to `report_uncollected_files`.
        exec(fresh.db, "create view collect_policy as select file_hash_algorithm from old_policy");
        std::string log;
        // True although a step failed: this column is the exception, and start-up goes on without
        // it.
        EXPECT_TRUE(runCheck(fresh.db, log)) << log;
        EXPECT_TRUE(contains(log, "Can't add the column 'report_uncollected_files' into the table 'collect_policy'"))
            << log;
        // Shows that the check went on after the failure, because `installation_clients` is
        // created in a later step.
        EXPECT_EQ(countOf(fresh.db, "select count(*) from information_schema.tables where table_schema = database() "
                                    "and table_name = 'installation_clients'"),
                  1);
    }
}

TEST(CheckMissingTables, WardlynApplianceSeedsItsUserOnceAndUpgradesAPolicyTableItFinds) {
    vtest::TempDir storage;
    vtest::FreshDatabase fresh;
    // Points the storage path at a subdirectory that this test does not create itself, so that the
    // `.trash` directory looked for below has to come with its parent.
    vtest::ScopedModes modes(false, true, false, false, storage.path().string() + "/T1");
    std::string log;
    ASSERT_TRUE(runCheck(fresh.db, log)) << log;
    EXPECT_TRUE(contains(log, "Detected the first time running as Wardlyn Appliance mode. Setting options that "
                              "needed for running as Wardlyn Appliance mode automatically"));
    EXPECT_TRUE(contains(log, "Detected the table 'builtin_storages' missing. It will be created immediately"));
    // The default user is created with an empty password and an empty `ci_corpid`; the count also
    // shows that there is just one such row.
    EXPECT_EQ(countOf(fresh.db, "select count(*) from user_info where ui_userid = 'wardlyn_appliance' and ui_name = "
                                "'Wardlyn Appliance Default User' and ui_passwd = '' and ci_corpid = ''"),
              1);
    struct stat st {};
    // An ASSERT, because `st` holds nothing useful if the directory is missing and the type test
    // on the next line would be meaningless.
    ASSERT_EQ(::stat((storage.path().string() + "/T1/.trash").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    // A deployment that brings its own older policy table gets it upgraded.
    exec(fresh.db, "create table collect_policy (running_type smallint not null)");
    // The check does not create `collect_policy` in this mode, yet it upgrades one that is there.
    // The row lacks both later columns and so shows whether they are added and filled.
    exec(fresh.db, "insert into collect_policy values (1)");
    ASSERT_TRUE(runCheck(fresh.db, log)) << log;
    EXPECT_FALSE(contains(log, "Detected the first time")) << log;
    // The second start must not add the default user again; a total of one also rules out any
    // other new user.
    EXPECT_EQ(countOf(fresh.db, "select count(*) from user_info"), 1);
    EXPECT_EQ(countOf(fresh.db, "select count(*) from collect_policy where file_hash_algorithm = 'RMD160' and "
                                "report_uncollected_files = '0'"),
              1);
}

// Sets up a second database with two tables of the same names but only one column. A lookup that
// did not filter by the current database would take them for its own and skip creating the real
// ones.
TEST(CheckMissingTables, LooksOnlyIntoTheCurrentDatabase) {
    // Tables of another database do not count, and are left alone.
    vtest::FreshDatabase otherDatabase;
    const DB& other = otherDatabase.db;
    exec(other, "create table if not exists revision_info (file_hash bigint not null primary key)");
    exec(other, "create table if not exists audit_log (id bigint not null primary key)");

    vtest::FreshDatabase fresh;
    vtest::ScopedModes modes(false, false, false, false);
    std::string log;
    ASSERT_TRUE(runCheck(fresh.db, log)) << log;
    // The full layout shows that the table was created in the current database, not assumed to
    // exist because of its namesake.
    EXPECT_EQ(layoutOf(fresh.db, "revision_info"), expectedLayouts.at("revision_info"));
    EXPECT_EQ(layoutOf(fresh.db, "audit_log"), expectedLayouts.at("audit_log"));
    // The other direction: the one-column table lacks nearly everything the upgrade steps look
    // for, so any ALTER that reached the wrong database would change this string.
    EXPECT_EQ(layoutOf(other, "revision_info"), "file_hash bigint(20) NO none | PRIMARY!(file_hash)");
}

}  // namespace
