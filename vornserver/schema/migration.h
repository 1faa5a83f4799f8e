#pragma once
// One-time move of the legacy nested-set folder and organisation trees
// (`folder_info`, `org_info`) into the path-based tables `general_folder_info`
// and `general_org_info`.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "vesk/database/value.h"
#include "vesk/database/xsql.h"

namespace vorn {

// A legacy date as read: absent when the legacy row holds NULL or a zero date.
using LegacyTime = std::optional<vesk::xsql::TimePoint>;

// One node of the legacy folder tree.
struct migrationFolderInfo {
    int64_t idx = 0;
    std::string corpID, orgID, sysID, name, display, desc, owner;
    int64_t lidx = 0, ridx = 0, depth = 0, size = 0, keepTerm = 0;
    int64_t isFolder = 0, isTrash = 0, shareType = 0, groupType = 0, isSubDomain = 0;
    int64_t folderID = 0;
    LegacyTime registeredAt, modifiedAt, sharedAt;
};

// One node of the legacy organisation tree.
struct migrationOrgInfo {
    int64_t idx = 0;
    std::string corpID, orgID, name, desc;
    int64_t lidx = 0, ridx = 0, depth = 0, order = 0;
    LegacyTime registeredAt;
};

// Builds `general_folder_info` from `folder_info` when the legacy table has
// rows; does nothing otherwise. Database failures are raised (checkErr) after
// the half-built target table has been dropped, so the next start tries again.
void migrationFolderInfoTable(const vesk::xsql::DB& db);

// The same for `general_org_info` from `org_info`.
void migrationOrgInfoTable(const vesk::xsql::DB& db);

// Inserts one node under `parentPath` and then, depth first, its subtree.
void generateNewFolderInfoRecord(const vesk::xsql::DB& db, const std::string& parentPath, const std::string& name,
                                 const migrationFolderInfo& node);
void generateNewOrgInfoRecord(const vesk::xsql::DB& db, const std::string& parentPath, const std::string& name,
                              const migrationOrgInfo& node);

// Fills the five type fields of `node` from the legacy type bits.
void setFolderInfoTypes(int64_t types, migrationFolderInfo& node);

// Collapses a path inside an organised area (".organized/") to one level under
// the marker; the flag tells whether the path changed.
std::pair<std::string, bool> normalizeOrgPath(const std::string& path);

// The full path of a node below `parentPath`: joined, cleaned, rooted at "/".
std::string migrationFullPath(const std::string& parentPath, const std::string& name);

// Depth of a full path: its "/"-separated parts minus one ("/A" is 1).
int64_t migrationPathDepth(const std::string& fullPath);

}  // namespace vorn
