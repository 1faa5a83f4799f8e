/*
 * Loads lock_file into a map from path to row id, then looks for each path on disk and deletes, by
 * that id, the rows whose path leads to nothing. Reading ends before the first delete, and no
 * transaction is opened around the deletes.
 */
#include "vornserver/nightly/cleansingOrphanLocks.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <string>

#include "vesk/base/io.h"
#include "vornserver/core/common.h"
#include "vornserver/core/loggers.h"

namespace vorn {

void cleansingOrphanLocks() {
    infolog.Println("Start cleansing the orphan lock files...");
    std::map<std::string, int64_t> lastRowOf;
    {
        auto [rows, err] = common.db.Query("select id, file from lock_file order by id");
        if (err) {
            errlog.Printf("Error occurred while cleansing the orphan locks in batch processing. %s", err.text());
            return;
        }
        while (rows.Next()) lastRowOf[rows.StringAt(1)] = rows.Int64At(0);
    }
    infolog.Printf("%d lock files will be checked", lastRowOf.size());

    int64_t removed = 0;
    for (const auto& [path, id] : lastRowOf) {
        struct stat st {};
        // lstat does not follow a final link, so a dangling symlink counts as present and keeps
        // its row.
        if (::lstat(path.c_str(), &st) == 0) continue;
        const int error = errno;
        if (error != ENOENT && error != ENOTDIR) {
            // A file that may still be there keeps its lock across a restart.
            warnlog.Printf("Can't examine the locked file '%s', so its lock is kept. %s", path,
                           vesk::io::ErrnoText(error));
            continue;
        }
        infolog.Printf("The orphan lock file '%s' has been found. It will be removed from the database", path);
        // Deleting by id spares a row added for the same path since the query.
        if (auto err = common.db.Exec("delete from lock_file where id = ?", id).err) {
            errlog.Printf("Error occurred while delete the record of the orphan lock file '%s'. %s", path, err.text());
            return;
        }
        ++removed;
    }
    infolog.Printf("Finished cleansing %d orphan lock files", removed);
}

}  // namespace vorn
