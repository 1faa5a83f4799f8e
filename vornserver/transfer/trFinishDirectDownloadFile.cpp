/*
 * Releases the download the session has open, once the client names the same file; a bad path, an
 * empty slot or another file's path leaves the slot as it is.
 */
#include "vornserver/transfer/trFinishDirectDownloadFile.h"

#include "vornserver/protocol/session.h"
#include "vornserver/storage/storagePath.h"
#include "vornserver/transfer/directTransfer.h"

namespace vorn {

void trFinishDirectDownloadFile::setVars() {
    sessionbase::setVars();
    req = {&path};
}

bool trFinishDirectDownloadFile::process(session& s) {
    auto resolved = serverPathOf(path.v, false);
    if (resolved.err) return refuse(invalidRequestText);
    if (s.lastOpenedDirectDownloadFile.empty()) {
        return failErr(s, "Can't finish a direct downloading file because the file didn't created");
    }
    // Both sides are server paths: the client's path was resolved above, so the raw request text
    // is not compared.
    if (resolved.value != s.lastOpenedDirectDownloadFile) {
        return failErr(s, "Request path to finish a direct downloading file is not a previous operationed");
    }
    dropDirectDownload(s);
    return succeed();
}

}  // namespace vorn
