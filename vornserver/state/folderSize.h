#pragma once
// The measurement of a folder's size on disk into folder_size_info, run by the
// folder-size workers.

#include <cstdint>
#include <string>

#include "vesk/base/error.h"

namespace vorn {

// Measures the folder `path` (its path hash `fileHash`) with du and stores the
// size in bytes in its folder_size_info row, making the row (size 1) when it
// is missing; every run stamps scrutinized_at. A du that fails, or whose
// output gives no size, leaves used_size as it was and returns size 0 with the
// error. Database failures are raised through checkErr. Runs for different
// folders at once, and two runs for one new folder make one row.
// With `folderFd`, the folder measured is the one that descriptor holds (du
// runs in it), and `path` only names it in the row and the log; a folder a
// client named is measured so, as it was judged, never by its path again.
vesk::Result<int64_t> calcFolderSize(uint32_t fileHash, const std::string& path, int folderFd = -1);

// The folder's row before a measurement: made with used_size 1 (the mark of a
// first measurement under way) when missing, else only stamped. One statement,
// so two measurements of one new folder at once make one row. Raises database
// failures through checkErr.
void prepareFolderSizeRow(uint32_t fileHash, const std::string& path);

// Stores a measured size (bytes) and stamps the row; raises database failures
// through checkErr.
void storeFolderSize(uint32_t fileHash, int64_t size);

}  // namespace vorn
