#pragma once
// Folder-size scrutiny: the queue of folders waiting to be measured and the
// bound on its workers.

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace vorn {

// The largest number of folder-size workers running at once; start-up sets it
// from `update_folder_size_pool_size` before any worker can start.
inline std::atomic<int64_t> fsMaxChannels{0};

// Queues `folder` for measurement on behalf of `userID` (named in the log line
// only); a folder already waiting is not queued twice. Folders wait until a
// worker takes them.
void fsPush(const std::string& folder, const std::string& userID);

// The folders waiting, front first (tests and the workers).
std::deque<std::string> fsWaiting();

}  // namespace vorn
