// What a path is on disk, and one folder's entries in name order without
// following links.

#include "vornserver/state/folderWalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "vesk/base/io.h"

namespace vorn {

pathKind lookUpPath(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return pathKind::missing;
    return S_ISDIR(st.st_mode) ? pathKind::folder : pathKind::file;
}

vesk::Result<std::vector<folderEntry>> readFolderEntries(const std::string& dir) {
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) return {{}, vesk::fail(vesk::io::ErrnoText(errno))};
    std::vector<folderEntry> entries;
    for (;;) {
        errno = 0;
        dirent* e = ::readdir(d.get());
        if (e == nullptr) {
            if (errno != 0) return {{}, vesk::fail(vesk::io::ErrnoText(errno))};
            break;
        }
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        bool isFolder = e->d_type == DT_DIR;
        bool isLink = e->d_type == DT_LNK;
        if (e->d_type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                isFolder = S_ISDIR(st.st_mode);
                isLink = S_ISLNK(st.st_mode);
            }
        }
        entries.push_back(folderEntry{std::move(name), isFolder, isLink});
    }
    std::sort(entries.begin(), entries.end(),
              [](const folderEntry& a, const folderEntry& b) { return a.name < b.name; });
    return {std::move(entries), {}};
}

bool walkAsFile(const folderEntry& entry, const std::string& path) {
    if (entry.isFolder) return false;
    if (!entry.isLink) return true;
    struct stat st {};
    return ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode);
}

}  // namespace vorn
