#pragma once
// One frame of the client protocol in memory: its head, its payload with a read
// cursor, the bounded big-endian reads and appends that the typed variables are
// built on, and the payload cipher under the session key.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vesk/base/error.h"

namespace vesk {
class AesEcb;
class ArrivingBytes;
namespace io {
class SplicePipe;
}
}  // namespace vesk

namespace vorn {

class requestStream;

// The unsigned big-endian numbers of the wire at `p` (its 4 or 2 bytes).
uint32_t loadBig32(const char* p);
uint16_t loadBig16(const char* p);

// Bytes of a frame head: the 4-byte length (head included), then the 4-byte code.
inline constexpr uint32_t frameHeadSize = 8;

// Belongs to one transaction object and is used only by the task serving its
// connection. `data` may hold more bytes than `dataSize`; nothing reads past
// either of them.
class packet {
public:
    uint32_t size = 0;       // frame length, head included
    std::string code;        // the four code bytes; a reply keeps the request's
    uint32_t dataSize = 0;   // payload bytes in use
    std::string data;        // the payload
    uint32_t cp = 0;         // offset of the next byte to decode
    // Bytes of a reply's payload that stay where they are until the frame is
    // sent (a read's data): they stand at offset `splicedAt` of the payload,
    // between the bytes of `data` before and after it. Empty when none.
    std::string_view spliced;
    uint32_t splicedAt = 0;
    // The spliced bytes may still be arriving (a large encrypted read): then
    // `arriving` makes them front to back while they are sent. Not owned.
    vesk::ArrivingBytes* arriving = nullptr;
    // A reply's bytes that wait in the connection's pipe instead of `data`
    // (a read's data): `pipedSize` of them, standing at offset `pipedAt` of
    // the payload, before the bytes of `data` from there on. None when 0;
    // never together with spliced bytes.
    vesk::io::SplicePipe* pipe = nullptr;
    uint32_t pipedAt = 0;
    uint32_t pipedSize = 0;
    // A request whose frame is still arriving: the payload holds the fields
    // before its data, which the stream delivers (see requestStream).
    requestStream* stream = nullptr;

    // The payload bytes in use held in `data` (the spliced bytes not among them).
    std::string_view payload() const;
    // The whole payload's length, spliced and piped bytes included.
    size_t payloadSize() const;
    // The whole payload in order: `data` before the spliced bytes, the spliced
    // bytes, `data` after them.
    std::array<std::string_view, 3> payloadParts() const;
    // Bytes left between the cursor and the end of the payload.
    size_t remaining() const;

    // Unsigned big-endian values at the cursor. A value whose bytes are not all
    // there reads 0 and leaves the cursor where it was.
    uint16_t peekInt16();
    uint32_t peekInt32();
    // Two 32-bit halves, low half first, each read only when its 4 bytes are
    // there: with 4 bytes left the value is the low half alone.
    uint64_t peekInt64();
    // The next n bytes, cursor past them; empty and the cursor unmoved when
    // fewer than n are left (n = 0 always succeeds).
    std::optional<std::string_view> peekBytes(size_t n);

    // Appends at `dataSize` and grows it.
    void pokeInt16(uint16_t v);
    void pokeInt32(uint32_t v);
    void pokeInt64(uint64_t v);  // low half, then high half
    void pokeBytes(std::string_view bytes);
    // Appends `bytes` without copying them: they must stay unchanged until the
    // frame is sent. A packet splices one range; a further one is copied.
    void pokeSpliced(std::string_view bytes);
    // Copies the spliced bytes into `data` in their place (before a cipher,
    // which needs the payload in one piece), once they have all arrived.
    vesk::Error joinSpliced();
    // Makes the spliced bytes that are still arriving, all of them.
    vesk::Error awaitArriving();
    // Appends the `n` bytes that `from` holds first without taking them out:
    // they go from the pipe to the socket when the frame is sent.
    void pokePiped(vesk::io::SplicePipe& from, uint32_t n);
    // Takes the piped bytes out of the pipe into `data` in their place; an
    // error when the pipe does not give them.
    vesk::Error joinPiped();

    // Empties the payload (cursor and length 0) to build a reply in the same
    // record; the code stays, the buffer's memory is kept.
    void reset();

    // AES-ECB of the payload zero-padded to a multiple of 16 bytes, in place;
    // `dataSize` becomes the padded length and `size` = `dataSize` + 8. A key
    // AES cannot take (any length but 16, 24 or 32) is an error and leaves the
    // packet unchanged.
    vesk::Error encryptData(std::string_view key);
    // The inverse, keeping the padding. A key that cannot be set up means a
    // client of the retired fixed key, which is refused by naming the code
    // and nothing of the payload.
    vesk::Error decryptData(std::string_view key);
    // The same under a cipher keyed once, which a connection can keep for
    // its session key instead of keying one per packet.
    vesk::Error encryptData(vesk::AesEcb& aes);
    vesk::Error decryptData(vesk::AesEcb& aes);

private:
    vesk::Error cipher(vesk::AesEcb& aes, bool encrypting);
    void grow(size_t n, char*& at);
};

// The packet of one received frame (`size` from its length field, `code` its
// bytes 4 to 7, the payload the bytes after the head, cursor 0); empty when the
// frame is shorter than its head. The frame's buffer becomes the payload's.
std::optional<packet> packetFromFrame(std::string frame);

// The reply's head: length = payload (spliced bytes included) + 8, stored in
// `size` too, and the code (zero bytes where it is shorter than 4). Sent
// before payloadParts(), it needs no copy of the payload.
std::array<char, frameHeadSize> frameHead(packet& p);

// The reply's head followed by the payload, appended to `out`; piped bytes
// are taken out of their pipe for it (a pipe that fails is raised).
void writeFrame(packet& p, std::string& out);

}  // namespace vorn
