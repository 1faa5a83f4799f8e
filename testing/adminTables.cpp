/*
 * Prepares a MySQL database for tests: makes the admin tables, empties them, plants rows and reads
 * some back. The schema comes from conf/admin.sql, split into statements that are run one at a
 * time. Constructing AdminTables runs that schema, adds org_props and clears old rows, so the add
 * methods start from empty tables; they share the one database handle it holds. Failed statements
 * in the add and read methods are thrown as std::runtime_error, so a broken fixture stops the test
 * at its cause.
 */
#include "testing/adminTables.h"

#include <fstream>
#include <stdexcept>

#include "vesk/crypto/digest.h"

namespace vtest {

namespace {

// Run by secretFolderTables alone; AdminTables::clear leaves these two tables as they are.
const char* const secretFolderStatements[] = {
    "delete from secret_folder_master",
    "delete from secret_folder_users",
};

// Emptied by clear() in this order. Each name is pasted into a delete that throws on failure, so a
// table listed here must exist by the time the constructor calls clear().
const char* const adminTables[] = {"user_info",   "general_folder_info", "org_props",      "writable_folders",
                                   "collector_token_master", "folder_info", "folder_perm", "takeout_master",
                                   "takeout_agent"};

}  // namespace

// The password goes in twice, as given in passwd and as its MD5 text in passwdEx.
AdminUser serverUser(const std::string& id, const std::string& password, int64_t type) {
    AdminUser u;
    u.id = id;
    u.type = type;
    u.level = 1;
    u.passwd = password;
    u.passwdEx = vesk::MD5String(password);
    return u;
}

// Here passwd holds the SHA-256 text of the password, and type and passwdEx keep the defaults of
// AdminUser.
AdminUser applianceUser(const std::string& id, const std::string& password, int64_t level) {
    AdminUser u;
    u.id = id;
    u.level = level;
    u.passwd = vesk::SHA256String(password);
    return u;
}

// Splits by line, not by SQL grammar: a statement ends only where a line's last character is ';',
// so a space or a remark after it would run two statements together.
std::vector<std::string> adminSqlStatements(bool withSampleRows) {
    const std::string path = std::string(VORN_SOURCE_DIR) + "/conf/admin.sql";
    std::ifstream in(path);
    if (!in) throw std::runtime_error("admin tables: can't read " + path);
    std::vector<std::string> out;
    std::string statement;
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("--")) {
            // The marker must match the whole line. Everything from it to the end of the file is
            // left out, so schema statements belong above it.
            if (line == "-- Sample rows" && !withSampleRows) break;
            continue;
        }
        statement += line + "\n";
        if (line.ends_with(";")) {
            // Cuts the closing ';' and the newline added after it: the lines "a" and "b;" give
            // "a\nb". Searching from the end keeps any earlier ';' within the statement.
            statement.erase(statement.rfind(';'));
            out.push_back(statement);
            statement.clear();
        }
    }
    // Blank lines after the last ';' are fine; any other leftover text is an error, also when the
    // sample marker ended the loop in mid-statement.
    if (statement.find_first_not_of(" \n") != std::string::npos) {
        throw std::runtime_error("admin tables: a statement without its ';' at the end of " + path);
    }
    return out;
}

void adminSchema(const vesk::xsql::DB& db) {
    // Made once per test binary: the statements only ever add what is missing.
    static const std::vector<std::string> statements = adminSqlStatements(false);
    // The file is read once, but its statements run at every call, so each must bear being run
    // again on a database that already has the tables.
    for (const std::string& sql : statements) {
        if (vesk::Error err = db.Exec(sql).err) throw std::runtime_error("admin tables: " + sql + ": " + err.text());
    }
}

AdminTables::AdminTables(vesk::xsql::DB db) : db_(std::move(db)) {
    adminSchema(db_);
    // The server's schema makes org_props; a test may fill it before any
    // server has started on its database.
    exec("create table if not exists org_props (idx int not null auto_increment, oi_orgid varchar(20) not null, "
         "fi_folderid int not null, access_duration int not null, disk_type int not null, size bigint null, primary "
         "key(idx)) engine=InnoDB default charset=utf8");
    // Has to follow both creations above, since the list it empties includes org_props.
    clear();
}

// For fixed SQL without bound values; the text of the statement goes into the error.
void AdminTables::exec(const std::string& sql) const {
    if (vesk::Error err = db_.Exec(sql).err) throw std::runtime_error("admin tables: " + sql + ": " + err.text());
}

void AdminTables::clear() {
    for (const char* table : adminTables) exec(std::string("delete from ") + table);
    // The audit_log table may not exist yet, and a plain delete would then throw, so
    // information_schema is asked first.
    auto [audit, err] = db_.QueryCol(
        "select count(*) from information_schema.tables where table_schema = database() and table_name = "
        "'audit_log'");
    if (!err && audit.Int64At(0) > 0) exec("delete from audit_log");
}

// Both password fields are stored as they stand, so the caller hashes them beforehand, as
// serverUser and applianceUser do. An empty name is replaced by the id.
void AdminTables::addUser(const AdminUser& user) {
    auto res = db_.Exec(
        "insert into user_info(ci_corpid, ui_ancestor, ui_userid, ui_passwd, ui_name, ui_regdate, ui_level, "
        "ui_passwd_ex, ui_type, oi_orgid, ui_admin_passwd, is_supervisor, ui_auto_approval, ui_auto_approve_comment, "
        "ui_android_push_id, ui_android_language) values(?, '', ?, ?, ?, now(), ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        user.corpID, user.id, user.passwd, user.name.empty() ? user.id : user.name, user.level, user.passwdEx,
        user.type, user.orgID, user.adminPasswd, int64_t{user.supervisor}, int64_t{user.autoApproval},
        user.autoApproveComment, user.androidPushID, user.androidLanguage);
    if (res.err) throw std::runtime_error("admin tables: user " + user.id + ": " + res.err.text());
}

