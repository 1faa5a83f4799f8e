// Fuzz target: a client's byte stream served as a connection serves it, short
// of the database. The frame reader gathers the frames in reads of sizes the
// input chooses, a logged-in session's large write split off before its data
// as the connection splits it; the dispatcher makes each frame the
// transaction of its code over the server's own code table; the request is
// deciphered under the session key the input chooses and decoded; the codes
// served before a login whose work needs no database are served; and the
// reply is encoded. A refused frame, code or key must be refused with an
// error, never a crash; what was decoded must encode to what it decodes from,
// and so must the payload read as the type's reply, as a client reads one.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/protocolInput.h"
#include "vesk/base/failure.h"
#include "vornserver/codetable/trTable.h"
#include "vornserver/core/common.h"
#include "vornserver/files/trWriteFile.h"
#include "vornserver/protocol/codeTable.h"
#include "vornserver/protocol/frameReader.h"
#include "vornserver/protocol/packet.h"
#include "vornserver/protocol/requestStream.h"
#include "vornserver/protocol/session.h"
#include "vornserver/protocol/sessionHandler.h"
#include "vornserver/protocol/trcreate.h"

namespace {

using fuzzing::inputReader;
using vorn::frameReader;
using vorn::varBase;

// Frames served of one input at most: many tiny frames cost no more than a
// few large ones.
constexpr size_t maxFrames = 64;

// The codes served before a login whose work asks neither the database nor
// the settings store, runs no program and keeps nothing: their process runs
// too. Of the others served before a login, GMIF, MPDI, L100, L101, KARP and
// the inquiries of MSP1 ask the database, KAGS and KASA write the settings
// store, KAMI runs df, and SIAM registers what it is given, with a task of
// its own.
constexpr std::array<std::string_view, 20> workedCodes = {
    "C901", "C902", "CHCK", "GSK1", "GWDA", "GWDI", "GWDS", "KAAU", "KABK", "KABS",
    "KACP", "KAGG", "KAR1", "KARS", "KARU", "KAST", "KASU", "KAUI", "MPLO", "SC01"};

bool worked(std::string_view code) {
    return std::find(workedCodes.begin(), workedCodes.end(), code) != workedCodes.end();
}

bool usableKey(std::string_view key) { return key.size() == 16 || key.size() == 24 || key.size() == 32; }

// The client's end of the connection: the stream, handed over in reads of the
// sizes the input chose, in turn.
class peer {
public:
    peer(std::string_view stream, std::vector<size_t> reads) : all_(stream), reads_(std::move(reads)) {}

