#include "vornserver/storage/pathAccess.h"

#include <sys/stat.h>

#include <fmt/printf.h>

#include <optional>
#include <vector>

#include "vesk/base/fd.h"
#include "vesk/files/files.h"
#include "vesk/util/path.h"
#include "vesk/util/strutils.h"
#include "vornserver/core/common.h"
#include "vornserver/hq/sharedState.h"
#include "vornserver/state/folderWalk.h"
#include "vornserver/storage/freeze.h"
#include "vornserver/storage/secretFolder.h"

namespace vorn {

namespace {

// The path as named and, when its links lead elsewhere in the storage, that
// form too: holds and locks are kept by the path they were taken on.
std::vector<std::string> namedAndResolved(const std::string& path, const std::string* known) {
    std::vector<std::string> forms{path};
    if (known) {
        if (!known->empty() && *known != vesk::CleanPath(path)) forms.push_back(*known);
        return forms;
    }
    const std::string& root = common.VornServerInfo.ServerInfo.ServicePath;
    if (root.empty()) return forms;
    auto resolved = vesk::ResolveFullPath(root, path, true);
    if (!resolved.err && resolved.value != vesk::CleanPath(path)) forms.push_back(std::move(resolved.value));
    return forms;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool isTree(pathUse use) { return use == pathUse::readTree || use == pathUse::writeTree; }

// `known`: the path's resolved form when the caller has it (a removal's entry
// form), else null.
pathRefusal judge(const pathUser& who, const std::string& path, pathUse use, const std::string* known) {
    if (!(known ? isAccessiblePathEx(who.orgID, who.userID, path, *known)
                : isAccessiblePathEx(who.orgID, who.userID, path))) {
        return pathRefusal::inaccessible;
    }
    // A removal given its entry's form judges that form, never the name
    // resolved again: a folder on it may lead elsewhere by now.
    const std::string* removed = use == pathUse::remove ? known : nullptr;
    if (isTree(use) || use == pathUse::remove) {
        if (removed ? holdsSecretFolderEx(who.orgID, who.userID, path, *removed)
                    : holdsSecretFolderEx(who.orgID, who.userID, path)) {
            return pathRefusal::inaccessible;
        }
    }
    // A tree named through a link to a folder is walked in that folder;
    // a removal takes the link alone.
    if (isTree(use)) {
        const std::vector<std::string> forms = namedAndResolved(path, known);
        if (forms.size() > 1 && holdsSecretFolderEx(who.orgID, who.userID, forms[1])) return pathRefusal::inaccessible;
    }
    // A delete refuses everything in a secret folder, the users let in too.
    if (use == pathUse::remove &&
        (removed ? isSecretFolderEx(who.orgID, path, *removed) : isSecretFolderEx(who.orgID, path))) {
        return pathRefusal::secret;
    }
    if (use == pathUse::read || use == pathUse::readTree) return pathRefusal::none;

    const auto& conf = common.VornServerInfo;
    if (conf.ServerInfo.KelmWendalMode) {
        if (conf.KelmWendal.NativeWORM) {
            // What the store holds stays as written; a new name may be made.
            if (use == pathUse::remove || exists(path)) return pathRefusal::worm;
        } else {
            Freeze freeze(common.db);
            // Judged where the caller found the path, as the secret folders are.
            if (known ? freeze.IsFrozenFile(path, *known) : freeze.IsFrozenFile(path)) return pathRefusal::frozen;
            if (use != pathUse::write &&
                (known ? freeze.HoldsFrozenFolder(path, *known) : freeze.HoldsFrozenFolder(path))) {
                return pathRefusal::frozen;
            }
        }
    }
    for (const std::string& form : namedAndResolved(path, known)) {
        if (!canWriteHoldFile(who.userID, form)) return pathRefusal::held;
        // Co-authoring files are written by several users at once.
        if (isLockedPath(form, who.userID) && !isCoauthorFile(form)) return pathRefusal::locked;
    }
    return pathRefusal::none;
}

// forEachAccessibleFile of the folder open on `fd`, named `folder`, lying at
// `real` ("" when that can't be told).
void walkAccessible(const pathUser& who, int fd, const std::string& folder, const std::string& real,
                    const heldFile& fn) {
    auto [entries, err] = readFolderEntriesAt(fd);
    if (err) return;
    const std::string& root = common.VornServerInfo.ServerInfo.ServicePath;
    for (const folderEntry& e : entries) {
        const std::string child = vesk::JoinPath(folder, e.name);
        if (e.isFolder) {
            const vesk::UniqueFd sub = vesk::files::OpenFolderAt(fd, e.name);
            if (!sub) continue;
            // Judged where the folder opened lies, whatever its name leads to now.
            auto where = vesk::OpenedPath(root, sub.get());
            const std::string subReal = where.ok() ? where.value : std::string();
            if (isAccessiblePathEx(who.orgID, who.userID, child, subReal)) {
                walkAccessible(who, sub.get(), child, subReal, fn);
            }
            continue;
        }
        // A link is judged where it leads, as it always was.
        std::string at = real.empty() ? std::string() : vesk::JoinPath(real, e.name);
        if (e.isLink && !at.empty()) {
            auto resolved = vesk::ResolveFullPath(root, at, true);
            at = resolved.ok() ? resolved.value : std::string();
        }
        if (isAccessiblePathEx(who.orgID, who.userID, child, at) && walkAsFileAt(e, fd)) fn(fd, e.name, child);
    }
}

}  // namespace

pathRefusal judgePath(const pathUser& who, const std::string& path, pathUse use) {
    return judge(who, path, use, nullptr);
}

pathRefusal judgePath(const pathUser& who, const std::string& path, pathUse use, const std::string& resolved) {
    return judge(who, path, use, &resolved);
}

std::string refusalText(pathRefusal why, const std::string& named) {
    const std::string path = vesk::strutils::LogCut(named);
    switch (why) {
        case pathRefusal::none: return "";
        case pathRefusal::inaccessible:
        case pathRefusal::secret: return "The path can't be accessed by the user";
        case pathRefusal::worm: return "Can't reopen the file as a read-write mode in Native WORM mode";
        case pathRefusal::frozen:
            return fmt::sprintf(
                "Requested write a file '%s' has been failed because of the folder where the place consists the file "
                "has been frozen",
                path);
        case pathRefusal::held:
            return fmt::sprintf("Can't open file the '%s' because the file held by the other process", path);
        case pathRefusal::locked: return fmt::sprintf("Can't copy the file to '%s' but it's locked", path);
    }
    return "";
}

void forEachAccessibleFile(const pathUser& who, const std::string& folder,
                           const std::function<void(const std::string& file)>& fn) {
    const std::string& root = common.VornServerInfo.ServerInfo.ServicePath;
    auto confined = vesk::ConfineAndResolveFull(root, folder, true);
    if (confined.err) return;
    auto held = vesk::HoldJudged(root, confined.value, confined.value.resolved);
    if (!held.ok()) return;
    forEachAccessibleFile(who, held.value, folder, [&](int, const std::string&, const std::string& file) { fn(file); });
}

void forEachAccessibleFile(const pathUser& who, const vesk::HeldPath& held, const std::string& folder,
                           const heldFile& fn) {
    if (!held.folder) return;
    const vesk::UniqueFd opened = vesk::files::OpenFolderAt(held.folder.get(), held.name);
    if (opened) walkAccessible(who, opened.get(), folder, held.real, fn);
}

}  // namespace vorn
