#pragma once
// A pipe that a connection keeps to move a large read's data from the page
// cache to its socket without copying it through the process (splice). It
// tells how many bytes it holds; the owner empties it before the next use
// (Discard), or drops it when that fails.
//
// The system counts the capacity against a per-user budget of pipe memory, so
// Open fails when that is spent: callers then copy as before.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "vesk/base/error.h"
#include "vesk/base/fd.h"

namespace vesk::io {

class SplicePipe {
public:
    // A pipe of at least `capacity` bytes (rounded up to whole pages by the
    // system); nothing when the system refuses that size.
    static std::optional<SplicePipe> Open(size_t capacity);

    size_t capacity() const { return capacity_; }
    size_t held() const { return held_; }

    // Moves up to `n` bytes of file `from` at `offset`: the count, fewer at
    // the end of the file or when the pipe is full.
    Result<size_t> FillFromFile(int from, int64_t offset, size_t n);

    // Sends up to `n` held bytes to socket `to` without waiting (the socket
    // must be non-blocking): the count, 0 when the socket took none now.
    // `more`: further bytes of the same message follow.
    Result<size_t> DrainToSocket(int to, size_t n, bool more);
    // Reads the first `n` held bytes into `into`.
    Error TakeInto(char* into, size_t n);
    // Throws away what it holds; false when that failed (drop the pipe).
    bool Discard();

private:
    SplicePipe(UniqueFd read, UniqueFd write, size_t capacity)
        : read_(std::move(read)), write_(std::move(write)), capacity_(capacity) {}

    UniqueFd read_, write_;
    size_t capacity_ = 0;
    size_t held_ = 0;
};

}  // namespace vesk::io
