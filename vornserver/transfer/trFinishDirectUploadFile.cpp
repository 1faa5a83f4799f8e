#include "vornserver/transfer/trFinishDirectUploadFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "vesk/base/io.h"
#include "vornserver/background/fileSearch.h"
#include "vornserver/crypto/encryptionSwitching.h"
#include "vornserver/hq/sharedState.h"
#include "vornserver/protocol/session.h"
#include "vornserver/storage/storagePath.h"
#include "vornserver/transfer/directTransfer.h"

namespace vorn {

void trFinishDirectUploadFile::setVars() {
    sessionbase::setVars();
    req = {&path, &neededRemove};
}

bool trFinishDirectUploadFile::process(session& s) {
    auto resolved = serverPathOf(path.v, false);
    if (resolved.err) return refuse(invalidRequestText);
    if (s.lastCreatedDirectUploadTempFile.empty()) {
        return failErr(s, "Can't finish a direct uploading file because the file didn't created");
    }
    const std::string target = resolved.value;
    if (target != s.lastCreatedDirectUploadFile) {
        return failErr(s, "Request path to finish a direct uploading file is not a previous operationed");
    }
    if (neededRemove.get()) {
        dropDirectUpload(s);
        return succeed();
    }
    // The stored file may have been locked or opened for writing by another
    // user since the upload began; the upload stays, so the client may finish
    // it later or drop it.
    if (auto refusal = replaceRefusal(s, target)) return failWarn(s, "%s", *refusal);

    const std::string temp = s.lastCreatedDirectUploadTempFile;
    const fileEncryptionState state = fileEncryptionCheck(temp);
    if (state.kelmAppliance && state.encryptPolicy && !state.fileEncrypted) (void)encryptFileInPlace(temp);
    struct stat replaced {};
    if (::stat(target.c_str(), &replaced) == 0 && S_ISREG(replaced.st_mode)) {
        // The new content keeps the stored file's permissions and owner; an
        // owner the process may not give leaves the process's own.
        (void)::chmod(temp.c_str(), replaced.st_mode & 07777);
        (void)::chown(temp.c_str(), replaced.st_uid, replaced.st_gid);
    }
    // A conversion of the stored file running now would put its copy over
    // the upload.
    waitForEncryptSwitchingFile(target);
    if (std::rename(temp.c_str(), target.c_str()) != 0) {
        const std::string error = vesk::io::ErrnoText(errno);
        dropDirectUpload(s);
        return failErr(s, "Can't finish a direct uploading file '%s'. error: %s", path.v, error);
    }
    s.lastCreatedDirectUploadTempFile.clear();
    s.lastCreatedDirectUploadFile.clear();
    if (fileSearch* search = realtimeSearch()) search->fileIndexing(target);
    return succeed();
}

}  // namespace vorn
