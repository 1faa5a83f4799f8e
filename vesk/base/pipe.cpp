/*
 * Moves file bytes through a kernel pipe to a socket with splice, and keeps count of what the pipe
 * holds. Filling raises the count; draining, reading out and discarding lower it by what really
 * left, so it stays right after a partial move.
 */
#include "vesk/base/pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "vesk/base/io.h"

namespace vesk::io {

namespace {

// One splice, retried on EINTR; EAGAIN reads as 0 moved.
Result<size_t> spliceOnce(int from, loff_t* fromOffset, int to, loff_t* toOffset, size_t n, unsigned flags) {
    for (;;) {
        const ssize_t got = ::splice(from, fromOffset, to, toOffset, n, flags | SPLICE_F_NONBLOCK);
        if (got >= 0) return {static_cast<size_t>(got), {}};
        if (errno == EINTR) continue;
        // A full pipe or a socket that takes nothing now is no failure; callers see a count of 0.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, {}};
        return {0, SystemError(errno)};
    }
}

}  // namespace

std::optional<SplicePipe> SplicePipe::Open(size_t capacity) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
    UniqueFd read(ends[0]), write(ends[1]);
    // The cap keeps the cast within int; a capacity above it then fails the size comparison below.
    const int size = ::fcntl(write.get(), F_SETPIPE_SZ, static_cast<int>(std::min<size_t>(capacity, INT32_MAX)));
    if (size < 0 || static_cast<size_t>(size) < capacity) return std::nullopt;
    return SplicePipe(std::move(read), std::move(write), static_cast<size_t>(size));
}

Result<size_t> SplicePipe::FillFromFile(int from, int64_t offset, size_t n) {
    loff_t at = offset;
    size_t done = 0;
    while (done < n) {
        // splice advances `at` itself and leaves the file's own position alone. With 1000 bytes
        // left in the file and `n` 5000, the loop moves 1000, then gets 0 and stops.
        const Result<size_t> got = spliceOnce(from, &at, write_.get(), nullptr, n - done, SPLICE_F_MOVE);
        if (got.err) return {done, got.err};
        if (got.value == 0) break;  // the end of the file, or the pipe is full
        done += got.value;
        held_ += got.value;
    }
    return {done, {}};
}

Result<size_t> SplicePipe::DrainToSocket(int to, size_t n, bool more) {
    n = std::min(n, held_);
    if (n == 0) return {0, {}};
    const Result<size_t> got =
        spliceOnce(read_.get(), nullptr, to, nullptr, n, SPLICE_F_MOVE | (more ? SPLICE_F_MORE : 0u));
    if (!got.err) held_ -= got.value;
    return got;
}

Error SplicePipe::TakeInto(char* into, size_t n) {
    if (n > held_) return fail("the pipe holds fewer bytes");
    for (size_t done = 0; done < n;) {
        const ssize_t got = ::read(read_.get(), into + done, n - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return got < 0 ? SystemError(errno) : fail("the pipe holds fewer bytes");
        // Bytes read before a later failure are gone from the pipe, so the count drops with each
        // read and not at the end.
        done += static_cast<size_t>(got);
        held_ -= static_cast<size_t>(got);
    }
    return {};
}

bool SplicePipe::Discard() {
    char sink[16384];
    while (held_ > 0) {
        const ssize_t got = ::read(read_.get(), sink, std::min(held_, sizeof sink));
        if (got < 0 && errno == EINTR) continue;
        // The pipe is non-blocking, so one that runs dry while `held_` is above 0 ends here with
        // false instead of waiting.
        if (got <= 0) return false;
        held_ -= static_cast<size_t>(got);
    }
    return true;
}

}  // namespace vesk::io
