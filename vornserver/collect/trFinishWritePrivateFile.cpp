#include "vornserver/collect/trFinishWritePrivateFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "vesk/base/io.h"
#include "vesk/files/files.h"
#include "vornserver/background/fileSearch.h"
#include "vornserver/collect/trCreatePrivateFile.h"
#include "vornserver/core/common.h"
#include "vornserver/crypto/encryptionSwitching.h"
#include "vornserver/protocol/session.h"
#include "vornserver/revision/createRevision.h"

namespace vorn {

void trFinishWritePrivateFile::setVars() {
    sessionbase::setVars();
    req.push_back(&path);
}

bool trFinishWritePrivateFile::process(session& s) {
    if (s.lastCreatedPrivateFile.empty())
        return failErr(s, "Can't finish write private file because the file didn't created");
    if (path.v.empty()) return failErr(s, "Can't create a private file because the path is empty");
    const std::string upload = s.lastCreatedPrivateFile;
    const fileEncryptionState state = fileEncryptionCheck(upload);
    if (state.kelmAppliance && state.encryptPolicy && !state.fileEncrypted) encryptFileInPlace(upload);
    const std::string target = collectedPath(s, path.v);
    if (target.empty()) return failErr(s, "Can't recognized given local path");

    // The target's previous content is kept as a revision; then the upload
    // replaces it in one step, so the target is never missing.
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) createRevision(s.userID, target, true, "");
    if (std::rename(upload.c_str(), target.c_str()) != 0) {
        const std::string reason = vesk::io::ErrnoText(errno);
        ::unlink(upload.c_str());
        vesk::files::ForgetTemporarySibling(upload);
        s.lastCreatedPrivateFile.clear();
        return failErr(s, "Can't update the target file '%s' from collecting the file [rename failed]. error: %s",
                       target, reason);
    }
    vesk::files::ForgetTemporarySibling(upload);
    s.lastCreatedPrivateFile.clear();
    if (fileSearch* search = realtimeSearch()) search->fileIndexing(target);
    if (common.stat) common.stat->AddValue(statNames::CollectAFile, 1);
    auto err = common.db
                   .Exec("insert into collect_history(user_id, file, collected_at) values(?, ?, now())", s.userID,
                         target)
                   .err;
    if (err)
        return failErr(s, "Can't insert a record into collect_history for the collected file '%s'. %s", target,
                       err.text());
    return succeed();
}

}  // namespace vorn
