/*
 * Brings the connected database up to the tables and columns the server needs, according to the
 * mode it runs in. `checkMissingTables` drives everything: it finds the schema name, moves the
 * legacy trees, creates tables, and then upgrades older ones. Small queries on
 * `information_schema` decide whether an `Upgrade` is needed, and `runUpgrade` logs and executes
 * it; once applied, its condition no longer holds and later starts pass over it. Steps report
 * failure by returning false, which ends the check, while the tree migrations raise an exception
 * instead. Creation comes before upgrading, since the column tests cannot tell a missing table
 * from a missing column.
 */
#include "vornserver/schema/schema.h"

#include <fmt/printf.h>

#include <cstring>
#include <string>
#include <vector>

#include "vesk/database/mysqlx.h"
#include "vesk/util/path.h"
#include "vesk/files/files.h"
#include "vornserver/schema/codeMaster.h"
#include "vornserver/schema/migration.h"
#include "vornserver/schema/tables.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/core/loggers.h"

namespace vorn {

namespace {

using vesk::xsql::DB;

// ---- tests in information_schema; a result that cannot be read counts as 0 ----

int64_t readCount(const DB& db, std::string_view sql, const vesk::xsql::Arguments& args) {
    // Because an error reads as 0, a failed query looks like a missing table or column. The
    // callers that test for absence then run their upgrade, and it is that statement's own failure
    // which gets logged and stops the check.
    auto [rec, err] = db.QueryCol(sql, args);
    return err ? 0 : rec.Int64At(0);
}

// A table is there when it has a column row.
bool tableHasColumns(const DB& db, const std::string& schema, std::string_view table) {
    return readCount(db,
                     "select count(*) from information_schema.columns where table_schema = ? and table_name = ? "
                     "limit 1",
                     {schema, table}) != 0;
}

bool tableListed(const DB& db, const std::string& schema, std::string_view table) {
    return readCount(db,
                     "select count(*) from information_schema.tables where table_schema = ? and table_name = ? "
                     "limit 1",
                     {schema, table}) != 0;
}

// Also false when the table itself is absent, so the table has to be created before an `add
// column` upgrade is decided on this answer.
bool columnExists(const DB& db, const std::string& schema, std::string_view table, std::string_view column) {
    return readCount(db,
                     "select count(*) from information_schema.columns where table_schema = ? and table_name = ? "
                     "and column_name = ? limit 1",
                     {schema, table, column}) != 0;
}

// `data_type` of a column; empty when it cannot be read.
std::string columnDataType(const DB& db, const std::string& schema, std::string_view table,
                           std::string_view column) {
    // `data_type` is the bare type name, `bigint` without any display width, so callers can
    // compare it directly. The empty text returned on an error differs from every type name and
    // therefore leads to the upgrade.
    auto [rec, err] = db.QueryCol(
        "select data_type from information_schema.columns where table_schema = ? and table_name = ? and "
        "column_name = ? limit 1",
        schema, table, column);
    return err ? std::string() : rec.StringAt(0);
}

// `character_maximum_length` of a column; 0 when it cannot be read.
int64_t columnMaxLength(const DB& db, const std::string& schema, std::string_view table, std::string_view column) {
    // The length is counted in characters, not bytes: a `varchar(64)` gives 64 whatever its
    // character set.
    return readCount(db,
                     "select character_maximum_length from information_schema.columns where table_schema = ? and "
                     "table_name = ? and column_name = ? limit 1",
                     {schema, table, column});
}

// An existing column that does not number itself.
bool columnLacksAutoIncrement(const DB& db, const std::string& schema, std::string_view table,
                              std::string_view column) {
    // Only a column that exists can be counted, so a missing column or a failed query gives false
    // and no upgrade is tried. That is the opposite of the tests for absence.
    return readCount(db,
                     "select count(*) from information_schema.columns where table_schema = ? and table_name = ? "
                     "and column_name = ? and extra not like '%auto_increment%' limit 1",
                     {schema, table, column}) != 0;
}

// ---- creating and upgrading ----

bool createTable(const DB& db, const TableDefinition& table) {
    // Only success or failure is passed on and the error's text is dropped here. Steps that want
    // to log the cause call `CheckExistsTable` themselves, as `createServerTables` does.
    return !vesk::mysqlx::CheckExistsTable(db, table.name, table.definitions).err;
}

// Stops at the first failure; tables handled before it stay, and the next start goes through the
// list again.
bool createTables(const DB& db, std::initializer_list<const TableDefinition*> list) {
    for (const TableDefinition* table : list) {
        if (!createTable(db, *table)) return false;
    }
    return true;
}

// One statement of an upgrade with the message logged when it fails; a "%s" in
// the message takes the error's text.
struct UpgradeStatement {
    const char* sql;
    const char* failure;
};

// One upgrade: the warning announces it, and the statements run in the order listed, so a later
// one may rely on an earlier one, as the update in `U11` does.
struct Upgrade {
    const char* warning;
    std::vector<UpgradeStatement> statements;
};

// The message serves as a printf format only when it holds "%s", and just one argument is
// supplied. A message may therefore hold one "%s" and no other conversion. `U1` ends with the
// error's text this way, while `U2` is logged exactly as written.
std::string failureText(const char* message, const vesk::Error& err) {
    return std::strstr(message, "%s") != nullptr ? fmt::sprintf(message, err.text()) : std::string(message);
}

// The warning, then the statements in order; false at the first one that fails.
bool runUpgrade(const DB& db, const Upgrade& upgrade) {
    // Logged before the first statement, so the log shows what was being attempted even if
    // altering a large table takes long or fails.
    warnlog.Println(upgrade.warning);
    for (const UpgradeStatement& st : upgrade.statements) {
        // An error converts to true, so the body runs only on failure. Statements are executed one
        // by one, and those before the failing one stay in effect.
        if (vesk::Error err = db.Exec(st.sql).err) {
            errlog.Println(failureText(st.failure, err));
            return false;
        }
    }
    return true;
}

// Runs a simple statement whose failure is logged; false on failure.
bool execOrLog(const DB& db, const char* sql, const char* failure) {
    // Unlike `runUpgrade` this writes no warning first; the caller does that itself.
    if (vesk::Error err = db.Exec(sql).err) {
        errlog.Println(failureText(failure, err));
        return false;
    }
    return true;
}

// The new column allows NULL: rows already stored take NULL, and inserts that do not name the
// column keep working.
const Upgrade U1{
    "Detected column 'short_file' doesn't exists in the table 'collect_history'. It will be added into the table "
    "immediately",
    {{"alter table collect_history add column short_file varchar(2048) null",
      "Can't add the column 'short_file' into the table 'collect_history'. %s"}}};

// The collector's writer inserts rows without `collection_id`; an older table
// whose key does not number itself refuses every such row.
const Upgrade collectionIdUpgrade{
    "Detected column 'collection_id' is not an auto_increment column in the table 'collect_history'. It will be "
    "modified immediately",
    {{"alter table collect_history modify column collection_id bigint not null auto_increment",
      "Can't modify the column 'collection_id' in the table 'collect_history'. %s"}}};

// MySQL accepts an auto_increment column only if it is a key, so both are added in one statement.
// Existing rows are numbered as part of it. The table must not have another primary key at that
// point.
const Upgrade U2{
    "Detected column 'id' doesn't exists in the table 'trash_info'. It will be added into the table immediately",
    {{"alter table trash_info add column id bigint auto_increment primary key",
      "Can't add the column 'id' into the table 'trash_info'"}}};

const Upgrade U3{
    "Detected column 'size' doesn't exists in the table 'org_props'. It will be added into the table immediately",
    {{"alter table org_props add column size bigint null", "Can't add the column 'size' into the table 'org_props'"}}};

const Upgrade U4{
    "Detected columns 'user_id' and 'comment' doesn't exists in the table 'revision_info'. It will be added into the "
    "table immediately",
    {{"alter table revision_info add column user_id varchar(32) null",
      "Can't add the column 'user_id' into the table 'revision_info'"},
     {"alter table revision_info add column comment text null",
      "Can't add the column 'comment' into the table 'revision_info'"}}};

// Kept apart from `U4` with a test of its own, so a table that already has `user_id` but no `size`
// still gets this column.
const Upgrade U5{
    "Detected columns 'size' doesn't exists in the table 'revision_info'. It will be added into the table "
    "immediately",
    {{"alter table revision_info add column size bigint null",
      "Can't add the column 'size' into the table 'revision_info'"}}};

// Creates a whole table rather than altering one; as an `Upgrade` it gets the same warning, error
// log and place in the chain as the others.
const Upgrade U6{"Detected the table 'cleansing_trash_info_history' missing. It will be created immediately",
                 {{createCleansingTrashInfoHistorySQL, "Can't create the table 'cleansing_trash_info_history'"}}};

// `modify column` replaces the whole definition, so anything not repeated is lost: without `not
// null` the column allows NULL afterwards.
const Upgrade U7{
    "Detected column 'hash' is not a bigint type in the table 'takeout_files'. It will be modified immediately",
    {{"alter table takeout_files modify column hash bigint",
      "Can't modify the column type of 'hash' in the table 'takeout_files'"}}};

// The condition asks for exactly 64. A column of 32 is widened, and a longer one would be cut back
// to 64 as well.
const Upgrade U8{
    "Detected column 'md5' size is not 64 in the table 'takeout_files'. It will be modified immediately",
    {{"alter table takeout_files modify column md5 varchar(64)",
      "Can't modify the column type of 'md5' in the table 'takeout_files'"}}};

const Upgrade U9{
    "Detected column 'location' is missing in the table 'takeout_files'. It will be added immediately",
    {{"alter table takeout_files add column location smallint null",
      "Can't add the column 'location' in the table 'takeout_files'"}}};

const Upgrade U10{
    "Detected column 'pdf_path' is missing in the table 'takeout_files'. It will be added immediately",
    {{"alter table takeout_files add column pdf_path varchar(1024) null",
      "Can't add the column 'pdf_path' in the table 'takeout_files'"}}};

// The update has no condition and sets the algorithm on every policy row present. It runs only
// straight after the column was added, so values chosen later are not overwritten. The column has
// no default: rows inserted later without a value hold NULL.
const Upgrade U11{
    "Detected columns 'file_hash_algorithm' doesn't exists in the table 'collect_policy'. It will be added into the "
    "table immediately",
    {{"alter table collect_policy add column file_hash_algorithm varchar(32) null",
      "Can't add the column 'file_hash_algorithm' into the table 'collect_policy'"},
     {"update collect_policy set file_hash_algorithm='RMD160'",
      "Can't update the column 'file_hash_algorithm' of the table 'collect_policy'"}}};

// The default also fills the rows already in the table, so no separate update is needed as in
// `U11`.
const Upgrade U12{
    "Detected columns 'report_uncollected_files' doesn't exists in the table 'collect_policy'. It will be added "
    "into the table immediately",
    {{"alter table collect_policy add column report_uncollected_files char(1) default '0'",
      "Can't add the column 'report_uncollected_files' into the table 'collect_policy'"}}};

// Adds the column at its first length of 64. `U14` is tested afterwards in the same run, finds 64
// below 128 and widens it, so an old table reaches the final length in one start.
const Upgrade U13{
    "Detected column 'ui_admin_passwd' is missing in the table 'user_info'. It will be added immediately",
    {{"alter table user_info add column ui_admin_passwd varchar(64)",
      "Can't add the column 'ui_admin_passwd' in the table 'user_info'"}}};

// The wrapped file key is two hex digits per byte of the key text padded to
// whole blocks: 128 digits for the 64-digit key that an administrator
// password of 25 to 32 bytes makes, more than the column first held.
const Upgrade U14{
    "Detected column 'ui_admin_passwd' is too short in the table 'user_info'. It will be widened immediately",
    {{"alter table user_info modify column ui_admin_passwd varchar(128)",
      "Can't widen the column 'ui_admin_passwd' in the table 'user_info'"}}};

// Runs the upgrade when `needed`; false only when it ran and failed.
bool upgradeWhen(const DB& db, bool needed, const Upgrade& upgrade) {
    // `needed` is worked out by the caller before this is entered. In the `&&` chains that means a
    // test is not even queried once an earlier upgrade has failed.
    return !needed || runUpgrade(db, upgrade);
}

// ---- the steps of the check ----

// The tables of collection, trash, revisions and takeouts, which neither
// appliance keeps.
bool createServerTables(const DB& db) {
    struct Named {
        const TableDefinition* table;
        const char* failure;
    };
    // Each table comes with its own message because the cause is logged here, which `createTables`
    // does not do.
    const Named list[] = {
        {&tables::collectHistory, "Can't create the table 'collect_history' %s"},
        {&tables::trashInfo, "Can't create the table 'trash_info'. %s"},
        {&tables::orgProps, "Can't create the table 'org_props'. %s"},
        {&tables::revisionInfo, "Can't create the table 'revision_info'. %s"},
        {&tables::takeoutFiles, "Can't create the table 'takeout_files'. %s"},
        {&tables::collectPolicy, "Can't create the table 'collect_policy'. %s"},
    };
    for (const Named& n : list) {
        if (vesk::Error err = vesk::mysqlx::CheckExistsTable(db, n.table->name, n.table->definitions).err) {
            errlog.Println(failureText(n.failure, err));
            return false;
        }
    }
    return true;
}

bool upgradeServerTables(const DB& db, const std::string& schema) {
    // `&&` fixes the order and ends the chain at the first failure. The conditions are read from
    // the live schema one at a time, so each sees what the upgrades before it changed. For
    // example, an `md5` column of length 32 differs from 64 and is modified by `U8`; at the next
    // start the length is 64 and the step is skipped.
    return upgradeWhen(db, !columnExists(db, schema, "collect_history", "short_file"), U1) &&
           upgradeWhen(db, columnLacksAutoIncrement(db, schema, "collect_history", "collection_id"),
                       collectionIdUpgrade) &&
           upgradeWhen(db, !columnExists(db, schema, "trash_info", "id"), U2) &&
           upgradeWhen(db, !columnExists(db, schema, "org_props", "size"), U3) &&
           upgradeWhen(db, !columnExists(db, schema, "revision_info", "user_id"), U4) &&
           upgradeWhen(db, !columnExists(db, schema, "revision_info", "size"), U5) &&
           upgradeWhen(db, !tableListed(db, schema, "cleansing_trash_info_history"), U6) &&
           upgradeWhen(db, columnDataType(db, schema, "takeout_files", "hash") != "bigint", U7) &&
           upgradeWhen(db, columnMaxLength(db, schema, "takeout_files", "md5") != 64, U8) &&
           upgradeWhen(db, !columnExists(db, schema, "takeout_files", "location"), U9) &&
           upgradeWhen(db, !columnExists(db, schema, "takeout_files", "pdf_path"), U10);
}

// The collector policy's two later columns. The web-protection appliance does
// not create the table, so there is nothing to upgrade when it is absent.
bool upgradeCollectPolicy(const DB& db, const std::string& schema) {
    // A failed lookup also counts as absent here, so the upgrade is skipped and the check goes on.
    if (!tableListed(db, schema, "collect_policy")) return true;
    if (!upgradeWhen(db, !columnExists(db, schema, "collect_policy", "file_hash_algorithm"), U11)) return false;
    // A failure here is logged and the check goes on.
    (void)upgradeWhen(db, !columnExists(db, schema, "collect_policy", "report_uncollected_files"), U12);
    return true;
}

// Steps of the path-based trees and of the audit table.
bool migrateTreesAndAudit(const DB& db, const std::string& schema) {
    // The test looks at the target table, not at the legacy one. A finished migration leaves the
    // target in place and is not repeated. A failed one has dropped it, and without legacy rows it
    // is not created, so in both cases this step is entered again at the next start.
    if (readCount(db,
                  "select count(*) from information_schema.columns where table_schema = ? and table_name = "
                  "'general_folder_info' limit 1",
                  {schema}) == 0) {
        infolog.Println("Migrating the table 'folder_info' to 'general_folder_info'");
        // Database failures leave through an exception rather than a false result. The closing log
        // line, the organisation tree and all later steps of the check are then skipped.
        migrationFolderInfoTable(db);
        infolog.Println("Finished migration the table 'folder_info' to 'general_folder_info'");
    }
    // Tested separately from the folders, so if only this tree failed last time, the folder tree
    // is not migrated again.
    if (readCount(db,
                  "select count(*) from information_schema.columns where table_schema = ? and table_name = "
                  "'general_org_info' limit 1",
                  {schema}) == 0) {
        infolog.Println("Migrating the table 'org_info' to 'general_org_info'");
        migrationOrgInfoTable(db);
        infolog.Println("Finished migration the table 'org_info' to 'general_org_info'");
    }
    // Created directly from its statement. The error's text is not logged, only the fact that the
    // table could not be created.
    if (!tableHasColumns(db, schema, "audit_log")) {
        warnlog.Println("Detected the table 'audit_log' missing. It will be created immediately");
        if (db.Exec(createAuditLogSQL).err) {
            errlog.Println("Can't create the table 'audit_log'");
            return false;
        }
    }
    return true;
}

// The web-protection appliance logs every client in as its one default user.
bool seedWardlynApplianceUser(const DB& db) {
    auto [rec, err] = db.QueryCol("select count(*) from user_info where ui_userid = 'wardlyn_appliance'");
    // Finding the user ends the function, so the trash directory below is also attempted only on
    // the first run. If the count cannot be read, the insert is tried anyway and its result
    // decides.
    if (!err && rec.Int64At(0) != 0) return true;

    infolog.Println(
        "Detected the first time running as Wardlyn Appliance mode. Setting options that needed for running as "
        "Wardlyn Appliance mode automatically");
    // Needs `user_info`, which `checkMissingTables` creates earlier. `now()` is the database
    // server's time, not that of this process.
    if (db.Exec("insert into user_info(ci_corpid, ui_ancestor, ui_userid, ui_passwd, ui_name, ui_regdate) "
                "values('', '', 'wardlyn_appliance', '', 'Wardlyn Appliance Default User', now())")
            .err) {
        errlog.Println("Can't configure the Wardlyn Appliance default user information!");
        return false;
    }
    // With a service path of `/data` this gives `/data/.trash`.
    const std::string trash = vesk::JoinPath(common.VornServerInfo.ServerInfo.ServicePath, ".trash");
    (void)vesk::files::MkdirAll(trash, 0766);  // a storage not ready yet is set up by the appliance later
    return true;
}

bool createBuiltinStorages(const DB& db, const std::string& schema) {
    // An existing table is left as it is; its columns are not compared with the current
    // definition.
    if (tableListed(db, schema, "builtin_storages")) return true;
    warnlog.Println("Detected the table 'builtin_storages' missing. It will be created immediately");
    return execOrLog(db, createBuiltinStoragesSQL, "Can't create the table 'buitin_storages'. %s");
}

}  // namespace

// Returns true only when every step required by the mode succeeded. False means that a step
// failed, and a tree migration may throw instead. Work done before the failure is kept, so a later
// call continues from there.
bool checkMissingTables(const DB& db) {
    // A reference to the global configuration, which must be loaded before this is called. The
    // three flags read from it select the steps below.
    const config::server& modes = common.VornServerInfo.ServerInfo;
    const bool kelmAppliance = modes.KelmApplianceMode;
    const bool wardlynAppliance = modes.WardlynApplianceMode;
    const bool kelmWendal = modes.KelmWendalMode;

    // Runs in every mode and before the tree migrations; the migration tests prepare their
    // database in the same order.
    createCodeMaster(db);

    auto [nameRec, nameErr] = db.QueryCol("select database()");
    // MySQL returns NULL here when the connection has no default database. Every later lookup
    // filters by this name and would find nothing, so the check ends at once.
    if (nameErr || !nameRec.IsValidAt(0)) return false;
    const std::string schema = nameRec.StringAt(0);

    // In Kelm appliance and Kelm Wendal modes neither the trees nor `audit_log` are touched. The
    // Wardlyn appliance does take this step.
    if (!kelmAppliance && !kelmWendal && !migrateTreesAndAudit(db, schema)) return false;

    // Needed in every mode. A failure returns false without a log line from here.
    if (!createTables(db, {&tables::bulletinboardMaster, &tables::bulletinboardFile, &tables::noEntryFile,
                           &tables::collectorMachine})) {
        return false;
    }

    if (kelmAppliance) {
        // The imaging tables depend on the configuration as well as on the mode: with imaging off
        // they are skipped, while `pendingBackup` and `report` are still created.
        if (common.VornServerInfo.Imaging.Enable &&
            !createTables(db, {&tables::imagingJournalingClient, &tables::imagingJournalingServer,
                               &tables::imagingJournaling, &tables::imagingJournalingMaster})) {
            return false;
        }
        if (!createTables(db, {&tables::pendingBackup, &tables::report})) return false;
    }

    if (!createTables(db, {&tables::dataLog, &tables::dataLogArchive, &tables::folderSizeInfo})) return false;

    // Kelm Wendal is not excluded and gets these tables too. Creating comes first because the
    // upgrades alter the same tables and would fail on a missing one.
    if (!wardlynAppliance && !kelmAppliance) {
        if (!createServerTables(db) || !upgradeServerTables(db, schema)) return false;
    }

    // Must come before the default user is inserted and before the `ui_admin_passwd` upgrades,
    // since all of these work on `user_info`.
    if (!createTable(db, tables::userInfo)) return false;

    // Outside the appliances `collect_policy` was created just above. On the Wardlyn appliance it
    // may be absent, which the function accepts.
    if (!kelmAppliance && !upgradeCollectPolicy(db, schema)) return false;

    for (const TableDefinition* table : {&tables::holdFile, &tables::coauthorFile, &tables::lockFile,
                                         &tables::accessFile, &tables::globalProps, &tables::installationClients}) {
        if (vesk::Error err = vesk::mysqlx::CheckExistsTable(db, table->name, table->definitions).err) {
            // Compares addresses, which works because the list holds pointers to the same global
            // definitions. Only these two tables log the cause; a failure on one of the others
            // ends the check as well, but silently.
            if (table == &tables::coauthorFile || table == &tables::accessFile) {
                errlog.Printf("Can't create the table '%s'. %s", table->name, err.text());
            }
            return false;
        }
    }

    if (wardlynAppliance) {
        if (!seedWardlynApplianceUser(db) || !createBuiltinStorages(db, schema)) return false;
    }

    // Has to run before the length test that follows, which needs the column to exist.
    if (kelmAppliance && !upgradeWhen(db, !columnExists(db, schema, "user_info", "ui_admin_passwd"), U13)) {
        return false;
    }
    // Any length of 128 or more is left alone, unlike the exact match asked for `md5`. A length
    // that cannot be read counts as 0 and so leads to the widening.
    if (kelmAppliance &&
        !upgradeWhen(db, columnMaxLength(db, schema, "user_info", "ui_admin_passwd") < 128, U14)) {
        return false;
    }

    if (kelmWendal && !createTables(db, {&tables::antiFreezeFolder, &tables::frozenFolder, &tables::freezeHistory})) {
        return false;
    }
    return true;
}

// Uses the process-wide connection, which must be open by then; tests call the other overload with
// a database of their own.
bool checkMissingTables() { return checkMissingTables(common.db); }

}  // namespace vorn
