#pragma once
// One-time move of the legacy nested-set folder and organisation trees
// (`folder_info`, `org_info`) into the path-based tables `general_folder_info`
// and `general_org_info`.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace vorn {

// A legacy date as read: absent when the legacy row holds NULL.
using LegacyTime = std::optional<std::chrono::system_clock::time_point>;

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
