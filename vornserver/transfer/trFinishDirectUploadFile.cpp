#include "vornserver/transfer/trFinishDirectUploadFile.h"

#include <fcntl.h>
#include <fmt/printf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include "vesk/base/io.h"
#include "vornserver/background/fileSearch.h"
#include "vornserver/core/common.h"
#include "vornserver/crypto/encryptionSwitching.h"
#include "vornserver/hq/sharedState.h"
#include "vornserver/protocol/session.h"
#include "vornserver/storage/storagePath.h"
#include "vornserver/transfer/directTransfer.h"

namespace vorn {
namespace {

constexpr const char* finishFailedText = "Can't finish a direct uploading file '%s'. error: %s";

}  // namespace

void trFinishDirectUploadFile::setVars() {
    sessionbase::setVars();
    req = {&path, &neededRemove};
}

bool trFinishDirectUploadFile::process(session& s) {
    auto resolved = serverPathOf(path.v, false);
    if (resolved.err) return refuse(invalidRequestText);
    if (!s.directUpload) return failErr(s, "Can't finish a direct uploading file because the file didn't created");
    const std::string target = resolved.value;
    if (target != s.lastCreatedDirectUploadFile) {
        return failErr(s, "Request path to finish a direct uploading file is not a previous operationed");
    }
    if (neededRemove.get()) {
        dropDirectUpload(s);
        return succeed();
    }
    // A chunk that failed left a hole: the stored file stays as it was.
    if (s.directUploadFailed) {
        dropDirectUpload(s);
        return failErr(s, finishFailedText, path.v, "a chunk of the upload was not written, so the file stays as it was");
    }
    struct stat written {};
    if (::fstat(s.directUpload->fd(), &written) != 0) {
        const std::string error = vesk::io::ErrnoText(errno);
        dropDirectUpload(s);
        return failErr(s, finishFailedText, path.v, error);
    }
    // Short of what DUF1 declared: the missing chunks may still come, so the
    // upload stays for them, or to be dropped.
    if (written.st_size < s.directUploadSize) {
        return failErr(s, finishFailedText, path.v,
                       fmt::sprintf("the upload holds %d of the %d bytes declared, so the file stays as it was",
                                    int64_t(written.st_size), s.directUploadSize));
    }
    // The stored file may have been locked or opened for writing by another
    // user since the upload began; the upload stays, so the client may finish
    // it later or drop it.
    if (auto refusal = replaceRefusal(s, target)) return failWarn(s, "%s", *refusal);

    std::unique_ptr<vesk::files::TemporaryEntry> upload = std::move(s.directUpload);
    dropDirectUpload(s);
    if (vesk::Error err = storedForm(*upload, upload)) return failErr(s, finishFailedText, path.v, err.text());
    struct stat replaced {};
    if (::fstatat(upload->folder(), upload->name().c_str(), &replaced, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(replaced.st_mode)) {
        // The new content keeps the stored file's permissions and owner; an
        // owner the process may not give leaves the process's own.
        (void)::fchmod(upload->fd(), replaced.st_mode & 07777);
        (void)::fchown(upload->fd(), replaced.st_uid, replaced.st_gid);
    }
    // A conversion of the stored file running now would put its copy over
    // the upload.
    waitForEncryptSwitchingFile(target);
    // Judged again under the hold an open for writing takes, so nobody's
    // acknowledged write is lost under the new content.
    int committed = 0;
    std::optional<std::string> refusal;
    const bool held = underWriteHold(s.userID, target, [&] {
        refusal = replaceRefusal(s, target);
        if (refusal) return false;
        committed = upload->commit(true);
        return true;
    });
    if (!held) {
        if (!refusal) {
            refusal = fmt::sprintf("The file '%s' is being written by another user, so it can't be replaced", target);
        }
        s.lastCreatedDirectUploadFile = target;
        s.directUpload = std::move(upload);
        s.directUploadSize = written.st_size;
        return failWarn(s, "%s", *refusal);
    }
    if (committed != 0) return failErr(s, finishFailedText, path.v, vesk::io::ErrnoText(committed));
    if (fileSearch* search = realtimeSearch()) search->fileIndexing(target);
    return succeed();
}

}  // namespace vorn
