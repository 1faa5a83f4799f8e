#include "vornserver/collect/trFinishWritePrivateFile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>

#include "vesk/base/io.h"
#include "vesk/files/files.h"
#include "vesk/util/path.h"
#include "vornserver/background/fileSearch.h"
#include "vornserver/collect/trCreatePrivateFile.h"
#include "vornserver/core/common.h"
#include "vornserver/protocol/session.h"
#include "vornserver/revision/createRevision.h"
#include "vornserver/storage/pathAccess.h"
#include "vornserver/transfer/directTransfer.h"

namespace vorn {

void trFinishWritePrivateFile::setVars() {
    sessionbase::setVars();
    req.push_back(&path);
}

bool trFinishWritePrivateFile::process(session& s) {
    if (!s.privateUpload) return failErr(s, "Can't finish write private file because the file didn't created");
    if (path.v.empty()) return failErr(s, "Can't create a private file because the path is empty");
    const std::string target = collectedPath(s, path.v);
    if (target.empty()) return failErr(s, "Can't recognized given local path");
    // The upload was judged and opened for the target of KSP1 alone.
    if (target != s.lastCreatedPrivateFile) {
        return failErr(s, "Request path to finish a private file is not a previous operationed");
    }
    std::unique_ptr<vesk::files::TemporaryEntry> upload = std::move(s.privateUpload);
    s.lastCreatedPrivateFile.clear();
    // As ever, content that can't be sealed is stored as it came.
    (void)storedForm(*upload, upload);

    // The folder held since KSP1 is judged again where it lies now; the
    // target's previous content is kept as a revision, then the upload
    // replaces it in one step, so the target is never missing.
    vesk::HeldPath held{vesk::UniqueFd(::fcntl(upload->folder(), F_DUPFD_CLOEXEC, 0)), upload->name(), target};
    std::string refusal;
    const std::string& root = common.VornServerInfo.ServerInfo.ServicePath;
    if (auto real = vesk::OpenedPath(root, held.folder.get()); !root.empty() && real.ok()) {
        held.real = vesk::JoinPath(real.value, held.name);
        refusal = privateWriteRefusal(s, target, held.real);
    } else if (!root.empty() && vesk::PathWithin(vesk::CleanPath(root), target)) {
        refusal = refusalText(pathRefusal::inaccessible, target);  // it has left the storage
    }
    if (!refusal.empty()) return failWarn(s, "%s", refusal);
    struct stat st {};
    if (held.StatEntry(st) == 0 && S_ISREG(st.st_mode)) createRevision(s.userID, held, target, true, "");
    if (const int err = upload->commit(true)) {
        return failErr(s, "Can't update the target file '%s' from collecting the file [rename failed]. error: %s",
                       target, vesk::io::ErrnoText(err));
    }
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
