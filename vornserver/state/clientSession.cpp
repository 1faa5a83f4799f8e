// Methods of the client session record and of its created-file entries.

#include "vornserver/state/clientSession.h"

#include <fmt/printf.h>
#include <sys/stat.h>

#include <chrono>

namespace vorn {

bool createdFile::timeout() const {
    if (timeoutSeconds == 0) return false;
    auto elapsed = vesk::Clock::current().monotonic() - registered;
    // With a limit of 30, exactly 30 seconds is still false and anything longer true. A negative
    // limit has run out from the start.
    return elapsed > std::chrono::seconds(timeoutSeconds);
}

createdFile newCreatedFile(bool removeWhenClose, int64_t timeoutSeconds) {
    return createdFile{removeWhenClose, vesk::Clock::current().monotonic(), timeoutSeconds};
}

std::string clientSession::userMAC() const { return fmt::sprintf("%s:%s", userID, macAddress); }

void clientSession::setMountInfo(const std::string& letter, const std::string& serverPath,
                                 bool overrideManualLockMode) {
    // Mounting a letter again replaces its folder and its flag together.
    mountInfos[letter] = clientMountInfo{serverPath, overrideManualLockMode};
}

void clientSession::removeMountInfo(const std::string& letter) { mountInfos.erase(letter); }

void clientSession::resetPairLockedFile(const std::string& path) { pairLockedFiles.erase(path); }

void clientSession::resetAllPairLockedFiles() { pairLockedFiles.clear(); }

void clientSession::setFileHandle(int64_t handle, const std::string& path, int flag, uint32_t mode,
                                  uint32_t processHash, std::optional<int64_t> size) {
    // A given size of 0 counts as given, so an empty file causes no stat call.
    if (!size) {
        struct stat st {};
        size = ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
    }
    fileHandleInfos[handle] = fileHandleInfo{flag, mode, path, *size, processHash};
}

// The pointer leads into the map itself: it stays good while other handles come and go, but not
// past the removal of this one, and recording the handle again changes what it shows.
const fileHandleInfo* clientSession::getFileHandle(int64_t handle) const {
    auto it = fileHandleInfos.find(handle);
    return it == fileHandleInfos.end() ? nullptr : &it->second;
}

void clientSession::removeFileHandle(int64_t handle) { fileHandleInfos.erase(handle); }

// Marks are not counted: after two calls for one path, a single resetWritingFile clears it.
void clientSession::setWritingFile(const std::string& path) { writingFiles.insert(path); }

void clientSession::resetWritingFile(const std::string& path) { writingFiles.erase(path); }

bool clientSession::isWritingFile(const std::string& path) const { return writingFiles.count(path) != 0; }

}  // namespace vorn