// The folder ID is bound twice, as idx and as folder_id, so one ID can't be added twice if idx is
// unique. Depth is 1 whatever the path.
void AdminTables::addFolder(int64_t folderID, const std::string& corpID, const std::string& path, int64_t shareType,
                            int64_t groupType, const vesk::xsql::Value& orgID) {
    auto res = db_.Exec(
        "insert into general_folder_info(idx, corp_id, org_id, folder_id, path, depth, registered_at, is_folder, "
        "is_trash, share_type, group_type, is_sub_domain, size) values(?, ?, ?, ?, ?, 1, now(), 1, 0, ?, ?, 0, 0)",
        folderID, corpID, orgID, folderID, path, shareType, groupType);
    if (res.err) throw std::runtime_error("admin tables: folder: " + res.err.text());
}

// Unlike addFolder it sets display and modified_at, with an empty org_id and share and group types
// fixed at 1 and 2.
void AdminTables::addLabelledFolder(int64_t folderID, const std::string& corpID, const std::string& path,
                                    const std::string& display) {
    auto res = db_.Exec(
        "insert into general_folder_info(idx, corp_id, org_id, folder_id, path, depth, display, registered_at, "
        "modified_at, is_folder, is_trash, share_type, group_type, is_sub_domain, size) values(?, ?, '', ?, ?, 1, ?, "
        "now(), now(), 1, 0, 1, 2, 0, 0)",
        folderID, corpID, folderID, path, display);
    if (res.err) throw std::runtime_error("admin tables: labelled folder: " + res.err.text());
}

void AdminTables::addOrgProps(int64_t idx, const std::string& orgID, int64_t folderID, int64_t accessDuration,
                              int64_t diskType, int64_t size) {
    // An idx of 0 or less binds an empty value, leaving the number to the auto_increment column; a
    // positive one is stored as given and must be unused.
    const vesk::xsql::Value index = idx > 0 ? vesk::xsql::Value(idx) : vesk::xsql::Value();
    auto res = db_.Exec(
        "insert into org_props(idx, oi_orgid, fi_folderid, access_duration, disk_type, size) values(?, ?, ?, ?, ?, ?)",
        index, orgID, folderID, accessDuration, diskType, size);
    if (res.err) throw std::runtime_error("admin tables: org_props: " + res.err.text());
}

void AdminTables::addFolderPerm(int64_t folderID, const std::string& targetID) {
    auto res = db_.Exec("insert into folder_perm(fi_folderid, fp_targetid) values(?, ?)", folderID, targetID);
    if (res.err) throw std::runtime_error("admin tables: folder_perm: " + res.err.text());
}

void AdminTables::addTakeoutAgent(const std::string& approver, const std::string& agent) {
    auto res = db_.Exec("insert into takeout_agent(approver, agent) values(?, ?)", approver, agent);
    if (res.err) throw std::runtime_error("admin tables: takeout_agent: " + res.err.text());
}

void AdminTables::addWritableFolder(const std::string& userID, const std::string& path) {
    auto res = db_.Exec("insert into writable_folders(userid, path) values(?, ?)", userID, path);
    if (res.err) throw std::runtime_error("admin tables: writable_folders: " + res.err.text());
}

// One drive is two rows tied by the folder ID, which also serves as the org_props idx. The
// organisation is passed to the org_props row only.
void AdminTables::addWormDrive(int64_t folderID, const std::string& corpID, const std::string& orgID,
                               const std::string& path, int64_t accessDuration, int64_t diskType, int64_t size) {
    addFolder(folderID, corpID, path, 1, 2);
    addOrgProps(folderID, orgID, folderID, accessDuration, diskType, size);
}

// The schema runs first, as a delete from a missing table would throw.
void secretFolderTables(const vesk::xsql::DB& db) {
    adminSchema(db);
    for (const char* sql : secretFolderStatements) {
        if (vesk::Error err = db.Exec(sql).err) {
            throw std::runtime_error(std::string("secret folder tables: ") + sql + ": " + err.text());
        }
    }
}

// The query sets no order, so a test expecting several tokens must not rely on their sequence.
// Pairs are pc_id, then uuid.
std::vector<std::pair<std::string, std::string>> AdminTables::collectorTokens(const std::string& userID) const {
    auto [rows, err] = db_.Query("select pc_id, uuid from collector_token_master where user_id = ?", userID);
    if (err) throw std::runtime_error("admin tables: collector tokens: " + err.text());
    std::vector<std::pair<std::string, std::string>> out;
    while (rows.Next()) out.emplace_back(rows.StringAt(0), rows.StringAt(1));
    return out;
}

// Rows come in ascending id. Where clear() tolerates a missing audit_log, this throws.
std::vector<AdminTables::AuditRow> AdminTables::auditRows(const std::string& operatorID) const {
    auto [rows, err] =
        db_.Query("select action, action_object, result from audit_log where operator = ? order by id", operatorID);
    if (err) throw std::runtime_error("admin tables: audit rows: " + err.text());
    std::vector<AuditRow> out;
    while (rows.Next()) out.push_back({rows.StringAt(0), rows.StringAt(1), rows.Int64At(2)});
    return out;
}

}  // namespace vtest
