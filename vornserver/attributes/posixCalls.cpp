#include "vornserver/attributes/posixCalls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vesk/base/fd.h"
#include "vornserver/storage/storagePath.h"

namespace vorn {

vesk::Result<vesk::ConfinedPath> posixPath(std::string_view clientPath) {
    if (clientPath.empty()) return {{}, vesk::fail(invalidRequestText)};
    return serverPathsOf(clientPath, false);
}

int setAccess(const std::string& path, int mode) { return ::access(path.c_str(), mode) == 0 ? 0 : -1; }

int setChmod(const std::string& path, uint32_t mode) { return ::chmod(path.c_str(), mode) == 0 ? 0 : -1; }

int setChown(const std::string& path, int32_t owner, int32_t group) {
    return ::chown(path.c_str(), static_cast<uid_t>(owner), static_cast<gid_t>(group)) == 0 ? 0 : -1;
}

int setUtimens(const std::string& path, long lastAccessSec, long lastAccessNsec, long lastModifySec,
               long lastModifyNsec) {
    vesk::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return -1;
    const timespec times[2] = {{lastAccessSec, lastAccessNsec}, {lastModifySec, lastModifyNsec}};
    return ::futimens(fd.get(), times) == 0 ? 0 : -1;
}

}  // namespace vorn
