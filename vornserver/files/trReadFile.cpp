/*
 * Answers a client's read by file handle. The session and the handle are checked first, then the
 * access policy decides between placeholder text and the real file; a stored file in the wrong
 * form is encrypted or decrypted before it is read. Data come back as a view into the caller's
 * buffer, through a pipe, or still arriving, and the last two only when the caller passes
 * `handOn`. A connection keeps the opened file for its handle, so later reads can skip the form
 * check and the reopening.
 */
#include "vornserver/files/trReadFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <limits>

#include <fmt/printf.h>

#include "vesk/base/fd.h"
#include "vesk/base/io.h"
#include "vesk/base/pipe.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/core/loggers.h"
#include "vornserver/crypto/encryptionSwitching.h"
#include "vornserver/files/handleFile.h"
#include "vornserver/files/requestSession.h"
#include "vornserver/hq/sharedState.h"
#include "vornserver/protection/instantAccess.h"
#include "vornserver/protocol/session.h"
#include "vornserver/protocol/sessionIDCheck.h"

namespace vorn {
namespace {

// Whether the pages that `count` bytes at `offset` touch fit in the pipe: a
// file's data enters it a page at most per slot.
bool pipeHoldsPages(const vesk::io::SplicePipe& pipe, uint64_t offset, uint32_t count) {
    // Counts from the start of the first page touched, so alignment matters. With 4096-byte pages,
    // 2 bytes at offset 4095 give (4095 + 2 + 4095) / 4096 = 2 pages, hence two slots for two
    // bytes.
    static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    return (offset % page + count + page - 1) / page <= pipe.capacity() / page;
}

readFileAnswer refuse(int level, std::string text) { return {level, vesk::fail(std::move(text))}; }

// The size a client sees of the file the handle's open judged: a
// container's plaintext size, else the file's. Taken from the file itself,
// not by the handle's path: that may lead elsewhere by now.
vesk::Result<uint64_t> visibleSize(int64_t handle, const std::string& sessionID) {
    // O_NONBLOCK keeps the open from hanging if the name turns out to be a FIFO without a writer.
    const vesk::UniqueFd fd = reopenHandleFile(handle, sessionID, O_RDONLY | O_NONBLOCK);
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) return {0, vesk::io::SystemError(errno)};
    const auto state = fileEncryptionCheck(fd.get());
    const auto container = common.encryptFile.load();
    // A header that can't be read counts as size 0, which makes readFake answer no data at all.
    if (state.fileEncrypted && container) return {container->readHeader(fd.get()).value_or(0), {}};
    return {static_cast<uint64_t>(st.st_size), {}};
}

// Whether the read must get placeholder content instead of the file.
bool fakeRead(const fileHandleAnswer& fh, int64_t handle, const std::string& sessionID) {
    // In SecureMode the handle's own rights are asked first, then the program. ManualAccessMode is
    // looked at only when SecureMode is off, and there nothing but the handle's access flag lifts
    // the placeholder.
    const auto& srv = common.VornServerInfo.ServerInfo;
    if (srv.SecureMode) {
        if (fh.accessMode || isCreatedFile(sessionID, fh.path) || isInstantAccessModeFileHandle(handle)) return false;
        // Programs on the surveillance list read the real content; another
        // program only through an instant access granted for this file.
        if (common.surveillancePrograms.count(fh.processHash) != 0) return false;
        if (!isInstantAccessMode(fh.processHash, fh.path)) return true;
        // Marks the handle, so its later reads pass at the first test above without asking for the
        // grant again.
        setInstantAccessModeFileHandle(fh.processHash, fh.path, handle);
        return false;
    }
    return srv.ManualAccessMode && !fh.accessMode;
}

}  // namespace

