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
vesk::Result<int64_t> calcFolderSize(uint32_t fileHash, const std::string& path);

}  // namespace vorn
