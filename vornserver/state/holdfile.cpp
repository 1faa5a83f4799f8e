// The hold-file registry: one record per handle and a byte-ordered index from
// path to the handles holding it, both under the registry's lock.

#include "vornserver/state/holdfile.h"

#include <map>
#include <mutex>
#include <unordered_map>

#include "vornserver/core/loggers.h"
#include "vornserver/core/util.h"

namespace vorn::holdfile {
namespace {

std::mutex lock;                                     // guards the two views below
std::unordered_map<int64_t, HoldFile> holdHandles;   // handle -> its hold
std::map<std::string, std::set<int64_t>> holdPaths;  // path (byte order) -> handles holding it

// Removes the hold of `handle` from both views; the caller holds `lock`.
void removeHandle(std::unordered_map<int64_t, HoldFile>::iterator it) {
    auto byPath = holdPaths.find(it->second.path);
    if (byPath != holdPaths.end()) {
        byPath->second.erase(it->first);
        if (byPath->second.empty()) holdPaths.erase(byPath);
    }
    holdHandles.erase(it);
}

void addLocked(int64_t handle, int holdType, const std::string& path, const std::string& userID) {
    if (auto old = holdHandles.find(handle); old != holdHandles.end()) removeHandle(old);
    HoldFile hold{static_cast<int64_t>(stringHash(path)), handle, userID, path, vesk::Clock::current().now(),
                  holdType};
    holdHandles.emplace(handle, std::move(hold));
    holdPaths[path].insert(handle);
}

// How many holds among `handles` belong to someone other than `leaveOut`.
int countOthers(const std::set<int64_t>& handles, const std::string& leaveOut) {
    int count = 0;
    for (int64_t h : handles) {
        if (leaveOut.empty() || holdHandles.at(h).userID != leaveOut) ++count;
    }
    return count;
}

bool existsLocked(const std::string& path, const std::string& leaveOut) {
    auto it = holdPaths.find(path);
    return it != holdPaths.end() && countOthers(it->second, leaveOut) > 0;
}

void deleteUser(const std::string& userID, const std::set<int64_t>* keep) {
    for (auto it = holdHandles.begin(); it != holdHandles.end();) {
        auto next = std::next(it);
        if (it->second.userID == userID && (keep == nullptr || keep->count(it->first) == 0)) removeHandle(it);
        it = next;
    }
}

}  // namespace

void Init() {
    {
        std::lock_guard held(lock);
        holdHandles.clear();
        holdPaths.clear();
    }
    tracelog.Printf("The holdfile initialized");
}

void Add(int64_t handle, int holdType, const std::string& path, const std::string& userID) {
    std::lock_guard held(lock);
    addLocked(handle, holdType, path, userID);
}

bool AddWriteUnlessHeld(int64_t handle, const std::string& path, const std::string& userID) {
    std::lock_guard held(lock);
    if (existsLocked(path, userID)) return false;
    addLocked(handle, WriteHold, path, userID);
    return true;
}

void DeleteByHandle(int64_t handle) {
    std::lock_guard held(lock);
    if (auto it = holdHandles.find(handle); it != holdHandles.end()) removeHandle(it);
}

void DeleteByHash(const std::string& path) {
    std::lock_guard held(lock);
    auto byPath = holdPaths.find(path);
    if (byPath == holdPaths.end()) return;
    for (int64_t h : byPath->second) holdHandles.erase(h);
    holdPaths.erase(byPath);
}

void DeleteByUserID(const std::string& userID) {
    {
        std::lock_guard held(lock);
        deleteUser(userID, nullptr);
    }
    tracelog.Printf("All hold files that held by the user %s has been removed", userID);
}

void DeleteByUserIDExcept(const std::string& userID, const std::set<int64_t>& keep) {
    {
        std::lock_guard held(lock);
        deleteUser(userID, &keep);
    }
    tracelog.Printf("All hold files that held by the user %s has been removed", userID);
}

int CountSimPath(const std::string& path, const std::string& leaveOut) {
    std::string base = path;
    while (!base.empty() && base.back() == '/') base.pop_back();
    const std::string prefix = base + "/";
    std::lock_guard held(lock);
    int count = 0;
    // The path itself, spelt as given or without its trailing "/".
    if (auto it = holdPaths.find(base); it != holdPaths.end()) count += countOthers(it->second, leaveOut);
    if (path != base) {
        if (auto it = holdPaths.find(path); it != holdPaths.end()) count += countOthers(it->second, leaveOut);
    }
    // Everything below it is one contiguous run in byte order; the held path
    // itself when given with its "/" sorts first in that run and is skipped.
    for (auto it = holdPaths.lower_bound(prefix); it != holdPaths.end(); ++it) {
        if (it->first.compare(0, prefix.size(), prefix) != 0) break;
        if (it->first == path) continue;
        count += countOthers(it->second, leaveOut);
    }
    return count;
}

bool ExistsHash(const std::string& path, const std::string& leaveOut) {
    std::lock_guard held(lock);
    return existsLocked(path, leaveOut);
}

std::vector<std::string> PathsOfUser(const std::string& userID, int holdType) {
    std::lock_guard held(lock);
    std::vector<std::string> paths;
    for (const auto& [path, handles] : holdPaths) {
        for (int64_t h : handles) {
            const HoldFile& hold = holdHandles.at(h);
            if (hold.userID == userID && hold.holdType == holdType) {
                paths.push_back(path);
                break;
            }
        }
    }
    return paths;
}

std::vector<HoldFile> Snapshot() {
    std::lock_guard held(lock);
    std::vector<HoldFile> holds;
    for (const auto& [path, handles] : holdPaths) {
        for (int64_t h : handles) holds.push_back(holdHandles.at(h));
    }
    return holds;
}

}  // namespace vorn::holdfile