// Builds the part of an imaginary file that has the real visible size, starts with the notice and
// is filled up with spaces. Offsets at or past the end give an empty string, like a read at the
// end of a real file.
std::string readFake(int64_t handle, const std::string& sessionID, uint64_t offset, uint32_t bytesToRead) {
    const auto size = visibleSize(handle, sessionID);
    if (!size.ok() || offset >= size.value) return {};
    // Cut to what is left: 4096 bytes asked at offset 900 of a 1000-byte file give 100.
    const uint64_t length = std::min<uint64_t>(bytesToRead, size.value - offset);
    std::string out(length, ' ');
    const size_t noticeLength = std::strlen(accessModeNotice);
    // A read that starts inside the notice gets the rest of it from that offset, so consecutive
    // reads join up to the same text as one large read.
    if (offset < noticeLength) {
        const size_t n = std::min<uint64_t>(noticeLength - offset, length);
        std::memcpy(out.data(), accessModeNotice + offset, n);
    }
    return out;
}

// Copies the result because `got` points into `into`, which ends with this function. After a
// refusal `out` is empty, not left at its old content.
readFileAnswer globalReadFile(int64_t handle, const std::string& sessionID, const std::string& userID,
                              const std::string& orgID, uint32_t posLow, uint32_t posHigh, uint32_t bytesToRead,
                              std::string& out, session* s) {
    vesk::ScratchBuffer into;
    std::string_view got;
    const readFileAnswer a =
        globalReadFileInto(handle, sessionID, userID, orgID, posLow, posHigh, bytesToRead, into, got, s);
    out.assign(got);
    return a;
}

