#pragma once
// An answer on its way to a client: its bytes, then, for a streamed answer,
// its body read from the file piece by piece as the client takes it. The
// worker that made the answer sends what the socket takes at once; a client
// slow to take the rest is served by the front as its socket turns writable,
// so a slow reader holds a descriptor and its position in the file, never a
// worker, nor a copy of the file.
//
// The file may be a stored one written while it is sent: each piece read is
// looked at against the file's size and modification time when the answer
// began (a write updates them before its bytes land) before it goes out, so
// the client gets the bytes of that one version or an answer cut short, never
// a mix. A file renamed over this one, or its unlinking, changes neither.
//
// Only the web framework's .cpp files include this.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vesk/base/fd.h"
#include "vesk/web/web.h"

namespace vesk::web {

class Outgoing {
public:
    // Bytes read from a streamed file at one go.
    static constexpr std::size_t kChunk = 65536;

    // The bytes go out first; `bytes` is moved from.
    void append(std::string&& bytes);
    // The body follows the bytes, read from `file` as it goes.
    void stream(std::shared_ptr<UniqueFd> file, std::vector<StreamPiece> pieces);

    bool empty() const { return pos_ == bytes_.size() && !file_; }
    // Bytes of the answer held in memory (a streamed body holds none).
    std::size_t held() const { return bytes_.size() - pos_; }
    // Bytes sent so far, in all.
    std::uint64_t sent() const { return sent_; }

    enum class Sent {
        all,      // the answer is out
        blocked,  // the client takes no more now; the rest waits
        failed,   // the client is gone, or the file changed or failed: the answer is cut short
    };
    // Sends what the socket takes now, at most about `budget` bytes, never
    // waiting. `scratch` is the caller's buffer for file pieces.
    Sent sendSome(int sock, std::string& scratch, std::size_t budget = SIZE_MAX);

    void clear();

private:
    bool changed() const;
    // Moves the position on by `n` bytes sent.
    void advance(std::size_t n);

    std::string bytes_;
    std::size_t pos_ = 0;
    std::uint64_t sent_ = 0;
    std::shared_ptr<UniqueFd> file_;
    std::vector<StreamPiece> pieces_;
    std::size_t piece_ = 0;     // the piece being sent
    std::uint64_t within_ = 0;  // bytes of it sent
    struct stat begun_ {};
    bool known_ = false;
};

}  // namespace vesk::web
