#include "vornserver/storage/revisionRows.h"

#include <unistd.h>

#include <cerrno>
#include <set>
#include <utility>
#include <vector>

#include "vesk/crypto/hash.h"
#include "vesk/util/path.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/core/loggers.h"

namespace vorn {

std::mutex revisionSync;

namespace {

using vesk::xsql::DB;

// Rows of every file below a folder: the folder's path and a "/" as a byte
// prefix of `file`, so that "a/" never matches "ab/..." nor "A/...".
constexpr const char* belowFolderSQL = "left(cast(file as binary), ?) = cast(? as binary)";

// Gives the rows of `oldHash` the new path and hash. Revisions the target
// already has stay as they are and the moved ones follow them, so that the
// primary key never clashes when a move replaces a file that has revisions.
void moveRows(const DB& db, int64_t oldHash, int64_t newHash, const std::string& newPath) {
    int64_t after = 0;
    checkErr(db.QueryRow("select ifnull(max(seq), 0) from revision_info where file_hash = ?", newHash).Scan(after));
    checkErr(db.Exec("update revision_info set file_hash = ?, file = ?, seq = seq + ? where file_hash = ?", newHash,
                     newPath, after, oldHash)
                 .err);
}

}  // namespace

bool revisionsKept() {
    const auto& server = common.VornServerInfo.ServerInfo;
    return !server.KelmApplianceMode && !server.WardlynApplianceMode;
}

vesk::Result<std::string> revisionFilePath(const std::string& revisionFile) {
    const std::string& folder = common.VornServerInfo.ServerInfo.RevisionPath;
    auto confined = vesk::ConfineFullPath(folder, revisionFile);
    if (!confined.ok() || confined.value == vesk::CleanPath(folder)) {
        warnlog.Printf("The revision file '%s' lies outside the revision folder '%s' and is left alone", revisionFile,
                       folder);
        return {"", vesk::fail("The revision file lies outside the revision folder")};
    }
    return confined;
}

bool removeRevisionFile(const std::string& revisionFile, bool missingIsGone) {
    auto path = revisionFilePath(revisionFile);
    if (!path.ok()) return false;
    return ::unlink(path.value.c_str()) == 0 || (missingIsGone && errno == ENOENT);
}

namespace revision {

void Remove(const DB& db, const std::string& path, bool isDirectory) {
    if (!revisionsKept()) return;
    std::lock_guard held(revisionSync);
    auto [tx, err] = db.Begin();
    checkErr(err);
    auto end = tx.EndOnExit();

    const std::string prefix = path + "/";
    const int64_t hash = vesk::StringHash(path);
    auto rows = isDirectory ? tx.Query(std::string("select revision_path from revision_info where ") + belowFolderSQL,
                                       prefix.size(), prefix)
                            : tx.Query("select revision_path from revision_info where file_hash = ?", hash);
    if (dispErrStack(rows.err)) return;
    while (rows.value.Next()) removeRevisionFile(rows.value.StringAt(0));

    auto removed = isDirectory ? tx.Exec(std::string("delete from revision_info where ") + belowFolderSQL,
                                         prefix.size(), prefix)
                               : tx.Exec("delete from revision_info where file_hash = ?", hash);
    if (dispErrStack(removed.err)) return;
    dispErrStack(tx.Commit());
}

void Move(const DB& db, const std::string& sourcePath, const std::string& destPath, bool isDirectory) {
    if (!revisionsKept()) return;
    std::lock_guard held(revisionSync);
    if (!isDirectory) {
        const int64_t hash = vesk::StringHash(sourcePath);
        auto [rows, err] =
            db.Query("select file_hash from revision_info where file_hash = ? and file = binary ? limit 1", hash,
                     sourcePath);
        checkErr(err);
        if (!rows.Next()) return;
        const int64_t newHash = vesk::StringHash(destPath);
        if (newHash == hash) {
            checkErr(db.Exec("update revision_info set file = ? where file_hash = ?", destPath, hash).err);
            return;
        }
        moveRows(db, hash, newHash, destPath);
        return;
    }

    // Every row is read before any changes: the updates below would otherwise
    // move rows into or out of the result while it is being read.
    const std::string prefix = sourcePath + "/";
    auto [rows, err] = db.Query(
        std::string("select file_hash, file from revision_info where ") + belowFolderSQL, prefix.size(), prefix);
    checkErr(err);
    std::vector<std::pair<int64_t, std::string>> files;
    std::set<int64_t> seen;
    while (rows.Next()) {
        const int64_t hash = rows.Int64At(0);
        if (seen.insert(hash).second) files.emplace_back(hash, rows.StringAt(1));
    }
    for (const auto& [hash, file] : files) {
        const std::string newPath = destPath + file.substr(sourcePath.size());
        const int64_t newHash = vesk::StringHash(newPath);
        if (newHash != hash) moveRows(db, hash, newHash, newPath);
    }
}

}  // namespace revision
}  // namespace vorn