// `out` views memory of `into` and holds only until that buffer is used again. Reading at the end
// of the file is a success with an empty `out`; when `handOn->piped` is set, `out` is empty too
// and all the data are in the pipe.
readFileAnswer globalReadFileInto(int64_t handle, const std::string& sessionID, const std::string& userID,
                                  const std::string& /*orgID*/, uint32_t posLow, uint32_t posHigh,
                                  uint32_t bytesToRead, vesk::ScratchBuffer& into, std::string_view& out,
                                  session* s, readHandOn* handOn) {
    out = {};
    // Cleared before the first check, since the refusals below return early and the caller would
    // otherwise see figures of an earlier read.
    if (handOn != nullptr) {
        handOn->piped = 0;
        handOn->arriving.reset();
    }
    if (s != nullptr) {
        std::string message;
        if (!requestSessionValid(*s, sessionID, message)) return refuse(failLevelWarn, message);
    } else if (!userID.empty()) {
        const sessionCheck check = checkSessionID(userID, sessionID);
        if (!check.valid) return refuse(failLevelWarn, check.message);
    }
    const fileHandleAnswer fh = getFileHandle(sessionID, handle);
    if (fh.path.empty()) return refuse(failLevelWarn, "The file handle is invalid");
    const std::string& path = fh.path;
    // Widened before the shift, as shifting a 32-bit value by 32 is undefined. posHigh 1 and
    // posLow 16 give 4294967312.
    const uint64_t offset = (static_cast<uint64_t>(posHigh) << 32) | posLow;

    // Decided before any conversion, so a read that only gets the placeholder does not change the
    // stored file.
    if (fakeRead(fh, handle, sessionID)) {
        if (common.VornServerInfo.ServerInfo.SecureMode) {
            tracelog.Printf("Return the fake data for the request to read the file '%s'(handle:%d) (process hash: %d)",
                            path, handle, fh.processHash);
        }
        const std::string fake = readFake(handle, sessionID, offset, bytesToRead);
        char* at = into.reserve(fake.size());
        std::memcpy(at, fake.data(), fake.size());
        out = {at, fake.size()};
        return {};
    }

    waitForEncryptSwitchingFile(path);
    const auto countWrong = [&] {
        return refuse(failLevelErr,
                      fmt::sprintf("Read failed: Requested read the file '%s' %d bytes that something wrong. error: %s",
                                   path, bytesToRead, ""));
    };
    // Gives up the handle's hold as well as refusing, unlike `countWrong`, where a bad count says
    // nothing about the file and the hold stays.
    const auto cantRead = [&](const vesk::Error& err) {
        isErr(err);
        releaseHoldFile(handle);
        return refuse(failLevelWarn, fmt::sprintf("Read failed: '%s' can't read any bytes more. error: %s", path,
                                                  err.text()));
    };
    // Reads decrypted content from a container. With `handOn` the bytes may still be on their way
    // into the buffer on return, so the caller has to keep both the buffer and `handOn->arriving`
    // until they are used.
    const auto readThrough = [&](vesk::ContainerFile& file) -> readFileAnswer {
        if (bytesToRead == 0 || bytesToRead > maxReadBytes) return countWrong();
        char* at = into.reserve(bytesToRead);
        const auto got = handOn != nullptr ? file.ReadArriving(offset, at, bytesToRead, handOn->arriving)
                                           : file.ReadInto(offset, at, bytesToRead);
        if (got.err.Is(vesk::ErrKind::EndOfFile)) return {};
        if (!got.ok()) return cantRead(got.err);
        out = {at, got.value};
        return {};
    };

    // The file this connection keeps for the handle answers while it is in
    // the form the policy asks for and the stored file is still the one it
    // opened. One in the other form is closed: a stored file that has been
    // converted must not stay pinned by its descriptor.
    const auto container = common.encryptFile.load();
    handleFile* kept = nullptr;
    if (s != nullptr) {
        // A kept entry with `file` set is a container and answers at once; one without it is a
        // plain file, whose descriptor is used further down.
        kept = keptFile(*s, handle, fh, encryptionPolicyOn(), container);
        if (kept != nullptr && kept->file) return readThrough(*kept->file);
    }
    vesk::UniqueFd opened;
    if (kept == nullptr) {
        // Only a mismatch converts: policy on and a plain file is encrypted, policy off and a
        // container is decrypted. The other two combinations go straight to the reopening.
        const fileEncryptionState state = handleEncryptionCheck(handle, sessionID);
        if (state.encryptPolicy) {
            if (!state.fileEncrypted && !convertHandleFile(handle, sessionID, path, true)) {
                releaseHoldFile(handle);
                return refuse(failLevelWarn, fmt::sprintf("Can't encrypt the file '%s'.", path));
            }
        } else if (state.fileEncrypted && !convertHandleFile(handle, sessionID, path, false)) {
            releaseHoldFile(handle);
            return refuse(failLevelErr, fmt::sprintf("Can't decrypt the file '%s'", path));
        }

        // Opened after the conversion, so that the descriptor belongs to the file in its new form.
        opened = reopenHandleFile(handle, sessionID, fh);
        if (!opened) {
            const vesk::Error err = vesk::io::SystemError(errno);
            isErr(err);
            return refuse(failLevelErr,
                          fmt::sprintf("Read failed: '%s' can't open again. error: %s", path, err.text()));
        }

        if (state.encryptPolicy) {
            if (!container) {
                if (bytesToRead == 0 || bytesToRead > maxReadBytes) return countWrong();
                return cantRead(vesk::fail("the file key is not set"));
            }
            // The connection takes over the descriptor here. Without one, `once` merely borrows it
            // and `opened` closes it on return.
            if (s != nullptr) return readThrough(*keepFile(*s, handle, fh, std::move(opened), container).file);
            vesk::ContainerFile once(container, opened.get());
            return readThrough(once);
        }
        if (s != nullptr) kept = &keepFile(*s, handle, fh, std::move(opened), nullptr);
    }
    // After keepFile has taken the descriptor `opened` is empty, so the kept one has to be
    // preferred.
    const int fd = kept != nullptr ? kept->fd.get() : opened.get();

    // File offsets are signed. With a 64-bit off_t, posHigh 2147483648 already makes 2^63, one
    // more than the largest offset, and the casts below would turn it negative.
    if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
        const vesk::Error err = vesk::io::SystemError(EINVAL);
        isErr(err);
        releaseHoldFile(handle);
        return refuse(failLevelErr,
                      fmt::sprintf("Read failed: '%s' can't move a file pointer to given position: %u. error: %s", path,
                                   offset, err.text()));
    }
    if (bytesToRead == 0 || bytesToRead > maxReadBytes) return countWrong();
    // From the page cache through the pipe to the socket, when it all fits;
    // a short or failed move (the end of the file, a file system without
    // splice) takes what the pipe got as a copy and reads the rest.
    size_t done = 0;
    char* at = into.reserve(bytesToRead);
    vesk::io::SplicePipe* pipe = handOn != nullptr ? handOn->pipe : nullptr;
    // The pipe must be empty, or bytes left in it would be sent ahead of this read's data.
    if (pipe != nullptr && pipe->held() == 0 && bytesToRead >= pipedReadMinimum &&
        pipeHoldsPages(*pipe, offset, bytesToRead)) {
        const auto moved = pipe->FillFromFile(fd, static_cast<int64_t>(offset), bytesToRead);
        if (moved.ok() && moved.value == bytesToRead) {
            handOn->piped = bytesToRead;
            statValue(statNames::ReadAFile, bytesToRead);
            return {};
        }
        // What did get into the pipe goes to the front of the buffer, and the rest is read behind
        // it. If 65536 bytes are asked and the file has 10000 left, 10000 are taken from the pipe,
        // the read at offset + 10000 finds nothing, and `out` gets 10000 bytes.
        if (vesk::Error err = pipe->TakeInto(at, moved.value)) return cantRead(err);
        done = moved.value;
    }
    const auto got = vesk::io::PreadFull(fd, at + done, bytesToRead - done, static_cast<int64_t>(offset + done));
    if (!got.ok()) return cantRead(got.err);
    out = {at, done + got.value};
    statValue(statNames::ReadAFile, bytesToRead);
    return {};
}

