/*
 * Serves one chunk of the download the session has open, reading from the descriptor the open step
 * left there and not from a path. Each request first waits for a running encryption switch of the
 * file, then the state of the descriptor picks the way: a container is read deciphered, a plain
 * file under an encryption policy is converted and reopened first, and any other file is read as
 * it lies. The two readers apply the same limits to position and count. A conversion replaces the
 * session's descriptor, so later chunks read the container as well.
 */
#include "vornserver/transfer/trReadDirectDownloadFile.h"

#include <fcntl.h>

#include <cerrno>
#include <memory>

#include "vesk/base/fd.h"
#include "vesk/base/io.h"
#include "vesk/container/encrypt_file.h"
#include "vesk/util/path.h"
#include "vornserver/core/common.h"
#include "vornserver/crypto/encryptionSwitching.h"
#include "vornserver/hq/sharedState.h"
#include "vornserver/protocol/session.h"
#include "vornserver/storage/secretFolder.h"
#include "vornserver/transfer/directTransfer.h"

namespace vorn {
namespace {

// The upper limit is written out in this text, while the check uses directDownloadMaxChunk; a
// change to one needs the same change to the other.
constexpr const char* countRule = "the count must lie between 1 and 1100000";

bool countInRange(int32_t count) { return count >= 1 && count <= directDownloadMaxChunk; }

}  // namespace

void trReadDirectDownloadFile::setVars() {
    sessionbase::setVars();
    req = {&pos, &bytesToRead};
    res.insert(res.end(), {&buffer, &bytesRead});
}

bool trReadDirectDownloadFile::process(session& s) {
    // Zeroed before the first return, so a refused or failed read reports no bytes; the readers
    // set it again only when they succeed.
    bytesRead.v = 0;
    // A version mismatch is only logged; the read goes on.
    if (s.clientVersion != common.clientVersion) warnL(s, "Wrong client version");
    if (s.lastOpenedDirectDownloadFile.empty() || !s.directDownloadFd || !s.directDownloadWhere) {
        return failWarn(s, "The file not yet opened to reading a direct dowload file");
    }
    const std::string file = s.lastOpenedDirectDownloadFile;
    // The wait comes before the state check, so the branch below is not chosen while a conversion
    // is still under way.
    waitForEncryptSwitchingFile(file);
    const fileEncryptionState state = fileEncryptionCheck(s.directDownloadFd.get());
    if (state.fileEncrypted) return readContainer(s, file, false);
    if (state.encryptPolicy) {
        // The file judged is converted in the folder it was judged in; the
        // chunks come from the container that took its place there, judged
        // where it lies.
        if (!encryptFileInPlace(file, *s.directDownloadWhere)) return false;
        // The session's descriptor still refers to the plain file that was replaced, so the entry
        // is opened again in the held folder.
        vesk::UniqueFd converted = s.directDownloadWhere->OpenEntry(O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (!converted) return false;
        const auto where = vesk::OpenedPath(common.VornServerInfo.ServerInfo.ServicePath, converted.get());
        if (where.err || !isAccessiblePathEx(s.orgID, s.userID, where.value, where.value)) return false;
        // Stored only after the access check has passed. The next chunk finds an encrypted file
        // here and takes the first branch, with converted false, so its failures are answered.
        s.directDownloadFd = std::move(converted);
        return readContainer(s, file, true);
    }
    return readStored(s, file);
}

// Reads raw bytes at pos and accepts a short result. With a file of 1000 bytes, pos 900 and a
// count of 200 give 100 bytes and success, while pos 1000 gives none and is answered with the EOF
// warning.
bool trReadDirectDownloadFile::readStored(session& s, const std::string& file) {
    const int fd = s.directDownloadFd.get();
    if (pos.v < 0) {
        return failErr(s,
                       "Read failed(Direct downloading): '%s' can't move a file pointer to given position: %u. "
                       "error: %s",
                       file, static_cast<uint64_t>(pos.v), vesk::io::ErrnoText(EINVAL));
    }
    if (!countInRange(bytesToRead.v)) {
        return failErr(s,
                       "Read failed(Direct downloading): Requested read the file '%s' %d bytes that something wrong. "
                       "error: %s",
                       file, bytesToRead.v, countRule);
    }
    // The range check above keeps a negative count from becoming a huge size in this cast.
    buffer.v.resize(static_cast<size_t>(bytesToRead.v));
    auto got = vesk::io::PreadFull(fd, buffer.v.data(), buffer.v.size(), pos.v);
    if (got.err || got.value == 0) {
        buffer.v.clear();
        return failWarn(s, "Read failed(Direct downloading): '%s' can't read any bytes more. error: %s", file,
                        got.err ? got.err.text() : std::string("EOF"));
    }
    buffer.v.resize(got.value);
    bytesRead.v = static_cast<int32_t>(got.value);
    return succeed();
}

bool trReadDirectDownloadFile::readContainer(session& s, const std::string& file, bool converted) {
    // The local shared pointer keeps this container alive until the read ends, even if the one in
    // common is exchanged meanwhile.
    const std::shared_ptr<const vesk::EncryptFile> container = common.encryptFile.load();
    const int fd = s.directDownloadFd.get();
    if (!container) {
        if (converted) return false;
        return failErr(s, "Read failed(Direct downloading): '%s' can't open again. error: %s", file,
                       std::string("no file encryption key"));
    }
    if (pos.v < 0) {
        if (converted) return false;
        return failErr(s,
                       "Read failed(Direct downloading): '%s' can't move a file pointer to given position: %u. "
                       "error: %s",
                       file, static_cast<uint64_t>(pos.v), vesk::io::ErrnoText(EINVAL));
    }
    if (!countInRange(bytesToRead.v)) {
        if (converted) return false;
        return failErr(s,
                       "Read failed(Direct downloading): Requested read the file '%s' %d bytes that something wrong. "
                       "error: %s",
                       file, bytesToRead.v, countRule);
    }
    // Position and count are in bytes of the plain content, in line with the size the open step
    // reported; both were checked above, so the unsigned casts keep their values.
    auto data = container->Read(fd, static_cast<uint64_t>(pos.v), static_cast<uint64_t>(bytesToRead.v));
    if (data.err) {
        if (converted) return false;
        // No block at the position: the end of the content, as for a plain file.
        return failWarn(s, "Read failed(Direct downloading): '%s' can't read any bytes more. error: %s", file,
                        data.err.Is(vesk::ErrKind::EndOfFile) ? std::string("EOF") : data.err.text());
    }
    if (data.value.empty()) {
        return failWarn(s, "Read failed(Direct downloading): '%s' can't read any bytes more. error: %s", file, "EOF");
    }
    // The count is taken before the move, after which the size of data.value can't be relied on.
    bytesRead.v = static_cast<int32_t>(data.value.size());
    buffer.v = std::move(data.value);
    return succeed();
}

}  // namespace vorn
