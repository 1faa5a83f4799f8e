#include "vornserver/transfer/trWriteDirectUploadFile.h"

#include <fcntl.h>

#include <cerrno>

#include "vesk/base/fd.h"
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
    if (s.lastCreatedDirectUploadTempFile.empty()) {
        return failErr(s, "Can't write data on the file because the file didn't created");
    }
    // Opened again for every chunk: nothing stays open between requests.
    vesk::UniqueFd fd(::open(s.lastCreatedDirectUploadTempFile.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        const std::string error = vesk::io::ErrnoText(errno);
        const std::string target = s.lastCreatedDirectUploadFile;
        dropDirectUpload(s);
        return failWarn(s, "Can't open the direct upload file '%s'. error: %s", target, error);
    }
    // A position the file cannot take fails as a seek to it would.
    if (pos.v < 0) {
        return failErr(s, "Can't move a file point to given position. error: %s", vesk::io::ErrnoText(EINVAL));
    }
    if (vesk::Error err = vesk::io::PwriteAll(fd.get(), buffer.v, pos.v)) {
        return failErr(s, "Can't write enought as required. error: %s", err.text());
    }
    bytesWrote.v = static_cast<int32_t>(buffer.v.size());
    return succeed();
}

}  // namespace vorn
