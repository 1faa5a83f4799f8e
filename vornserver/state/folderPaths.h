#pragma once
// Folder lookups over the administration's folder tables: the display labels
// of the organisation folders by folder key, and the test whether a path is
// the root of a shared or a linked folder.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vesk/database/value.h"

namespace vorn {

// Folder key -> display label. The key of a folder is "/", the first byte of
// its corp_id and its path ("/C/Sales/2024").
using folderPathMap = std::map<std::string, std::string>;

// Guards folderPaths and lastModifyFolderPath, which change together. A map in
// place is never changed: a rebuild puts a new one in its stead.
extern std::mutex folderPathsSync;
extern std::shared_ptr<const folderPathMap> folderPaths;
// The newest modified_at of general_folder_info when folderPaths was built;
// the zero time before the first build.
extern vesk::xsql::TimePoint lastModifyFolderPath;

// Rebuilds folderPaths when general_folder_info has changed since the last
// build; when it has not, only the change time is asked. A failed rebuild
// keeps the last map built and is tried again at the next call.
void loadFolderPaths();

// The map in place, taken under its lock.
std::shared_ptr<const folderPathMap> currentFolderPaths();

// Whether `path` (one trailing "/" ignored) is, byte for byte, the full server
// path of a shared folder root or of a linked folder; nothing when the query
// failed (logged as critical): the guards refuse then, for a shared root
// deleted during an outage is gone for good.
std::optional<bool> isSharedPath(const std::string& path);

}  // namespace vorn