    // One read into `into`: its count, nothing once the stream is over (the
    // client closed the connection).
    std::optional<size_t> read(std::span<char> into) {
        if (at_ == all_.size()) return std::nullopt;
        const size_t n = std::min({into.size(), reads_[next_++ % reads_.size()], all_.size() - at_});
        std::memcpy(into.data(), all_.data() + at_, n);
        at_ += n;
        return n;
    }
    bool over() const { return at_ == all_.size(); }
    size_t offset() const { return at_; }
    // `n` bytes of the stream from offset `at` on, as far as it goes.
    std::string_view bytes(size_t at, size_t n) const { return all_.substr(at, n); }

private:
    std::string_view all_;
    std::vector<size_t> reads_;
    size_t next_ = 0;
    size_t at_ = 0;
};

// The encoding of `vars` in order: a decoded value always fits it.
std::string encode(const std::vector<varBase*>& vars) {
    vorn::packet p;
    for (varBase* v : vars) FUZZ_CHECK(!v->lodge(p));
    p.joinSpliced();
    return std::string(p.payload());
}

// The rows an array holds are the rows pushed from the values decoded out of
// them again.
void checkRows(const std::vector<varBase*>& vars) {
    for (varBase* v : vars) {
        auto* held = dynamic_cast<vorn::varArray*>(v);
        if (held == nullptr) continue;
        vorn::varArray again;
        again.vars = held->vars;
        vorn::packet rows;
        rows.pokeBytes(held->packet.payload());
        for (uint32_t row = 0; row < held->cnt; ++row) {
            for (varBase* e : held->vars) e->withdraw(rows);
            FUZZ_CHECK(!again.push());
        }
        FUZZ_CHECK(rows.remaining() == 0);
        FUZZ_CHECK(again.cnt == held->cnt && again.pos == held->cnt);
        FUZZ_CHECK(again.packet.payload() == held->packet.payload());
    }
}

std::vector<varBase*>& side(vorn::base& t, bool reply) { return reply ? t.res : t.req; }

// `bytes` decoded as the request (or the reply) of a fresh object of `row`'s
// type, and the encoding of what was decoded; `whole`: every byte was taken.
std::string decodeEncode(const vorn::trCode& row, bool reply, std::string_view bytes, bool whole = false) {
    std::unique_ptr<vorn::base> t = row.factory();
    t->setVars();
    vorn::packet p;
    p.pokeBytes(bytes);
    for (varBase* v : side(*t, reply)) {
        v->withdraw(p);
        FUZZ_CHECK(p.cp <= p.dataSize);
    }
    if (whole) FUZZ_CHECK(p.remaining() == 0);
    checkRows(side(*t, reply));
    return encode(side(*t, reply));
}

// What a side decoded from `bytes` encodes to decodes to the same again;
// `whole`: `bytes` is a whole encoding of the side.
void roundTrip(const vorn::trCode& row, bool reply, std::string_view bytes, bool whole = false) {
    const std::string once = decodeEncode(row, reply, bytes, whole);
    FUZZ_CHECK(decodeEncode(row, reply, once, true) == once);
}

// A streamed write decodes as the whole frame does: the same fields, its data
// handed over in order as the frame holds it, its count after the data.
bool checkStreamedWrite(vorn::trWriteFile& streamed, vorn::requestStream& stream, const vorn::trCode& row,
                        std::string_view frame, vorn::session& s, bool collect) {
    FUZZ_CHECK(streamed.buffer.stream == &stream && streamed.buffer.v.empty());
    std::optional<vorn::trWriteFile> whole;
    if (frame.size() == streamed.packet.size) {
        auto p = vorn::packetFromFrame(std::string(frame));
        FUZZ_CHECK(p.has_value());
        whole.emplace();
        whole->packet = std::move(*p);
        whole->cipher = row.cipher;
        whole->setVars();
        whole->setReq();
        FUZZ_CHECK(whole->handle.v == streamed.handle.v && whole->sessionID.v == streamed.sessionID.v);
        FUZZ_CHECK(whole->posLow.v == streamed.posLow.v && whole->posHigh.v == streamed.posHigh.v);
    }
    std::string data;
    if (collect) {
        const auto got = stream.collect(s.readBuffer);
        if (!got.err) data.assign(got.value.data(), got.value.size());
        FUZZ_CHECK(!got.err == whole.has_value());
    } else {
        const uint64_t position = static_cast<uint64_t>(static_cast<uint32_t>(streamed.posHigh.v)) << 32 |
                                  static_cast<uint32_t>(streamed.posLow.v);
        size_t used = 0;
        const vesk::Error err = stream.forEach(
            [&](std::string_view piece, size_t at) {
                FUZZ_CHECK(at == data.size() && !piece.empty());
                data += piece;
                return vesk::Error();
            },
            used, position);
        FUZZ_CHECK(!err == whole.has_value() && used == data.size());
    }
    FUZZ_CHECK(stream.finish() == whole.has_value());
    if (!whole) {
        FUZZ_CHECK(stream.failed());
        return false;
    }
    FUZZ_CHECK(data == whole->buffer.v && data.size() == stream.size());
    FUZZ_CHECK(stream.tail().size() == vorn::streamedWriteTail);
    FUZZ_CHECK(static_cast<int32_t>(vorn::loadBig32(stream.tail().data())) == whole->bytesToWrite.v);
    FUZZ_CHECK(stream.taken() + vorn::frameHeadSize + streamed.packet.dataSize == frame.size());
    return true;
}

// The refusal the dispatcher owes a frame of `length` bytes and `code`, or
// nothing when it must make an object of it.
std::optional<std::string> refusalOf(uint32_t length, const std::string& code) {
    if (length < vorn::frameHeadSize) return "Can't recognized packet";
    if (vorn::common.VornServerInfo.ServerInfo.KelmWendalMode && !vorn::common.basicTRs.contains(code) &&
        !vorn::common.wendalTRs.contains(code)) {
        return "The TR '" + code + "' not allowed to processing in the Kelm Wendal mode";
    }
    const vorn::trCode* row = vorn::findTrCode(code);
    if (row == nullptr || row->factory == nullptr) return "Unrecognized TR code " + code;
    return std::nullopt;
}

// A streamed write's frame as the client sent it (as far as it did), and
// whether its data is taken whole rather than piece by piece.
struct streamedFrame {
    vorn::requestStream* stream = nullptr;
    std::string_view frame;
    bool collect = false;
};

// Serves the request `t` of `row` as the connection does, short of sending
// the reply; false when the connection ends with it.
bool serve(vorn::base& t, const vorn::trCode& row, vorn::session& s, frameReader& reader,
           const streamedFrame& streamed) {
    const bool secure = vorn::cipherOn(t.cipher);
    t.init(s);
    t.setVars();
    try {
        t.setReq();
    } catch (const vesk::Failure& f) {
        // Only a key the cipher cannot take refuses a request.
        FUZZ_CHECK(secure && !usableKey(s.securityKey) && !f.error().text().empty());
        return false;
    }
    FUZZ_CHECK(!secure || usableKey(s.securityKey));
    FUZZ_CHECK(t.packet.cp <= t.packet.dataSize);
    checkRows(t.req);
    const auto* write = dynamic_cast<const vorn::trWriteFile*>(&t);
    if (write == nullptr || write->buffer.stream == nullptr) {
        const std::string request = encode(t.req);
        FUZZ_CHECK(decodeEncode(row, false, request, true) == request);
        // The payload as a client would read it, were it the reply.
        roundTrip(row, true, t.packet.payload());
    }

    if (worked(t.packet.code)) {
        // The key exchange's key is random: later frames would decode
        // differently at each run of the same input.
        const std::string key = s.securityKey;
        const bool goesOn = t.process(s);
        s.securityKey = key;
        if (!goesOn) return false;
    }
    // What the request left of its data is taken before the answer.
    if (streamed.stream != nullptr) {
        auto& streamedWrite = dynamic_cast<vorn::trWriteFile&>(t);
        if (!checkStreamedWrite(streamedWrite, *streamed.stream, row, streamed.frame, s, streamed.collect)) {
            return false;
        }
    }
    try {
        t.setRes();
    } catch (const vesk::Failure& f) {
        FUZZ_CHECK(secure && !usableKey(t.secretKey) && !f.error().text().empty());
        return false;
    }
    vorn::packet& out = t.packet;
    FUZZ_CHECK(out.code == row.code);
    const auto head = vorn::frameHead(out);
    FUZZ_CHECK(out.size == out.payloadSize() + vorn::frameHeadSize && vorn::loadBig32(head.data()) == out.size);
    std::string reply = encode(t.res);
    if (secure) {
        vorn::packet clear = out;
        FUZZ_CHECK(!clear.decryptData(t.secretKey));
        const std::string_view plain = clear.payload();
        FUZZ_CHECK(plain.size() - reply.size() < 16 && plain.substr(0, reply.size()) == reply);
        FUZZ_CHECK(plain.find_first_not_of('\0', reply.size()) == std::string_view::npos);
    } else {
        std::string sent;
        for (std::string_view part : out.payloadParts()) sent += part;
        FUZZ_CHECK(sent == reply);
    }
    // An empty truth value reads "0": the reply's own values need not come back
    // as they were, what the client decodes must.
    roundTrip(row, true, reply, true);
    reader.recycle(std::move(out.data));
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vorn::initCommon();
    vorn::installCodeTable(vorn::serverCodeTable());
    for (std::string_view code : workedCodes) FUZZ_CHECK(vorn::preLoginCode(code) && vorn::findTrCode(code));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    inputReader in(std::string_view(reinterpret_cast<const char*>(data), size));
    const std::span<const vorn::trCode> table = vorn::trCodes();
    const uint8_t choice = in.byte();
    std::string code;
    if (choice == fuzzing::wireRawCode) {
        for (int i = 0; i < 4; ++i) code += static_cast<char>(in.byte());
    } else {
        code = table[choice % table.size()].code;
    }
    const std::string key = fuzzing::wireKey(in.byte());
    const uint8_t flags = in.byte();
    std::vector<size_t> reads = fuzzing::readSizes(in, 65536);
    uint32_t length = 0;
    if (flags & fuzzing::ownLength) {
        for (int i = 0; i < 4; ++i) length = length << 8 | in.byte();
    }

    auto& server = vorn::common.VornServerInfo.ServerInfo;
    server.KelmWendalMode = (flags & fuzzing::wendalMode) != 0;
    server.EncryptFileImageTransfer = (flags & fuzzing::imageTransfer) != 0;

    // The first frame: the code's, its payload enciphered when asked for.
    vorn::packet first;
    first.code = code;
    first.pokeBytes(in.rest());
    if ((flags & fuzzing::encipher) && usableKey(key)) FUZZ_CHECK(!first.encryptData(key));
    std::string stream;
    vorn::writeFrame(first, stream);
    if (flags & fuzzing::ownLength) {
        for (int i = 0; i < 4; ++i) stream[i] = static_cast<char>(length >> (24 - 8 * i));
    }

    vorn::session s;
    s.securityKey = key;
    s.logined = (flags & fuzzing::afterLogin) != 0;
    frameReader reader(s.logined ? vorn::maxFrameLength : vorn::preLoginFrameLength, (flags & fuzzing::probe) != 0);
    peer client(stream, std::move(reads));
    const vorn::requestStream::reader read = [&client](std::span<char> into) { return client.read(into); };

    for (size_t frames = 0; frames < maxFrames && !client.over(); ++frames) {
        // As the connection gathers a frame: a large write is taken up as
        // soon as its head is in.
        const size_t frameAt = client.offset();
        frameReader::state state = reader.current();
        bool candidate = false;
        while (state == frameReader::state::more && !candidate) {
            const bool headIn = reader.inBody();
            const std::optional<size_t> n = client.read(reader.space());
            if (!n) return 0;  // the client left within the frame
            state = reader.commit(*n);
            candidate = !headIn && state == frameReader::state::more && vorn::streamCandidate(s, reader);
        }
        if (state == frameReader::state::probe) {
            FUZZ_CHECK((flags & fuzzing::probe) && reader.headIsGet());
            return 0;
        }
        if (state == frameReader::state::tooLong) {
            FUZZ_CHECK(reader.length() > reader.limit());
            return 0;
        }

        // Taken before a split starts the reader over.
        const uint32_t frameLength = reader.length();
        const std::string frameCode = reader.codeSoFar();
        const std::optional<std::string> refusal = refusalOf(frameLength, frameCode);
        std::optional<vorn::requestStream> body;
        std::optional<vorn::packet> streamed;
        if (candidate) {
            bool ended = false;
            streamed = vorn::startWriteStream(s, reader, read, body, ended);
            if (ended) return 0;
            if (!streamed) {
                // Not streamed after all: read whole.
                while (state == frameReader::state::more) {
                    const std::optional<size_t> n = client.read(reader.space());
                    if (!n) return 0;
                    state = reader.commit(*n);
                }
            }
        }

        vesk::Result<std::unique_ptr<vorn::base>> created{nullptr, {}};
        if (streamed) {
            streamed->stream = &*body;
            created = vorn::trcreate(std::move(streamed));
        } else if (frames % 2 == 0) {
            created = vorn::trcreate(reader.takePacket());
        } else {
            std::string frame = reader.takeFrame();
            FUZZ_CHECK(frame.size() == frameLength);
            created = vorn::trcreate(std::move(frame));
        }
        if (refusal) {
            FUZZ_CHECK(created.err && created.value == nullptr && created.err.text() == *refusal);
            return 0;
        }
        FUZZ_CHECK(!created.err && created.value != nullptr);
        vorn::base& t = *created.value;
        const vorn::trCode& row = *vorn::findTrCode(frameCode);
        FUZZ_CHECK(t.packet.code == frameCode && t.cipher == row.cipher && t.packet.size == frameLength);
        FUZZ_CHECK(t.packet.stream == (body ? &*body : nullptr));
        FUZZ_CHECK(body || t.packet.dataSize == frameLength - vorn::frameHeadSize);

        streamedFrame split;
        if (body) split = {&*body, client.bytes(frameAt, frameLength), (flags & fuzzing::collect) != 0};
        if (!serve(t, row, s, reader, split)) return 0;
        // Before a login a code the login gate does not pass ends the
        // connection (it was decoded here all the same).
        if (!s.logined && !vorn::preLoginCode(frameCode)) return 0;
    }
    return 0;
}
