#pragma once
// Gathers request frames from the bytes of successive reads of one connection,
// without touching the socket: the caller reads into `space()` and reports the
// count with `commit()`, or hands over bytes it already has with `feed()`.
//
// The head is gathered in a 1024-byte chunk buffer until its 8 bytes are held
// (fewer when the announced length is shorter); a read then takes at most the
// free rest of that chunk. The payload after the head is assembled in a buffer
// of its own, of at most its announced length and growing with the bytes
// received (never sized ahead to the announced length), which becomes the packet's
// payload without being copied again: bytes beyond the frame that came with
// the head are dropped (clients send a request only after reading the reply),
// and body reads go straight into the payload buffer, up to its end.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vornserver/protocol/packet.h"

namespace vorn {

inline constexpr size_t frameChunkSize = 1024;
inline constexpr uint32_t maxFrameLength = 1100000;

class frameReader {
public:
    enum class state {
        more,     // read on into space()
        frame,    // a whole frame is ready: takePacket() or takeFrame()
        tooLong,  // the announced length is above the limit: length(), headIsGet()
        probe,    // the discovery probe "GET NAME" arrived (only when asked for)
    };

    // `probe`: a head starting "GET " waits for 8 bytes and "GET NAME" is told
    // apart (the appliance modes answer it).
    explicit frameReader(uint32_t limit = maxFrameLength, bool probe = false);

    // The largest frame length accepted from the next head on (a session
    // before its login is held to a small one).
    void limitTo(uint32_t limit);
    uint32_t limit() const { return limit_; }

    // Where the next read places its bytes: never empty while the state is
    // `more`.
    std::span<char> space();
    // `n` bytes were placed into space() by a read.
    state commit(size_t n);
    // As one read that delivered `bytes`: copies what space() takes and
    // reports in `used` how many that was; the caller passes the rest on in
    // later calls, as the following reads would deliver it.
    state feed(std::string_view bytes, size_t& used);

    state current() const { return state_; }
    // True while the head is gathered beyond 4 bytes to tell the probe (reads
    // then keep their deadline).
    bool awaitingProbe() const;

    // The frame as a packet whose payload is the buffer the body was read
    // into (as packetFromFrame() makes it), nothing for a length below the
    // head's 8 bytes; the reader starts over with an empty chunk buffer.
    std::optional<packet> takePacket();
    // The frame so far as a packet whose payload is the body up to offset
    // `at` (at most the body bytes held), while the rest of the frame is still
    // to come: the caller takes that from the connection itself (a write
    // request's data, written as it arrives). The body bytes held beyond `at`
    // are moved to `beyond`; the reader starts over.
    std::optional<packet> takePacketBefore(size_t at, std::string& beyond);
    // The body bytes held so far, while a frame's body is read.
    std::string_view body() const;
    bool inBody() const { return inBody_; }

    // The frame with its head, exactly length() bytes; the reader starts over.
    std::string takeFrame();
    // A buffer that an earlier frame's packet is done with: its memory holds
    // the next frame's payload, so a connection sending large frames does not
    // allocate (and fault in) a fresh payload buffer for each.
    void recycle(std::string buffer);

    // The announced length (valid once 4 bytes were held).
    uint32_t length() const { return length_; }
    // The first 4 bytes of the head were "GET ".
    bool headIsGet() const { return headIsGet_; }
    // Frame bytes received so far (head included), once the length is known.
    size_t received() const;
    // The four code bytes as far as they arrived, zero bytes where not yet.
    std::string codeSoFar() const;

private:
    state afterHead();
    state append(std::string_view bytes);
    void grow(size_t atLeast);
    void startOver();
    size_t bodyReceived() const { return received_ - headSize_; }

    uint32_t limit_;
    bool probe_;
    state state_ = state::more;
    bool inBody_ = false;
    std::array<char, frameChunkSize> chunk_{};
    size_t held_ = 0;  // chunk bytes held while the head is gathered
    uint32_t length_ = 0;
    bool lengthKnown_ = false;  // length_ is that of the frame being read
    bool headIsGet_ = false;
    size_t headSize_ = 0;   // head bytes, left in chunk_: 8, or the length when below 8
    std::string body_;      // sized ahead of the bytes received
    std::string spare_;     // memory for the next frame's body, see recycle()
    size_t recycled_ = 0;   // the capacity the body started with: memory held already
    size_t received_ = 0;   // frame bytes received so far, once in the body
};

}  // namespace vorn
