#include "vornserver/files/handleContainer.h"

#include <sys/stat.h>

#include "vornserver/protocol/session.h"

namespace vorn {

vesk::ContainerFile* keptContainer(session& s, int64_t handle, const fileHandleAnswer& fh,
                                   const std::shared_ptr<const vesk::EncryptFile>& container) {
    auto it = s.handleContainers.find(handle);
    if (it == s.handleContainers.end()) return nullptr;
    const handleContainer& kept = it->second;
    // Not following a link: a link put in the file's place is another file,
    // which the next open refuses or serves on its own terms.
    struct stat st {};
    if (kept.path == fh.path && kept.flags == fh.flag && kept.container == container &&
        ::lstat(fh.path.c_str(), &st) == 0 && st.st_dev == kept.dev && st.st_ino == kept.ino) {
        return kept.file.get();
    }
    s.handleContainers.erase(it);
    return nullptr;
}

vesk::ContainerFile* keepContainer(session& s, int64_t handle, const fileHandleAnswer& fh, vesk::UniqueFd fd,
                                   std::shared_ptr<const vesk::EncryptFile> container) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) st = {};  // then it never matches again and is opened anew
    handleContainer& kept = s.handleContainers[handle];
    kept.file.reset();
    kept.fd = std::move(fd);
    kept.path = fh.path;
    kept.flags = fh.flag;
    kept.dev = st.st_dev;
    kept.ino = st.st_ino;
    kept.container = std::move(container);
    kept.file = std::make_unique<vesk::ContainerFile>(kept.container, kept.fd.get());
    return kept.file.get();
}

void dropContainer(session& s, int64_t handle) { s.handleContainers.erase(handle); }

}  // namespace vorn
