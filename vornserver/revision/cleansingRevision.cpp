/*
 * Deletes one revision of a file or all of them, keeping the revision files and their rows in step
 * under revisionSync. In both branches the files go first and the rows after them, so a file that
 * cannot be removed still has a row naming it.
 */
#include "vornserver/revision/cleansingRevision.h"

#include <vector>

#include "vesk/crypto/hash.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/core/loggers.h"
#include "vornserver/storage/revisionRows.h"

namespace vorn {

bool cleansingRevision(const std::string& path, int seq, const std::string& userID) {
    std::lock_guard held(revisionSync);
    const int64_t hash = vesk::StringHash(path);
    const auto& db = common.db;

    if (seq != 0) {
        // A failed read counts as a missing row.
        auto [row, err] = db.QueryCol("select revision_path from revision_info where file_hash = ? and seq = ?", hash,
                                      seq);
        if (!err && row.IsValidAt(0) && !removeRevisionFile(row.StringAt(0), true)) return false;
        // Runs even when no row was found; for an unused number this deletes nothing.
        checkErr(db.Exec("delete from revision_info where file_hash = ? and seq = ?", hash, seq).err);
        // Upwards, so that no row ever takes a number still held by another.
        checkErr(db.Exec("update revision_info set seq = seq - 1 where file_hash = ? and seq > ? order by seq", hash,
                         seq)
                     .err);
        infolog.Printf("User[%s] The file '%s' remove its %d(th) revision", userID, path, seq);
        return true;
    }

    std::vector<std::string> files;
    if (auto [rows, err] = db.Query("select revision_path from revision_info where file_hash = ?", hash); !err) {
        while (rows.Next()) files.push_back(rows.StringAt(0));
    }
    // The first failure returns before the delete below, so all rows stay and a later call can try
    // again; files already gone count as removed then.
    for (const std::string& file : files) {
        if (!removeRevisionFile(file, true)) return false;
    }
    checkErr(db.Exec("delete from revision_info where file_hash = ?", hash).err);
    return true;
}

}  // namespace vorn
