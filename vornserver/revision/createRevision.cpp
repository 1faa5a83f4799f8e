#include "vornserver/revision/createRevision.h"

#include <sys/stat.h>
#include <unistd.h>

#include "vesk/crypto/digest.h"
#include "vesk/crypto/hash.h"
#include "vesk/util/path.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/core/loggers.h"
#include "vornserver/storage/fileTree.h"
#include "vornserver/storage/revisionRows.h"

namespace vorn {

std::string revisionDigest(const std::string& file) {
    if (common.VornServerInfo.ServerInfo.FileHashAlgorithm == "RMD160") return vesk::FileRMD160(file);
    return vesk::FileSHA256(file);
}

int createRevision(const std::string& userID, const std::string& physicalPath, bool silenceOnLog,
                   const std::string& comment) {
    std::lock_guard held(revisionSync);
    const int64_t fileHash = vesk::StringHash(physicalPath);

    auto [tx, err] = common.db.Begin();
    checkErr(err);
    auto end = tx.EndOnExit();

    int64_t seq = 0;
    checkErr(tx.QueryRow("select ifnull(max(seq), 0) + 1 from revision_info where file_hash = ?", fileHash).Scan(seq));

    const std::string current = revisionDigest(physicalPath);
    // Newest by time, and of two made in the same second the higher number,
    // so the answer never depends on the order the database happens to give.
    auto [newest, newestErr] = tx.QueryCol(
        "select revision_path from revision_info where file_hash = ? order by created desc, seq desc limit 1",
        fileHash);
    checkErr(newestErr);
    std::string newestDigest;
    if (const std::string newestFile = newest.StringAt(0); !newestFile.empty()) {
        if (auto path = revisionFilePath(newestFile); path.ok()) newestDigest = revisionDigest(path.value);
    }
    if (!current.empty() && current == newestDigest) return -1;

    const std::string& folder = common.VornServerInfo.ServerInfo.RevisionPath;
    const std::string revisionFile = vesk::JoinPath(folder, vesk::MakeUniqueName("kelmrev_"));
    // No folder configured: the copy has nowhere to go (and must not land
    // beside the process's working folder). Only a regular file has
    // revisions: a folder's copy would be a whole tree that nothing removes or
    // counts against the revision space.
    struct stat st {};
    const bool regular = ::stat(physicalPath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (folder.empty() || !regular || !copyFile(physicalPath, revisionFile, nullptr)) {
        if (!folder.empty() && regular) ::unlink(revisionFile.c_str());
        if (!silenceOnLog) {
            errlog.Printf("Failed to copy file into the revision path. From '%s' to '%s'", physicalPath, revisionFile);
        }
        return 0;
    }

    auto inserted = tx.Exec(
        "insert into revision_info(file_hash, file, seq, revision_path, created, user_id, comment) "
        "values(?, ?, ?, ?, now(), ?, ?)",
        fileHash, physicalPath, seq, revisionFile, userID, comment);
    if (inserted.err) {
        if (!silenceOnLog) {
            errlog.Printf("Can't insert the record into the table 'revision_info'. error: %s", inserted.err.text());
        }
        tx.Rollback();
        ::unlink(revisionFile.c_str());
        return 0;
    }

    infolog.Printf("The file '%s' created its own new revision by the user '%s'", physicalPath, userID);
    if (vesk::Error committed = tx.Commit()) {
        ::unlink(revisionFile.c_str());
        checkErr(committed);
    }
    return static_cast<int>(seq);
}

}  // namespace vorn
