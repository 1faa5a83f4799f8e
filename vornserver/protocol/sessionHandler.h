#pragma once
// The connection handler: serves a client connection frame by frame (gather a
// frame, dispatch it, drive the transaction, send the reply) until the
// connection ends, answers the appliances' discovery probe, and is the one
// place where a failure raised inside a transaction is caught, so that it ends
// this connection only.
//
// A connection costs no task while it waits: the client loop (clientLoop.h)
// gathers each frame with reads that never wait, and a worker serves the
// frame once it is whole (serveFrame). The steps below are the handler's
// parts, each run by whichever task the loop gives it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vesk/base/clock.h"
#include "vesk/base/fd.h"
#include "vornserver/protocol/frameReader.h"
#include "vornserver/protocol/requestStream.h"
#include "vornserver/protocol/session.h"

namespace vorn {

// A frame must arrive whole this long after its first byte (and begin this
// long after the previous reply); a reply must be taken within it (not in
// kelm_appliance_mode).
inline constexpr std::chrono::seconds requestReadDeadline{60};
// After a failure: the connection is closed and the session released at once;
// its details are logged this much later.
inline constexpr std::chrono::seconds failureDetailsDelay{10};
// The largest frame a session takes before its login: the login frames with
// room to spare (the setting pre_login_frame_limit replaces it).
inline constexpr uint32_t preLoginFrameLength = 16384;

// One client connection and its session, from the accept to the close.
struct clientConnection {
    explicit clientConnection(vesk::UniqueFd conn, uint32_t preLoginLimit = preLoginFrameLength);
    clientConnection(const clientConnection&) = delete;
    clientConnection& operator=(const clientConnection&) = delete;

    vesk::UniqueFd fd;
    session s;
    frameReader reader;
    uint32_t preLoginLimit;
    // When the frame awaited (or the reply being sent) must be whole; none in
    // kelm_appliance_mode.
    std::optional<vesk::Clock::time_point> deadline;
    bool begun = false;   // bytes of the awaited frame arrived
    std::string unsent;   // the end of a reply the client has not taken yet
    size_t unsentAt = 0;
    std::string unsentCode;
    // The failure that ended the connection, logged by endConnection.
    bool failed = false;
    std::string failure;
    std::string stack;
};

// What the connection waits for next.
enum class wireStep {
    read,  // bytes of a frame: give it back to the loop for reading
    send,  // the client to take the rest of a reply (`unsent`)
    serve, // a worker: a whole frame (or a large write's head) is held
    end,   // nothing: endConnection
};

// A large write request in the clear is served while its data arrives (see
// requestStream). Its payload: the handle (8 bytes), the session ID as a
// text (16-bit length, then the bytes), the position (two 32-bit halves),
// the data's 32-bit length, the data, and a 32-bit count. Smaller data is
// read with the frame: it is over before a stream would pay off.
inline constexpr std::string_view streamedWriteCode = "W101";
inline constexpr size_t streamedWriteMinimum = 65536;
inline constexpr size_t streamedWriteTail = 4;

// Whether the frame whose head `reader` holds is a large write to be served
// while its data arrives.
bool streamCandidate(const session& s, const frameReader& reader);
// Called once the head of a frame is in (with at most the first chunk of
// its body). For a large write in the clear: reads with `read` the fields
// before the data (and no further) and gives their packet, `stream` then
// holds the rest of the frame, read with `read` too. Nothing for any other
// frame, which is read on as usual. `ended`: `read` gave nothing (the
// connection ended or the deadline passed).
std::optional<packet> startWriteStream(session& s, frameReader& reader, const requestStream::reader& read,
                                       std::optional<requestStream>& stream, bool& ended);

// Joins the session table and awaits the first frame.
void startConnection(clientConnection& c);
// Takes the bytes that are there without waiting (at most `budget` of them):
// `read` when the frame is not whole yet, `serve` when it is, `end` when the
// connection ended (logged as a sudden death within a frame).
wireStep readAvailable(clientConnection& c, size_t budget);
// As readAvailable, but its first read waits for the client's next bytes as
// long as the socket's receive time-out; `nothingCame` tells that none came.
wireStep readNext(clientConnection& c, size_t budget, bool& nothingCame);
// Sends what it can of `unsent` without waiting: `send` while some is left,
// `read` once all went (the next frame is awaited).
wireStep sendAvailable(clientConnection& c);
// The deadline passed: logs what the Part asks of a frame cut short.
void deadlinePassed(clientConnection& c);
// Serves the frame held (on a worker): `read`, `send` or `end`. Never throws:
// a failure ends the connection and is kept for endConnection.
wireStep serveFrame(clientConnection& c) noexcept;
// Closes the connection and releases the session; a failure's details are
// logged failureDetailsDelay later, by a task of their own. Never throws.
void endConnection(clientConnection& c) noexcept;

// The host of the connection's peer (no port), "" when the system cannot tell.
std::string peerHost(int fd);

}  // namespace vorn