// `req` is set anew, while the two results are added after what the base class put into `res`.
void trReadFile::setVars() {
    sessionbase::setVars();
    req = {&handle, &sessionID, &posLow, &posHigh, &bytesToRead};
    res.push_back(&buffer);
    res.push_back(&bytesRead);
}

bool trReadFile::process(session& s) {
    if (wrongClientVersion(s)) warnL(s, "Wrong client version");
    // A reply in the clear may send the data from the connection's pipe, or
    // as they arrive.
    s.readArriving.reset();
    const auto count = static_cast<uint32_t>(bytesToRead.v);
    // An enciphered reply needs its bytes in memory to be worked on, so only a clear one passes
    // `handOn`.
    const bool clear = !cipherOn(cipher);
    readHandOn handOn;
    handOn.pipe = clear && count >= pipedReadMinimum && count <= maxReadBytes ? s.dataPipeFor(count) : nullptr;
    // The data land in the session's own buffer, not in a local one, because `buffer.v` only views
    // them and is still needed after this method returns.
    const readFileAnswer a =
        globalReadFileInto(handle.v, sessionID.v, s.userID, s.orgID, static_cast<uint32_t>(posLow.v),
                           static_cast<uint32_t>(posHigh.v), count, s.readBuffer, buffer.v, &s,
                           clear ? &handOn : nullptr);
    buffer.pipe = handOn.pipe;
    buffer.piped = handOn.piped;
    if (a.err) {
        buffer.v = {};
        buffer.piped = 0;
        bytesRead.v = 0;
        return failEx(a.level, s, "%s", a.err.text());
    }
    // Ownership moves to the session, since `handOn` ends with this method while `buffer.arriving`
    // is a bare pointer to the same object.
    s.readArriving = std::move(handOn.arriving);
    buffer.arriving = s.readArriving.get();
    succeed();
    // Only one of the two parts is ever non-zero, as a piped read leaves the view empty. Both are
    // 0 at the end of the file, which is still a success.
    bytesRead.v = static_cast<int32_t>(handOn.piped + buffer.v.size());
    return true;
}

}  // namespace vorn
