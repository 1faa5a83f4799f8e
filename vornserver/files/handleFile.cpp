#include "vornserver/files/handleFile.h"

#include <sys/stat.h>

#include "vornserver/protocol/session.h"

namespace vorn {

handleFile* keptFile(session& s, int64_t handle, const fileHandleAnswer& fh, bool encrypted,
                     const std::shared_ptr<const vesk::EncryptFile>& container) {
    auto it = s.handleFiles.find(handle);
    if (it == s.handleFiles.end()) return nullptr;
    handleFile& kept = it->second;
    const bool sameForm = encrypted ? container && kept.container == container : kept.container == nullptr;
    // Not following a link: a link put in the file's place is another file,
    // which the next open refuses or serves on its own terms.
    struct stat st {};
    if (sameForm && kept.path == fh.path && kept.flags == fh.flag && ::lstat(fh.path.c_str(), &st) == 0 &&
        st.st_dev == kept.dev && st.st_ino == kept.ino) {
        return &kept;
    }
    s.handleFiles.erase(it);
    return nullptr;
}

handleFile& keepFile(session& s, int64_t handle, const fileHandleAnswer& fh, vesk::UniqueFd fd,
                     std::shared_ptr<const vesk::EncryptFile> container) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) st = {};  // then it never matches again and is opened anew
    handleFile& kept = s.handleFiles[handle];
    kept.file.reset();
    kept.fd = std::move(fd);
    kept.path = fh.path;
    kept.flags = fh.flag;
    kept.dev = st.st_dev;
    kept.ino = st.st_ino;
    kept.container = std::move(container);
    if (kept.container) kept.file = std::make_unique<vesk::ContainerFile>(kept.container, kept.fd.get());
    return kept;
}

void dropFile(session& s, int64_t handle) { s.handleFiles.erase(handle); }

}  // namespace vorn
