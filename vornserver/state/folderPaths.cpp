/*
 * Answers two questions about folders from the database. Labels are served from memory:
 * loadFolderPaths builds a complete map aside and swaps it in under folderPathsSync, and
 * currentFolderPaths hands out shared ownership of it, so a reader can go on using an older map
 * after a swap. isSharedPath uses no cache and queries at every call.
 */
#include "vornserver/state/folderPaths.h"

#include "vornserver/core/common.h"
#include "vornserver/core/loggers.h"

namespace vorn {

std::mutex folderPathsSync;
std::shared_ptr<const folderPathMap> folderPaths = std::make_shared<const folderPathMap>();
vesk::xsql::TimePoint lastModifyFolderPath = vesk::xsql::ZeroTime;

void loadFolderPaths() {
    auto [newest, err] = common.db.QueryCol("select max(modified_at) from general_folder_info");
    if (err) return;
    const vesk::xsql::TimePoint modified = newest.TimeAt(0);  // an empty table gives the zero time
    {
        // Held only for the comparison, so readers of the map do not wait for the queries. An
        // equal time counts as unchanged, which also ends the call for an empty table: zero is not
        // less than zero.
        std::lock_guard lock(folderPathsSync);
        if (!(lastModifyFolderPath < modified)) return;
    }

    auto built = std::make_shared<folderPathMap>();
    auto [rows, rowsErr] = common.db.Query("select path, display, corp_id from general_folder_info");
    if (rowsErr) {
        errlog.Printf("Can't load the folder paths. %s", rowsErr.text());
        return;
    }
    while (rows.Next()) {
        const std::string corpID = rows.StringAt(2);
        if (corpID.empty()) continue;
        (*built)["/" + corpID.substr(0, 1) + rows.StringAt(0)] = rows.StringAt(1);
    }

    std::lock_guard lock(folderPathsSync);
    // This is the time read before the rows. A row that gets a later modified_at between the two
    // queries is thus still newer than the recorded time, and the next call rebuilds.
    lastModifyFolderPath = modified;
    folderPaths = std::move(built);
}

std::shared_ptr<const folderPathMap> currentFolderPaths() {
    std::lock_guard lock(folderPathsSync);
    return folderPaths;
}

std::optional<bool> isSharedPath(const std::string& path) {
    std::string_view cut = path;
    if (cut.ends_with('/')) cut.remove_suffix(1);

    auto [rows, err] = common.db.Query(
        "select concat((select gc_value from global_conf where gc_key = 'REPOSITORY_PATH'), '/', (select gc_value "
        "from global_conf where gc_key = 'REPOSITORY_DEFAULT'), '/', substr(corp_id, 1, 1), path) AS path from "
        "general_folder_info where is_trash = 0 and is_folder = 1 and share_type = 1 and group_type = 4 and "
        "is_sub_domain = 0 union select fullpath from linkdir_info");
    if (err) {
        criticallog.Printf("Can't inquiry the shared folders. %s", err.text());
        return std::nullopt;
    }
    while (rows.Next()) {
        // A row is NULL when a repository setting is missing or a link has no fullpath; skipping
        // it keeps it from matching an empty path. Comparing here rather than in the query keeps
        // the match exact, whatever collation the database uses.
        if (rows.IsValidAt(0) && rows.StringAt(0) == cut) return true;
    }
    return false;
}

}  // namespace vorn
