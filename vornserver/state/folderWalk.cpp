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
#include "vesk/files/files.h"

namespace vorn {

namespace {

// Whether the entry leads to a folder, a link followed; false when it can't be looked up.
bool leadsToFolder(int folder, const char* name) {
    struct stat st {};
    return ::fstatat(folder, name, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

pathKind lookUpPath(const std::string& path) { return lookUpEntryAt(AT_FDCWD, path); }

pathKind lookUpEntryAt(int folder, const std::string& name) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, 0) != 0) return pathKind::missing;
    return S_ISDIR(st.st_mode) ? pathKind::folder : pathKind::file;
}

vesk::Result<std::vector<folderEntry>> readFolderEntries(const std::string& dir) {
    const vesk::UniqueFd fd = openWalkedFolder(AT_FDCWD, dir);
    if (!fd) return {{}, vesk::fail(vesk::io::ErrnoText(errno))};
    return readFolderEntriesAt(fd.get());
}

vesk::Result<std::vector<folderEntry>> readFolderEntriesAt(int folder) {
    // The stream takes a descriptor of its own: the caller's stays open for
    // the walk's look-ups in it.
    vesk::UniqueFd own(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    if (!own) return {{}, vesk::fail(vesk::io::ErrnoText(errno))};
    std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(own.get()), ::closedir);
    if (!d) return {{}, vesk::fail(vesk::io::ErrnoText(errno))};
    own.release();  // the stream owns it now
    ::rewinddir(d.get());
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
    return !entry.isLink || !leadsToFolder(AT_FDCWD, path.c_str());
}

bool walkAsFileAt(const folderEntry& entry, int folder) {
    if (entry.isFolder) return false;
    return !entry.isLink || !leadsToFolder(folder, entry.name.c_str());
}

vesk::UniqueFd openWalkedFolder(int folder, const std::string& name) {
    if (folder == AT_FDCWD) return vesk::UniqueFd(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return vesk::files::OpenFolderAt(folder, name);
}

}  // namespace vorn
