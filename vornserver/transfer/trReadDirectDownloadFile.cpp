#include "vornserver/transfer/trReadDirectDownloadFile.h"

#include <fcntl.h>

#include <cerrno>
#include <memory>

#include "vesk/base/fd.h"
#include "vesk/base/io.h"
#include "vesk/container/encrypt_file.h"
#include "vornserver/core/common.h"
#include "vornserver/crypto/encryptionSwitching.h"
#include "vornserver/hq/sharedState.h"
#include "vornserver/protocol/session.h"
#include "vornserver/transfer/directTransfer.h"

namespace vorn {
namespace {

constexpr const char* countRule = "the count must lie between 1 and 1100000";

bool countInRange(int32_t count) { return count >= 1 && count <= directDownloadMaxChunk; }

}  // namespace

void trReadDirectDownloadFile::setVars() {
    sessionbase::setVars();
    req = {&pos, &bytesToRead};
    res.insert(res.end(), {&buffer, &bytesRead});
}

bool trReadDirectDownloadFile::process(session& s) {
    bytesRead.v = 0;
    if (s.clientVersion != common.clientVersion) warnL(s, "Wrong client version");
    if (s.lastOpenedDirectDownloadFile.empty()) {
        return failWarn(s, "The file not yet opened to reading a direct dowload file");
    }
    const std::string file = s.lastOpenedDirectDownloadFile;
    waitForEncryptSwitchingFile(file);
    const fileEncryptionState state = fileEncryptionCheck(file);
    if (state.fileEncrypted) return readContainer(s, file, false);
    if (state.encryptPolicy) {
        if (!encryptFileInPlace(file)) return false;
        return readContainer(s, file, true);
    }
    return readStored(s, file);
}

bool trReadDirectDownloadFile::readStored(session& s, const std::string& file) {
    vesk::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        return failErr(s, "Read failed(Direct downloading): '%s' can't open again. error: %s", file,
                       vesk::io::ErrnoText(errno));
    }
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
    buffer.v.resize(static_cast<size_t>(bytesToRead.v));
    auto got = vesk::io::PreadFull(fd.get(), buffer.v.data(), buffer.v.size(), pos.v);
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
    const std::shared_ptr<const vesk::EncryptFile> container = common.encryptFile.load();
    vesk::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    const int openErr = errno;
    if (!container || !fd) {
        if (converted) return false;
        return failErr(s, "Read failed(Direct downloading): '%s' can't open again. error: %s", file,
                       container ? vesk::io::ErrnoText(openErr) : std::string("no file encryption key"));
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
    auto data = container->Read(fd.get(), static_cast<uint64_t>(pos.v), static_cast<uint64_t>(bytesToRead.v));
    if (data.err) {
        if (converted) return false;
        // No block at the position: the end of the content, as for a plain file.
        return failWarn(s, "Read failed(Direct downloading): '%s' can't read any bytes more. error: %s", file,
                        data.err.Is(vesk::ErrKind::EndOfFile) ? std::string("EOF") : data.err.text());
    }
    if (data.value.empty()) {
        return failWarn(s, "Read failed(Direct downloading): '%s' can't read any bytes more. error: %s", file, "EOF");
    }
    bytesRead.v = static_cast<int32_t>(data.value.size());
    buffer.v = std::move(data.value);
    return succeed();
}

}  // namespace vorn
