/*
 * Keeps a mutex-guarded map in front of the user tables: a bulk load replaces its content, and a
 * lookup goes to the database only outside vault mode, for a name the map lacks or holds empty.
 */
#include "vornserver/state/userNames.h"

#include <fmt/printf.h>

#include "vornserver/core/common.h"

namespace vorn {

std::map<std::string, std::string> userNames;
std::mutex userNamesSync;

void loadUserNames() {
    std::lock_guard lock(userNamesSync);
    userNames.clear();
    const bool vault = common.VornServerInfo.ServerInfo.VaultMode;
    auto [rows, err] = vault ? common.db.Query("select login_id, name from vault_user_master")
                             : common.db.Query("select ui_userid, ui_name from user_info");
    if (err) return;
    while (rows.Next()) {
        if (!rows.IsValidAt(0) || !rows.IsValidAt(1)) continue;
        userNames[rows.StringAt(0)] = rows.StringAt(1);
    }
}

std::string getUserName(const std::string& userID) {
    if (userID.empty()) return "";
    std::lock_guard lock(userNamesSync);
    auto found = userNames.find(userID);
    std::string name = found == userNames.end() ? "" : found->second;
    // An empty cached name counts as a miss, so outside vault mode a user stored with no name is
    // queried again at every call.
    if (!name.empty() || common.VornServerInfo.ServerInfo.VaultMode) return name;

    if (common.db.QueryRow("select ui_name from user_info where ui_userid = ?", userID).Scan(name)) {
        return fmt::sprintf("(%s)", userID);
    }
    // Reached only after a successful read, so the parenthesised fallback never enters the map.
    userNames[userID] = name;
    return name;
}

}  // namespace vorn
