#include "vornserver/takeout/trWriteRequestTakeoutDocument.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "vesk/base/fd.h"
#include "vesk/base/io.h"
#include "vornserver/core/errors.h"
#include "vornserver/protocol/session.h"

namespace vorn {

void trWriteRequestTakeoutDocument::setVars() {
    sessionbase::setVars();
    req = {&docID, &offset, &buffer, &bytesToWrite};
    res.push_back(&bytesWrote);
}

bool trWriteRequestTakeoutDocument::process(session& s) {
    bytesWrote.v = 0;
    // An unknown ID gives an empty path, which no open finds (ENOENT); nor the
    // path of an upload a request has moved into the archive.
    const std::string path = s.getTakeoutDomesticDocument(docID.v);
    const vesk::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd) {
        const vesk::Error err = vesk::io::SystemError(errno);
        isErr(err);
        return failErr(s, "Write a request takeout domestic document has failed: '%s' can't open again. error: %s",
                       path, err.text());
    }
    // The upload holds the size its registration declared, and no more: a
    // position past it is refused like one no seek reaches.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) st.st_size = 0;
    const int64_t declared = st.st_size;
    if (offset.v < 0 || offset.v > declared) {
        const vesk::Error err = vesk::io::SystemError(offset.v < 0 ? EINVAL : EFBIG);
        isErr(err);
        return failErr(s,
                       "Write a request takeout domestic document has failed: '%s' can't move a file pointer to "
                       "given position: %d. error: %s",
                       path, offset.v, err.text());
    }
    if (buffer.v.empty()) {
        return failErr(s,
                       "Write a request takeout domestic document has failed: Can't access the memory buffer to "
                       "write a file '%s'",
                       path);
    }
    // A chunk running past the declared size is refused whole, as a write that fails.
    if (static_cast<int64_t>(buffer.v.size()) > declared - offset.v) {
        return failWarn(s,
                        "Write a request takeout domestic document has failed: The file '%s'. Maybe the client lost "
                        "the session ID, it's required relogin",
                        path);
    }
    // The whole buffer goes in before its length is compared with the count
    // the client announced.
    auto wrote = vesk::io::PwriteFull(fd.get(), buffer.v, offset.v);
    if (wrote.err || wrote.value != buffer.v.size() || wrote.value != static_cast<size_t>(bytesToWrite.v)) {
        return failWarn(s,
                        "Write a request takeout domestic document has failed: The file '%s'. Maybe the client lost "
                        "the session ID, it's required relogin",
                        path);
    }
    bytesWrote.v = bytesToWrite.v;
    return succeed();
}

}  // namespace vorn
