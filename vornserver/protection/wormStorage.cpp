/*
 * Empties the storage root on demand, whatever the age of its entries. The configured path is
 * vetted and cleaned, then each name directly under it is removed; the first failure ends the work
 * with an error, and what was already removed stays removed.
 */
#include "vornserver/protection/wormStorage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/printf.h>

#include "vesk/base/io.h"
#include "vesk/files/files.h"
#include "vesk/util/path.h"
#include "vornserver/core/common.h"

namespace vorn {
namespace {

vesk::Error wormFailure(const std::string& why) {
    return vesk::fail(fmt::sprintf("Resetting the WORM storage has been failed. %s\n", why));
}

}  // namespace

vesk::Error resetWORM() {
    const std::string& configured = common.VornServerInfo.ServerInfo.ServicePath;
    if (configured.empty() || !configured.starts_with("/") || vesk::CleanPath(configured) == "/") {
        return wormFailure(fmt::sprintf("The storage path '%s' can't be reset", configured));
    }
    const std::string root = vesk::CleanPath(configured);
    auto names = vesk::files::ReadNames(root);
    if (names.err) return wormFailure(names.err.text());
    for (const std::string& name : names.value) {
        if (name.starts_with(".")) continue;
        const std::string path = vesk::JoinPath(root, name);
        struct stat st {};
        // lstat keeps a link to a folder out of this branch, so the link is unlinked and its
        // target is left alone.
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            if (vesk::Error err = vesk::files::RemoveDirectory(path)) return wormFailure(err.text());
        } else if (::unlink(path.c_str()) != 0) {
            return wormFailure(fmt::sprintf("Can't remove the path '%s'. %s", path, vesk::io::ErrnoText(errno)));
        }
    }
    return {};
}

}  // namespace vorn
