/*
 * Writes a request's bytes to the file behind a handle, as they are or enciphered into a
 * container, as the encryption policy asks. The checks come first, then the stored form is brought
 * in line with the policy, and one of two ways follows. The container way gathers all the data
 * before writing; the plain way can write pieces while the client still sends. A file kept by the
 * connection saves opening it again. trWriteFile unpacks the request, calls globalWriteFile and
 * turns its answer into the reply.
 */
#include "vornserver/files/trWriteFile.h"

#include <fcntl.h>

#include <limits>
#include <optional>

#include <fmt/printf.h>

#include "vesk/base/fd.h"
#include "vesk/base/io.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/crypto/encryptionSwitching.h"
#include "vornserver/files/handleFile.h"
#include "vornserver/files/requestSession.h"
#include "vornserver/hq/sharedState.h"
#include "vornserver/protocol/packet.h"
#include "vornserver/protocol/requestStream.h"
#include "vornserver/protocol/session.h"
#include "vornserver/storage/freeze.h"

namespace vorn {
namespace {

// A refusal is an answer with its error set and 0 bytes written; trWriteFile::process tells
// success from failure by the error alone.
writeFileAnswer refuse(int level, std::string text) { return {0, level, vesk::fail(std::move(text))}; }

// Clears the session's writing mark of the path on every way out.
class writingMark {
public:
    // Waits for the path's turn before setting the mark; setting it first would defeat the wait.
    writingMark(const std::string& sessionID, const std::string& path) : sessionID_(sessionID), path_(path) {
        waitForWritingFile(sessionID_, path_);
        setWritingFile(sessionID_, path_);
    }
    ~writingMark() { resetWritingFile(sessionID_, path_); }
    writingMark(const writingMark&) = delete;
    writingMark& operator=(const writingMark&) = delete;

private:
    // References, not copies: the session ID and the path must outlive the mark. In
    // globalWriteFile they are a parameter and a field of `fh`, which is declared before the mark
    // and so destroyed after it.
    const std::string& sessionID_;
    const std::string& path_;
};

}  // namespace

// `s` may be null. Then the session, space and freeze checks are skipped, no file is kept and a
// stream is ignored, but the read-only drive check and the encryption policy still apply.
writeFileAnswer globalWriteFile(int64_t handle, const std::string& sessionID, uint32_t posLow, uint32_t posHigh,
                                std::string_view buffer, int32_t bytesToWrite, session* s, requestStream* stream) {
    // A stream is gathered into the session's readBuffer, so it can't be used without a session.
    if (s == nullptr) stream = nullptr;
    if (s != nullptr) {
        std::string message;
        if (!requestSessionValid(*s, sessionID, message)) return refuse(failLevelWarn, message);
    }
    const fileHandleAnswer fh = getFileHandle(sessionID, handle);
    if (fh.path.empty()) return refuse(failLevelWarn, "The file handle is invalid");
    const std::string& path = fh.path;
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // High 1 and low 5 give 4294967301.
    const uint64_t offset = (static_cast<uint64_t>(posHigh) << 32) | posLow;
    const auto& conf = common.VornServerInfo;

    // On a read-only drive a session may still write the files it created itself.
    if (conf.ServerInfo.WardlynApplianceMode && !isCreatedFile(sessionID, path)) {
        return refuse(failLevelInfo,
                      fmt::sprintf("Requested write a file '%s' but the drive type is READONLY, so the request has "
                                   "been denied",
                                   path));
    }
    if (s != nullptr) {
        const spaceAnswer space = s->isSpaceAvailable(0);
        if (!space.available) {
            return refuse(failLevelInfo, fmt::sprintf("Disk full. Available space = %d, Required space %d",
                                                      space.freeBytes, space.expectedBytes));
        }
    }
    // Comes before the file's form is looked at and before it is opened again, as a switch between
    // the two forms would make both out of date.
    waitForEncryptSwitchingFile(path);
    if (s != nullptr && conf.ServerInfo.KelmWendalMode && !conf.KelmWendal.NativeWORM && s->freeze &&
        s->freeze->IsFrozenFile(path)) {
        return refuse(failLevelInfo, fmt::sprintf("Requested write a file '%s' has been failed because of the folder "
                                                  "where the place consists the file has been frozen",
                                                  path));
    }

    const auto cantOpen = [&](int err) {
        const vesk::Error e = vesk::io::SystemError(err);
        isErr(e);
        return refuse(failLevelErr, fmt::sprintf("Write failed: '%s' can't open again. error: %s", path, e.text()));
    };
    // Plain and container writes answer a buffer that is not the announced
    // length alike: the bytes are written, the request fails.
    const auto lengthMismatch = [&] {
        releaseHoldFile(handle);
        return refuse(failLevelWarn,
                      fmt::sprintf("Write failed: The file '%s'. Maybe the client lost the session ID, it's required "
                                   "relogin",
                                   path));
    };
    // Taken now because whole() later clears `stream` and points `buffer` elsewhere, while
    // lengthRight() still needs the size.
    const size_t length = stream != nullptr ? stream->size() : buffer.size();
    // A streamed request's count comes after its data.
    const auto countAfterData = [&] {
        if (stream == nullptr) return;
        const std::string_view tail = stream->tail();
        // The count is four big-endian bytes: 00 00 01 00 means 256. A shorter tail counts as 0,
        // which lengthRight() then rejects unless there was no data either.
        bytesToWrite = tail.size() >= 4 ? static_cast<int32_t>(loadBig32(tail.data())) : 0;
    };
    // The sign is tested first, because -1 cast to size_t would become a huge length.
    const auto lengthRight = [&] { return bytesToWrite >= 0 && length == static_cast<size_t>(bytesToWrite); };
    // The file this connection keeps for the handle serves while it is in
    // the form the policy asks for and the stored file is still the one it
    // opened.
    const auto container = common.encryptFile.load();
    const bool policy = s != nullptr && encryptionPolicyOn();
    const bool keeping = policy && container;
    // The data in one piece, for every way but the plain file's. Gathered for
    // a file to be encrypted, its whole blocks are enciphered as they arrive
    // (`sealed` tells how far), while the client still sends the rest.
    std::span<char> gathered;
    size_t sealed = 0;
    // May be called twice. The first call gathers the stream, clears `stream` and leaves the data
    // in `buffer`; a later call just returns that view. This lets the early gathering below and
    // the container way share it.
    const auto whole = [&]() -> vesk::Result<std::string_view> {
        if (stream == nullptr) return {buffer, {}};
        requestStream::arrival seal;
        if (keeping) {
            seal = [&](std::span<char> data, size_t arrived) {
                // Each call starts from the mark the previous one returned. The mark is stored
                // before the error is passed on.
                const vesk::Result<size_t> mark = container->SealArrived(offset, data, arrived, sealed);
                sealed = mark.value;
                return mark.err;
            };
        }
        auto data = stream->collect(s->readBuffer, seal);
        countAfterData();
        stream = nullptr;
        if (!data.ok()) return {{}, data.err};
        gathered = data.value;
        buffer = std::string_view(gathered.data(), gathered.size());
        return {buffer, {}};
    };
    // An encrypted file takes the data whole; it is gathered before the
    // file's writing mark, so that other writers of the file do not wait on
    // this client's network.
    if (keeping && stream != nullptr) {
        if (const auto data = whole(); !data.ok()) {
            isErr(data.err);
            return refuse(failLevelErr, fmt::sprintf("Write failed: '%s' can't write any bytes more. error: %s", path,
                                                     data.err.text()));
        }
    }
    std::optional<writingMark> mark;
    if (keeping) mark.emplace(sessionID, path);
    // One in the other form is closed, as for reads.
    handleFile* kept = s != nullptr ? keptFile(*s, handle, fh, policy, container) : nullptr;
    // A kept file already tells its form: a container counts as encrypted under the policy, a
    // plain one as neither. Only without a kept file is the handle checked.
    vesk::ContainerFile* through = kept != nullptr ? kept->file.get() : nullptr;
    const fileEncryptionState state = through != nullptr ? fileEncryptionState{true, true, true}
                                      : kept != nullptr  ? fileEncryptionState{}
                                                         : handleEncryptionCheck(handle, sessionID);

    if (state.encryptPolicy) {
        // Not yet set when there is no session or no container, though the check has now found
        // that the policy applies.
        if (!mark) mark.emplace(sessionID, path);
        if (!state.fileEncrypted && !convertHandleFile(handle, sessionID, path, true)) {
            releaseHoldFile(handle);
            return refuse(failLevelErr, fmt::sprintf("Can't encrypt the file '%s'", path));
        }
        const auto data = whole();
        vesk::Error err = data.err;
        if (!err && through == nullptr) {
            vesk::UniqueFd fd = reopenHandleFile(handle, sessionID, fh);
            if (!fd) return cantOpen(errno);
            if (!container) {
                err = vesk::fail("the file key is not set");
            } else if (s != nullptr) {
                // The kept file takes over the descriptor, and the write follows below through
                // `through`. Without a session the descriptor is used once and closed here, and an
                // error on closing fails the write.
                through = keepFile(*s, handle, fh, std::move(fd), container).file.get();
            } else {
                err = container->Write(fd.get(), offset, data.value);
                if (!err && !fd.close()) err = vesk::io::SystemError(errno);
            }
        }
        // The first `sealed` bytes are already enciphered and must not be enciphered again;
        // `sealed` is 0 when nothing was gathered from a stream.
        if (!err && through != nullptr) err = through->WriteSealed(offset, data.value, sealed);
        if (err) {
            isErr(err);
            releaseHoldFile(handle);
            return refuse(failLevelErr,
                          fmt::sprintf("Write failed: '%s' can't write any bytes more. error: %s", path, err.text()));
        }
        if (!lengthRight()) return lengthMismatch();
        return {bytesToWrite, failLevelNone, {}};
    }

    // The policy was turned off while the data arrived: back to the clear.
    if (sealed > 0) {
        // Only the first `sealed` bytes are turned back. `stream` is null by now, so the clear
        // data goes out through the buffer branch below.
        if (const vesk::Error err = container->Unseal(offset, gathered, sealed)) {
            isErr(err);
            releaseHoldFile(handle);
            return refuse(failLevelErr,
                          fmt::sprintf("Write failed: '%s' can't write any bytes more. error: %s", path, err.text()));
        }
        sealed = 0;
    }
    if (state.fileEncrypted && !convertHandleFile(handle, sessionID, path, false)) {
        releaseHoldFile(handle);
        return refuse(failLevelErr, fmt::sprintf("Can't decrypt the file '%s'", path));
    }
    vesk::UniqueFd opened;
    if (kept == nullptr) {
        opened = reopenHandleFile(handle, sessionID, fh);
        if (!opened) return cantOpen(errno);
        // A null container marks the kept file as plain. The move empties `opened`, so the close
        // further down concerns only a descriptor that no session keeps.
        if (s != nullptr) kept = &keepFile(*s, handle, fh, std::move(opened), nullptr);
    }
    const int fd = kept != nullptr ? kept->fd.get() : opened.get();
    // off_t is signed, so a larger offset would turn negative in the cast. With a 64-bit off_t, a
    // high half of 0x80000000 is the first one refused.
    if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
        const vesk::Error err = vesk::io::SystemError(EINVAL);
        isErr(err);
        releaseHoldFile(handle);
        return refuse(failLevelErr,
                      fmt::sprintf("Write failed: '%s' can't move a file pointer to given position: %d. error: %s",
                                   path, offset, err.text()));
    }
    vesk::Result<size_t> wrote{0, {}};
    if (stream != nullptr) {
        wrote.err = stream->forEach(
            [&](std::string_view piece, size_t at) {
                // `at` is the piece's place within the request: at offset 1000, the piece at 4096
                // goes to 5096.
                return vesk::io::PwriteAll(fd, piece, static_cast<int64_t>(offset + at));
            },
            wrote.value, offset);
        countAfterData();
    } else {
        wrote = vesk::io::PwriteFull(fd, buffer, static_cast<int64_t>(offset));
    }
    // Closing can be the first moment a delayed write error shows, so its result counts as part of
    // the write.
    if (wrote.ok() && opened && !opened.close()) wrote.err = vesk::io::SystemError(errno);
    if (!wrote.ok()) {
        // The disk's own error (no space, quota, an I/O error) tells the
        // client what to mend; logging in again would not.
        isErr(wrote.err);
        releaseHoldFile(handle);
        return refuse(failLevelErr, fmt::sprintf("Write failed: '%s' can't write any bytes more. error: %s", path,
                                                 wrote.err.text()));
    }
    if (!lengthRight() || wrote.value != length) return lengthMismatch();
    statValue(statNames::WriteAFile, bytesToWrite);
    return {static_cast<int32_t>(wrote.value), failLevelNone, {}};
}

void trWriteFile::setVars() {
    sessionbase::setVars();
    // The order of the fields in the request. `bytesToWrite` has to stay last, since a streamed
    // request reads it from the tail after the data.
    req = {&handle, &sessionID, &posLow, &posHigh, &buffer, &bytesToWrite};
    res.push_back(&bytesWrote);
}

bool trWriteFile::process(session& s) {
    // An unsuitable client version is only logged; the write goes on.
    if (wrongClientVersion(s)) warnL(s, "Wrong client version");
    // The halves arrive signed. Cast to unsigned, a low half of -1 becomes 4294967295 and does not
    // spill into the high half.
    const writeFileAnswer a = globalWriteFile(handle.v, sessionID.v, static_cast<uint32_t>(posLow.v),
                                              static_cast<uint32_t>(posHigh.v), buffer.v, bytesToWrite.v, &s,
                                              buffer.stream);
    if (a.err) {
        bytesWrote.v = 0;
        return failEx(a.level, s, "%s", a.err.text());
    }
    succeed();
    bytesWrote.v = a.bytesWrote;
    return true;
}

}  // namespace vorn
