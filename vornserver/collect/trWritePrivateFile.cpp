/*
 * Writes one buffer into the unnamed file that KSP1 opened and the session holds, so it needs that
 * upload to be open. Each request carries its own position, so no file offset is kept between
 * requests.
 */
#include "vornserver/collect/trWritePrivateFile.h"

#include <cerrno>
#include <limits>

#include "vesk/base/io.h"
#include "vesk/files/files.h"
#include "vornserver/protocol/session.h"

namespace vorn {

void trWritePrivateFile::setVars() {
    sessionbase::setVars();
    req.push_back(&posLow);
    req.push_back(&posHigh);
    req.push_back(&buffer);
    req.push_back(&bytesToWrite);
    res.push_back(&bytesWrote);
}

bool trWritePrivateFile::process(session& s) {
    // Set first so that every failure below answers 0 bytes.
    bytesWrote.v = 0;
    if (!s.privateUpload) return failErr(s, "Can't write data on the file because the file didn't created");
    const spaceAnswer space = s.isSpaceAvailable(0);
    if (!space.available)
        return failWarn(s, "Disk full. Available space = %d, Required space %d", space.freeBytes, int64_t{0});
    // The halves arrive signed; the uint32_t casts stop a negative low half from spreading into
    // the high one. High 1 and low -1 give 0x1FFFFFFFF.
    const uint64_t position = (uint64_t(uint32_t(posHigh.v)) << 32) | uint32_t(posLow.v);
    if (position > uint64_t(std::numeric_limits<int64_t>::max()))
        return failErr(s, "Can't move a file point to given position. error: %s", vesk::io::ErrnoText(EINVAL));
    vesk::Error err = vesk::io::PwriteAll(s.privateUpload->fd(), buffer.v, int64_t(position));
    // The announced length is compared after the write, so a mismatch answers an error although
    // the buffer was written.
    if (err || int64_t(buffer.v.size()) != int64_t(bytesToWrite.v))
        return failErr(s, "Can't write enough as required. error: %s", err ? err.text() : std::string());
    bytesWrote.v = int32_t(buffer.v.size());
    return succeed();
}

}  // namespace vorn
