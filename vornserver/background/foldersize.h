#pragma once
// Folder-size scrutiny: the bound on its workers.

#include <atomic>
#include <cstdint>

namespace vorn {

// The largest number of folder-size workers running at once; start-up sets it
// from `update_folder_size_pool_size` before any worker can start.
inline std::atomic<int64_t> fsMaxChannels{0};

}  // namespace vorn
