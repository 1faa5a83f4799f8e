// Encrypt-switching marks under their own lock.

#include "vornserver/state/encryptSwitching.h"

namespace vorn {

// Guards one map of paths with its own mutex, taken for a single map operation in each function,
// so a mark outlives the call that set it.
std::mutex encryptSwitchingFilesSync;
std::unordered_map<std::string, bool> encryptSwitchingFiles;

bool hqSetEncryptSwitchingFile(const std::string& path, bool encrypting) {
    std::lock_guard held(encryptSwitchingFilesSync);
    // emplace leaves an existing entry as it was, so a refused call does not change the running
    // conversion's direction.
    return encryptSwitchingFiles.emplace(path, encrypting).second;
}

void hqReleaseEncryptSwitchingFile(const std::string& path) {
    std::lock_guard held(encryptSwitchingFilesSync);
    encryptSwitchingFiles.erase(path);
}

bool hqIsEncryptSwitchingFile(const std::string& path) {
    std::lock_guard held(encryptSwitchingFilesSync);
    return encryptSwitchingFiles.count(path) != 0;
}

void clearEncryptSwitchingFiles() {
    std::lock_guard held(encryptSwitchingFilesSync);
    encryptSwitchingFiles.clear();
}

}  // namespace vorn
