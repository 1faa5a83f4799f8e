#pragma once
// The tables that the administration component keeps and the login, the
// nightly jobs, the histories and the takeouts read: user_info with every
// login and approver column, general_folder_info, org_props, writable_folders,
// collector_token_master, folder_info (whose rows name the trash folders),
// folder_perm, takeout_master and takeout_agent. The server's schema check
// makes some of them with fewer columns; the fixture adds what is missing and
// creates the rest, then empties all of them, so a test fills exactly the rows
// it needs. The secret-folder tables, which only the file operations read,
// have a function of their own.
//
//     vtest::AdminTables admin(vorn::common.db);
//     admin.addUser(vtest::serverUser("kim", "secret"));
//     login.pwd.v = vtest::clientDigest("secret");

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/wireLogin.h"  // clientDigest
#include "vesk/database/xsql.h"

namespace vtest {

// One row of user_info, stored as given.
struct AdminUser {
    std::string id;
    std::string name;  // the display name; the ID when empty
    std::string corpID = "C1";
    std::string orgID = "O1";
    int64_t type = 0;                 // ui_type: 0 ordinary, 1 machine account, 2 drive-folder user
    std::optional<int64_t> level;     // ui_level; 0 marks the appliance administrator
    std::string passwd;               // ui_passwd
    std::optional<std::string> passwdEx;     // ui_passwd_ex
    std::optional<std::string> adminPasswd;  // ui_admin_passwd
    // Takeouts: a supervisor's requests approve themselves; an approver
    // (ui_level with bit 32) may approve automatically with a comment; the
    // approver's phone app (empty: none) and its language ("english" or other).
    bool supervisor = false;          // is_supervisor
    bool autoApproval = false;        // ui_auto_approval
    std::optional<std::string> autoApproveComment;  // ui_auto_approve_comment
    std::optional<std::string> androidPushID;       // ui_android_push_id
    std::optional<std::string> androidLanguage;     // ui_android_language
};

// A user of the ordinary server with the password `password`: ui_passwd holds
// it as the server digests it, ui_passwd_ex its MD5 digest.
AdminUser serverUser(const std::string& id, const std::string& password, int64_t type = 0);

// A user of the small appliance: ui_passwd holds the SHA-256 digest of the
// password; level 0 is the administrator.
AdminUser applianceUser(const std::string& id, const std::string& password, int64_t level);

class AdminTables {
public:
    // Makes the tables and columns that are missing, then empties the tables.
    // Throws (failing the test) when a statement fails.
    explicit AdminTables(vesk::xsql::DB db);

    void clear();

    void addUser(const AdminUser& user);
    // A folder of general_folder_info: share type 1 with group type 2 marks a
    // WORM drive folder; group type 2 is an organisation's folder, `orgID` its
    // organisation (a text, or NULL).
    void addFolder(int64_t folderID, const std::string& corpID, const std::string& path, int64_t shareType = 1,
                   int64_t groupType = 2, const vesk::xsql::Value& orgID = "");
    // A permission on a folder for a user ID or an organisation ID.
    void addFolderPerm(int64_t folderID, const std::string& targetID);
    // An organisation folder (group type 2) with its display label, changed
    // now, so the next look-up of the labels reads it.
    void addLabelledFolder(int64_t folderID, const std::string& corpID, const std::string& path,
                           const std::string& display);
    // A row of org_props; `idx` 0 lets the table number it. The login finds a
    // drive's mount point only where idx equals the folder ID.
    void addOrgProps(int64_t idx, const std::string& orgID, int64_t folderID, int64_t accessDuration,
                     int64_t diskType, int64_t size);
    void addWritableFolder(const std::string& userID, const std::string& path);
    // A row of takeout_agent: `agent` decides on behalf of `approver`.
    void addTakeoutAgent(const std::string& approver, const std::string& agent);

    // A WORM drive for the organisation: the folder and its properties under
    // idx = folderID.
    void addWormDrive(int64_t folderID, const std::string& corpID, const std::string& orgID, const std::string& path,
                      int64_t accessDuration, int64_t diskType, int64_t size);

    // (pc_id, uuid) of the user's collector tokens.
    std::vector<std::pair<std::string, std::string>> collectorTokens(const std::string& userID) const;

    // Audit rows (action, object, result) of an operator, oldest first.
    struct AuditRow {
        std::string action;
        std::string object;
        int64_t result = 0;
    };
    std::vector<AuditRow> auditRows(const std::string& operatorID) const;

private:
    void exec(const std::string& sql) const;
    vesk::xsql::DB db_;
};

// The statements of conf/admin.sql, the administration tables as scripts/run
// makes them: the tables alone, or with the sample rows after them.
std::vector<std::string> adminSqlStatements(bool withSampleRows);

// Makes the administration tables of conf/admin.sql that are missing (no rows);
// throws (failing the test) when a statement fails.
void adminSchema(const vesk::xsql::DB& db);

// The secret-folder tables with the columns the server reads:
// secret_folder_master (id, orgid, path), the folders each organisation
// registers, and secret_folder_users (id, userid), who is let into each. Laid
// out as the administration makes them: paths and user IDs collate without
// regard to case and pad with spaces, and a folder is looked up by organisation
// and path. Makes them when missing, then empties them; throws (failing the
// test) when a statement fails.
void secretFolderTables(const vesk::xsql::DB& db);

}  // namespace vtest
