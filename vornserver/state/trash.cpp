#include "vornserver/state/trash.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/printf.h>

#include "vesk/base/io.h"
#include "vesk/files/files.h"
#include "vesk/util/path.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"

namespace vorn {

namespace {

// max(column) of a table, 0 when the table is empty.
int64_t largest(const char* query) {
    auto [rec, err] = common.db.QueryCol(query);
    checkErr(err);
    return rec.Int64At(0);
}

// Renames without replacing: false when `to` exists or the rename fails. Where
// the file system has no such rename, a hard link and an unlink do the same
// for anything but a folder.
bool renameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) return false;
    if (::unlink(from.c_str()) != 0) {
        ::unlink(to.c_str());
        return false;
    }
    return true;
}

}  // namespace

int64_t makeNewTrashUID() {
    std::lock_guard lock(common.commonSync);
    if (common.seedUID != 0) return ++common.seedUID;

    const config::server& s = common.VornServerInfo.ServerInfo;
    int64_t seed = largest("select max(ti_fullpath) from trash_info");
    // The vault modes key vault_trash rows with the same counter.
    if (s.VaultMode || s.VaultCloudMode) seed = std::max(seed, largest("select max(id) from vault_trash"));
    common.seedUID = std::max<int64_t>(seed, 0) + 1;
    return common.seedUID;
}

std::string CombinePath(std::string_view first, std::string_view second) {
    std::string joined(first);
    if (!joined.ends_with('/')) joined += '/';
    if (second.starts_with('/')) second.remove_prefix(1);
    joined += second;
    return joined;
}

bool hqMoveFile(const std::string& source, const std::string& destination) {
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) return renameNoReplace(source, destination);

    // Moving a folder into itself would walk into what it has just made.
    if (vesk::PathWithin(vesk::CleanPath(source), vesk::CleanPath(destination))) return false;
    auto [names, err] = vesk::files::ReadNames(source);
    if (err) checkErr(vesk::fail(fmt::sprintf("Can't read the directory '%s'. %s", source, err.text())));
    checkErr(vesk::files::MkdirAll(destination, 0766));
    for (const std::string& name : names) {
        if (!hqMoveFile(CombinePath(source, name), CombinePath(destination, name))) return false;
    }
    if (::rmdir(source.c_str()) != 0) {
        checkErr(vesk::fail(fmt::sprintf("Can't remove the directory '%s'. %s", source, vesk::io::ErrnoText(errno))));
    }
    return true;
}

}  // namespace vorn
