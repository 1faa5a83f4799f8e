/*
 * Turns received frames into packets, decodes and appends big-endian fields, and lays out a reply
 * as a frame. Reads go through peekBytes, which checks the bounds and moves the cursor; copying
 * appends go through grow. A reply's bytes may also stand outside `data`, spliced or piped, and
 * the lengths count them there. The cipher joins both kinds into `data` first, while writeFrame
 * joins piped bytes, waits for arriving ones and then appends the parts in order.
 */
#include "vornserver/protocol/packet.h"

#include <fmt/printf.h>

#include <algorithm>

#include "vesk/base/arriving.h"
#include "vesk/base/failure.h"
#include "vesk/base/pipe.h"
#include "vesk/crypto/aes.h"

namespace vorn {

namespace {

constexpr size_t aesBlock = 16;

// The AES key lengths. decryptData uses this to tell a key of the wrong length, refused with the
// request's code, from another failure to set up the cipher.
bool usableKeySize(size_t n) { return n == 16 || n == 24 || n == 32; }

void storeBig32(char* p, uint32_t v) {
    p[0] = static_cast<char>(v >> 24);
    p[1] = static_cast<char>(v >> 16);
    p[2] = static_cast<char>(v >> 8);
    p[3] = static_cast<char>(v);
}

}  // namespace

uint32_t loadBig32(const char* p) {
    // Read as unsigned: where char is signed, a byte of 0xff would otherwise widen to -1 and set
    // the higher bits too.
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return uint32_t{u[0]} << 24 | uint32_t{u[1]} << 16 | uint32_t{u[2]} << 8 | uint32_t{u[3]};
}

uint16_t loadBig16(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return static_cast<uint16_t>(u[0] << 8 | u[1]);
}

std::string_view packet::payload() const {
    return std::string_view(data).substr(0, std::min<size_t>(dataSize, data.size()));
}

size_t packet::payloadSize() const { return payload().size() + spliced.size() + pipedSize; }

std::array<std::string_view, 3> packet::payloadParts() const {
    const std::string_view held = payload();
    // substr throws when its offset lies past the end, so the offset is clamped to the bytes held.
    // Piped bytes are not among the parts.
    const size_t at = std::min<size_t>(splicedAt, held.size());
    return {held.substr(0, at), spliced, held.substr(at)};
}

size_t packet::remaining() const {
    // A cursor past the end counts as nothing left; the plain subtraction would wrap to a huge
    // length.
    const size_t end = payload().size();
    return cp < end ? end - cp : 0;
}

std::optional<std::string_view> packet::peekBytes(size_t n) {
    if (remaining() < n) return std::nullopt;
    // The view points into `data`, so it is good only until the payload is next changed.
    std::string_view out = payload().substr(cp, n);
    cp += static_cast<uint32_t>(n);
    return out;
}

uint16_t packet::peekInt16() {
    auto b = peekBytes(2);
    return b ? loadBig16(b->data()) : 0;
}

uint32_t packet::peekInt32() {
    auto b = peekBytes(4);
    return b ? loadBig32(b->data()) : 0;
}

uint64_t packet::peekInt64() {
    // Two statements fix the order of the reads, which the operands of a single expression would
    // not. Bytes 00000002 00000001 give 1 << 32 | 2.
    const uint64_t low = peekInt32();
    const uint64_t high = peekInt32();
    return high << 32 | low;
}

void packet::grow(size_t n, char*& at) {
    // Appends go at dataSize: bytes held beyond it are no longer payload.
    data.resize(std::min<size_t>(dataSize, data.size()));
    // With 4 bytes held, `dataSize` 2 and n = 2, the buffer is cut to 2, grows to 4, and `at`
    // points at offset 2. The pointer holds until the next resize.
    data.resize(data.size() + n);
    dataSize = static_cast<uint32_t>(data.size());
    at = data.data() + data.size() - n;
}

void packet::pokeInt16(uint16_t v) {
    char* at;
    grow(2, at);
    at[0] = static_cast<char>(v >> 8);
    at[1] = static_cast<char>(v);
}

void packet::pokeInt32(uint32_t v) {
    char* at;
    grow(4, at);
    storeBig32(at, v);
}

void packet::pokeInt64(uint64_t v) {
    pokeInt32(static_cast<uint32_t>(v));
    pokeInt32(static_cast<uint32_t>(v >> 32));
}

void packet::pokeBytes(std::string_view bytes) {
    if (bytes.empty()) return;
    char* at;
    grow(bytes.size(), at);
    std::copy(bytes.begin(), bytes.end(), at);
}

void packet::pokeSpliced(std::string_view bytes) {
    // There is room for one range only. The copy lands at the end of `data`, at or after
    // `splicedAt`, so it still follows the spliced bytes.
    if (!spliced.empty()) return pokeBytes(bytes);
    data.resize(std::min<size_t>(dataSize, data.size()));
    dataSize = static_cast<uint32_t>(data.size());
    spliced = bytes;
    // Later appends go into `data` from this offset on: 6 bytes before and 4 after give parts of
    // 6, the spliced range, and 4.
    splicedAt = dataSize;
}

vesk::Error packet::awaitArriving() {
    if (arriving == nullptr) return {};
    vesk::Error err = arriving->arriveAll(spliced.size());
    arriving = nullptr;
    return err;
}

vesk::Error packet::joinSpliced() {
    // The wait comes first, since the insert below would copy bytes that have not been made yet.
    if (vesk::Error err = awaitArriving()) return err;
    if (spliced.empty()) return {};
    data.resize(std::min<size_t>(dataSize, data.size()));
    data.insert(std::min<size_t>(splicedAt, data.size()), spliced);
    dataSize = static_cast<uint32_t>(data.size());
    spliced = {};
    splicedAt = 0;
    return {};
}

void packet::pokePiped(vesk::io::SplicePipe& from, uint32_t n) {
    if (n == 0) return;
    data.resize(std::min<size_t>(dataSize, data.size()));
    dataSize = static_cast<uint32_t>(data.size());
    pipe = &from;
    pipedAt = dataSize;
    pipedSize = n;
}

vesk::Error packet::joinPiped() {
    if (pipedSize == 0) return {};
    if (pipe == nullptr) return vesk::fail("The packet's piped bytes are gone");
    data.resize(std::min<size_t>(dataSize, data.size()));
    const size_t at = std::min<size_t>(pipedAt, data.size());
    // Opens a gap for the pipe to fill: with 70000 bytes piped at offset 6, the bytes from offset
    // 6 on move to 70006.
    data.insert(at, pipedSize, '\0');
    dataSize = static_cast<uint32_t>(data.size());
    const uint32_t n = pipedSize;
    // Cleared once the gap is part of `data`, or payloadSize would count these bytes twice; `n`
    // keeps the amount for the take.
    pipedSize = 0;
    pipedAt = 0;
    return pipe->TakeInto(data.data() + at, n);
}

void packet::reset() {
    data.clear();
    dataSize = 0;
    cp = 0;
    spliced = {};
    splicedAt = 0;
    arriving = nullptr;
    pipedAt = 0;
    // A size of 0 already means no piped bytes, so `pipe` itself can stay set.
    pipedSize = 0;
}

vesk::Error packet::cipher(vesk::AesEcb& aes, bool encrypting) {
    // Zero padding to whole blocks, in the payload's own buffer.
    if (vesk::Error err = joinSpliced()) return err;
    if (vesk::Error err = joinPiped()) return err;
    // Drops bytes beyond `dataSize`, so that the padding directly follows the payload.
    data.resize(payload().size());
    // Rounds up to whole blocks: 17 becomes 32, while 16 and 0 stay as they are. Decryption passes
    // here too, so 20 bytes are deciphered as 32.
    data.resize((data.size() + aesBlock - 1) / aesBlock * aesBlock, '\0');
    if (!(encrypting ? aes.Encrypt(data) : aes.Decrypt(data))) return vesk::fail("The packet cipher failed");
    dataSize = static_cast<uint32_t>(data.size());
    size = dataSize + frameHeadSize;
    return {};
}

vesk::Error packet::encryptData(vesk::AesEcb& aes) { return cipher(aes, true); }

vesk::Error packet::decryptData(vesk::AesEcb& aes) { return cipher(aes, false); }

vesk::Error packet::encryptData(std::string_view key) {
    auto aes = vesk::AesEcb::Make(key);
    if (!aes) return vesk::fail(fmt::sprintf("The packet cipher can't be set up with a key of %d bytes", key.size()));
    return cipher(*aes, true);
}

vesk::Error packet::decryptData(std::string_view key) {
    auto aes = vesk::AesEcb::Make(key);
    if (!aes && !usableKeySize(key.size())) {
        // Clients of the retired fixed key reach here without a session key;
        // the refusal names the code only, never the payload.
        return vesk::fail(fmt::sprintf("The client requests '%s' that encrypted by ancient security key", code));
    }
    if (!aes) return vesk::fail("The packet cipher can't be set up");
    return cipher(*aes, false);
}

std::optional<packet> packetFromFrame(std::string frame) {
    if (frame.size() < frameHeadSize) return std::nullopt;
    const uint32_t length = loadBig32(frame.data());
    // Keeps the subtraction below from wrapping: a length of 7 minus the head's 8 would be huge.
    if (length < frameHeadSize) return std::nullopt;
    packet p;
    p.size = length;
    p.code = frame.substr(4, 4);
    frame.erase(0, frameHeadSize);
    // The smaller of the announced and the received payload: length 11 gives at most 3. Bytes
    // beyond it stay in `data` but are not payload.
    p.dataSize = static_cast<uint32_t>(std::min<size_t>(length - frameHeadSize, frame.size()));
    p.data = std::move(frame);
    return p;
}

std::array<char, frameHeadSize> frameHead(packet& p) {
    p.size = static_cast<uint32_t>(p.payloadSize()) + frameHeadSize;
    std::array<char, frameHeadSize> head{};
    storeBig32(head.data(), p.size);
    for (size_t i = 0; i < 4; ++i) head[4 + i] = i < p.code.size() ? p.code[i] : '\0';
    return head;
}

void writeFrame(packet& p, std::string& out) {
    // Piped bytes are taken out of the pipe into their place: this frame is
    // sent from memory.
    if (vesk::Error err = p.joinPiped()) throw vesk::Failure(err);
    // Both steps that can fail come before the first append, so an error leaves `out` unchanged.
    if (vesk::Error err = p.awaitArriving()) throw vesk::Failure(err);
    const auto head = frameHead(p);
    out.append(head.data(), head.size());
    for (std::string_view part : p.payloadParts()) out.append(part);
}

}  // namespace vorn
