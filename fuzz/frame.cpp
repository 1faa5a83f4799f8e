// Fuzz target: one byte stream through the frame reader in reads of sizes the
// input chooses; every frame becomes a packet (as the handler takes it or from
// the whole frame, in turn), is deciphered with a fixed key
// when the input says so, decoded as the variables the input declares, then
// answered: re-encoded, enciphered, written as a frame, read back and compared.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/protocolInput.h"
#include "vesk/crypto/aes.h"
#include "vornserver/protocol/frameReader.h"
#include "vornserver/protocol/packet.h"

namespace {

using fuzzing::inputReader;
using vorn::frameReader;

// Reads the whole of `bytes` as one connection would, expecting one frame.
std::string readBack(const std::string& bytes) {
    frameReader r(std::numeric_limits<uint32_t>::max());
    std::string_view rest = bytes;
    frameReader::state s = frameReader::state::more;
    while (s == frameReader::state::more && !rest.empty()) {
        size_t used = 0;
        s = r.feed(rest, used);
        rest.remove_prefix(used);
    }
    FUZZ_CHECK(s == frameReader::state::frame);
    FUZZ_CHECK(rest.empty());
    return r.takeFrame();
}

// Requests are deciphered under the key text, replies under a cipher kept for
// the whole stream, as a connection may keep one.
void serve(const std::vector<fuzzing::varDecl>& decls, bool enciphered, vesk::AesEcb& kept, std::optional<vorn::packet> p,
           uint32_t length) {
    if (!p) {
        FUZZ_CHECK(length < vorn::frameHeadSize);
        return;
    }
    FUZZ_CHECK(p->size == length && p->dataSize == length - vorn::frameHeadSize && p->cp == 0);
    const std::string code = p->code;
    if (enciphered) {
        FUZZ_CHECK(!p->decryptData(fuzzing::fuzzKey));
        FUZZ_CHECK(p->dataSize % 16 == 0 && p->size == p->dataSize + vorn::frameHeadSize);
    }
    p->cp = 0;
    fuzzing::varSet request(decls);
    request.withdraw(*p);
    const std::vector<std::string> values = request.values();

    // The reply: same code, the decoded values as response variables.
    p->reset();
    request.lodge(*p);
    if (enciphered) FUZZ_CHECK(!p->encryptData(kept));
    std::string reply;
    vorn::writeFrame(*p, reply);
    FUZZ_CHECK(reply.size() == p->dataSize + vorn::frameHeadSize && p->size == reply.size());

    auto back = vorn::packetFromFrame(readBack(reply));
    FUZZ_CHECK(back && back->code == code);
    if (enciphered) FUZZ_CHECK(!back->decryptData(kept));
    fuzzing::varSet answer(decls);
    answer.withdraw(*back);
    FUZZ_CHECK(answer.values() == values);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    inputReader in(std::string_view(reinterpret_cast<const char*>(data), size));
    const std::vector<fuzzing::varDecl> decls = fuzzing::readDecls(in);
    const std::vector<size_t> reads = fuzzing::readSizes(in, 2048);
    const uint8_t flags = in.byte();
    const bool enciphered = flags & 1;
    const bool probe = flags & 2;

    auto kept = vesk::AesEcb::Make(fuzzing::fuzzKey);
    FUZZ_CHECK(kept.has_value());
    frameReader reader(vorn::maxFrameLength, probe);
    std::string_view stream = in.rest();
    size_t frames = 0;
    for (size_t i = 0; !stream.empty(); ++i) {
        const size_t room = reader.space().size();
        FUZZ_CHECK(room > 0 && (reader.received() > 0 || room <= vorn::frameChunkSize));
        const std::string_view offered = stream.substr(0, reads[i % reads.size()]);
        size_t used = 0;
        const frameReader::state s = reader.feed(offered, used);
        FUZZ_CHECK(used == std::min(room, offered.size()));
        stream.remove_prefix(used);
        if (s == frameReader::state::more) continue;
        if (s == frameReader::state::frame) {
            // Alternately as the connection's handler takes it and as the
            // whole frame the tests take.
            const uint32_t length = reader.length();
            std::optional<vorn::packet> p;
            if (frames++ % 2 == 0) {
                p = reader.takePacket();
            } else {
                const std::string frame = reader.takeFrame();
                FUZZ_CHECK(frame.size() == length);
                p = vorn::packetFromFrame(frame);
            }
            serve(decls, enciphered, *kept, std::move(p), length);
            continue;
        }
        // A refused head or the probe ends the connection.
        if (s == frameReader::state::tooLong) FUZZ_CHECK(reader.length() > vorn::maxFrameLength);
        if (s == frameReader::state::probe) FUZZ_CHECK(probe && reader.headIsGet());
        FUZZ_CHECK(reader.space().empty());
        break;
    }
    return 0;
}
