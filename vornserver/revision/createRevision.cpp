#include "vornserver/revision/createRevision.h"

#include <fcntl.h>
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

std::string revisionDigest(int fd) {
    if (common.VornServerInfo.ServerInfo.FileHashAlgorithm == "RMD160") return vesk::FileRMD160(fd);
    return vesk::FileSHA256(fd);
}

namespace {

// A revision of the file open on `in` (invalid when it could not be opened).
int revisionOf(const std::string& userID, int in, const std::string& physicalPath, bool silenceOnLog,
               const std::string& comment) {
    std::lock_guard held(revisionSync);
    const int64_t fileHash = vesk::StringHash(physicalPath);

    auto [tx, err] = common.db.Begin();
    checkErr(err);
    auto end = tx.EndOnExit();

    int64_t seq = 0;
    checkErr(tx.QueryRow("select ifnull(max(seq), 0) + 1 from revision_info where file_hash = ?", fileHash).Scan(seq));

    const std::string current = in < 0 ? "" : revisionDigest(in);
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
    const std::string name = vesk::MakeUniqueName("kelmrev_");
    const std::string revisionFile = vesk::JoinPath(folder, name);
    // No folder configured: the copy has nowhere to go (and must not land
    // beside the process's working folder). Only a regular file has
    // revisions: a folder's copy would be a whole tree that nothing removes or
    // counts against the revision space.
    struct stat st {};
    const bool regular = in >= 0 && ::fstat(in, &st) == 0 && S_ISREG(st.st_mode);
    const vesk::UniqueFd store(folder.empty() || !regular ? -1
                                                          : ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!store || !copyOpenFile(in, store.get(), name, revisionFile, false)) {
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

}  // namespace

int createRevision(const std::string& userID, const std::string& physicalPath, bool silenceOnLog,
                   const std::string& comment) {
    const vesk::UniqueFd in(::open(physicalPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    return revisionOf(userID, in.get(), physicalPath, silenceOnLog, comment);
}

int createRevision(const std::string& userID, const vesk::HeldPath& held, const std::string& physicalPath,
                   bool silenceOnLog, const std::string& comment) {
    const vesk::UniqueFd in(held.folder ? held.OpenEntry(O_RDONLY | O_NONBLOCK | O_NOCTTY) : vesk::UniqueFd());
    return revisionOf(userID, in.get(), physicalPath, silenceOnLog, comment);
}

}  // namespace vorn
