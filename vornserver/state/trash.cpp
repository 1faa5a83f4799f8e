#include "vornserver/state/trash.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/printf.h>

#include "vesk/base/io.h"
#include "vesk/files/files.h"
#include "vesk/util/path.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/core/loggers.h"
#include "vornserver/state/clientSession.h"
#include "vornserver/state/globalSync.h"
#include "vornserver/state/sessionRegistry.h"

namespace vorn {

namespace {

// max(column) of a table, 0 when the table is empty.
int64_t largest(const char* query) {
    auto [rec, err] = common.db.QueryCol(query);
    checkErr(err);
    return rec.Int64At(0);
}

// The table of a session's trash moves: trash_info, or vault_trash in the
// vault modes.
struct trashTable {
    const char* lookup;  // the trash path of a UID
    const char* remove;  // the row of a UID
};
constexpr trashTable trashInfoTable{"select ti_trashpath from trash_info where ti_fullpath = ?",
                                    "delete from trash_info where ti_fullpath = ?"};
constexpr trashTable vaultTrashTable{"select trash_path from vault_trash where id = ?",
                                     "delete from vault_trash where id = ?"};

constexpr const char* warnOutside =
    "The trash entry %d leads outside of the storage '%s' through '%s'. It is left where it is";

// The clean form of the item `fullPath` when its folder lies in the storage
// `root` and no link of that folder leads out; the item itself may be a link,
// which is moved as a link and never followed.
vesk::Result<std::string> confineItem(const std::string& root, const std::string& fullPath) {
    const std::string clean = vesk::CleanPath(fullPath);
    const size_t slash = clean.rfind('/');
    if (slash == std::string::npos || clean == "/") return {"", vesk::fail("not an item of the storage")};
    if (vesk::Error err = vesk::ConfineFullPath(root, clean.substr(0, std::max<size_t>(slash, 1))).err) {
        return {"", err};
    }
    return {clean, {}};
}

// Moves one earlier trash move of the session into the folder's copy
// `newPath`: true when it has moved and its row is gone.
bool foldOne(const trashTable& table, const std::string& servicePath, int64_t uid, const std::string& newPath) {
    std::string trashPath;
    if (common.db.QueryRow(table.lookup, uid).Scan(trashPath) || trashPath.empty()) return false;

    auto [item, itemErr] = confineItem(servicePath, trashPath);
    if (itemErr) {
        warnlog.Printf(warnOutside, uid, servicePath, trashPath);
        return false;
    }
    const std::string wanted = CombinePath(newPath, vesk::NewPath(item).FileName());
    auto [place, placeErr] = confineItem(servicePath, wanted);
    if (placeErr) {
        warnlog.Printf(warnOutside, uid, servicePath, wanted);
        return false;
    }
    auto [free, err] = vesk::files::FileName4Conflict(place);
    if (err || !hqMoveFile(item, free)) return false;
    checkErr(common.db.Exec(table.remove, uid).err);
    return true;
}

int64_t recordTrashMove(std::map<int64_t, trashFile>& trashFiles, const trashTable& table,
                        const std::string& servicePath, const std::string& basePath, const std::string& newPath,
                        bool isDirectory) {
    if (isDirectory) {
        const std::string prefix = basePath.ends_with('/') ? basePath : basePath + "/";
        // Each folded entry goes at once, so a raise later in the walk leaves
        // no entry whose row is already gone.
        for (auto it = trashFiles.begin(); it != trashFiles.end();) {
            if (it->second.path.starts_with(prefix) && foldOne(table, servicePath, it->first, newPath)) {
                it = trashFiles.erase(it);
            } else {
                ++it;
            }
        }
    }
    const int64_t uid = makeNewTrashUID();
    trashFiles[uid] = trashFile{uid, basePath, newPath};
    return uid;
}

int64_t removeTrashFilesOf(const trashTable& table, const std::string& sessionID, const std::string& servicePath,
                           const std::string& basePath, const std::string& newPath, bool isDirectory) {
    globalGuard held;
    clientSession* session = findClientSession(held, sessionID);
    if (session == nullptr) return 0;
    return recordTrashMove(session->trashFiles, table, servicePath, basePath, newPath, isDirectory);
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
    if (!S_ISDIR(st.st_mode)) return vesk::files::RenameNoReplace(source, destination) == 0;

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

bool hqIsExistsTrashFolder(const std::string& sessionID, const std::string& basePath) {
    globalGuard held;
    const clientSession* session = findClientSession(held, sessionID);
    if (session == nullptr) return false;
    return std::any_of(session->trashFiles.begin(), session->trashFiles.end(),
                       [&](const auto& entry) { return entry.second.path == basePath; });
}

int64_t clientSession::removeTrashFiles(const std::string& servicePath, const std::string& basePath,
                                        const std::string& newPath, const std::string&, bool isDirectory) {
    return recordTrashMove(trashFiles, trashInfoTable, servicePath, basePath, newPath, isDirectory);
}

int64_t clientSession::vaultRemoveTrashFiles(const std::string& servicePath, const std::string& basePath,
                                             const std::string& newPath, const std::string&, bool isDirectory) {
    return recordTrashMove(trashFiles, vaultTrashTable, servicePath, basePath, newPath, isDirectory);
}

int64_t hqRemoveTrashFiles(const std::string& sessionID, const std::string& servicePath, const std::string& basePath,
                           const std::string& newPath, const std::string&, bool isDirectory) {
    return removeTrashFilesOf(trashInfoTable, sessionID, servicePath, basePath, newPath, isDirectory);
}

int64_t hqVaultRemoveTrashFiles(const std::string& sessionID, const std::string& servicePath,
                                const std::string& basePath, const std::string& newPath, const std::string&,
                                bool isDirectory) {
    return removeTrashFilesOf(vaultTrashTable, sessionID, servicePath, basePath, newPath, isDirectory);
}

}  // namespace vorn
