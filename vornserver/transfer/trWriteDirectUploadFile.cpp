/*
 * Writes one chunk into the temporary file of the session's upload at the position the client
 * gives, and marks the upload as failed when that can't be done; the finish step reads the mark
 * before it replaces the target.
 */
#include "vornserver/transfer/trWriteDirectUploadFile.h"

#include <cerrno>

#include "vesk/base/io.h"
#include "vornserver/protocol/session.h"
#include "vornserver/transfer/directTransfer.h"

namespace vorn {

void trWriteDirectUploadFile::setVars() {
    sessionbase::setVars();
    req = {&pos, &buffer};
    res.push_back(&bytesWrote);
}

bool trWriteDirectUploadFile::process(session& s) {
    bytesWrote.v = 0;
    if (!s.directUpload) return failErr(s, "Can't write data on the file because the file didn't created");
    // A chunk that is not written leaves a hole the upload can't be
    // finished with: only dropped.
    if (pos.v < 0) {
        // A later chunk that succeeds does not clear this mark, so one bad chunk is enough to
        // spoil the upload.
        s.directUploadFailed = true;
        return failErr(s, "Can't move a file point to given position. error: %s", vesk::io::ErrnoText(EINVAL));
    }
    if (vesk::Error err = vesk::io::PwriteAll(s.directUpload->fd(), buffer.v, pos.v)) {
        s.directUploadFailed = true;
        return failErr(s, "Can't write enought as required. error: %s", err.text());
    }
    bytesWrote.v = static_cast<int32_t>(buffer.v.size());
    return succeed();
}

}  // namespace vorn
