/*
 * Turns file operations into single requests on a WireClient and unpacks their answers into a
 * WireAnswer. Each method writes its values in the order the request expects, sends them with
 * call(), reads the common head through wireAnswerHead() and then whatever that request adds. The
 * session ID from registerWireSession() goes into the requests that name a session, and the handle
 * that open() returns in `value` is what write(), read() and close() take. A refusal is returned
 * to the caller, while a missing or short answer throws.
 */
#include "testing/wireFiles.h"

#include <stdexcept>

namespace vtest {

namespace {

// The halves carry bits, not signed numbers: offset 0x100000005 splits into low 5 and high 1, and
// a low half of 0xffffffff travels as -1.
int32_t low(uint64_t v) { return static_cast<int32_t>(v & 0xffffffffu); }
int32_t high(uint64_t v) { return static_cast<int32_t>(v >> 32); }

}  // namespace

// Must be the first read on an answer, because it moves `in` past the two leading values.
WireAnswer wireAnswerHead(WireReader& in) {
    WireAnswer a;
    a.ok = in.boolean();
    a.text = in.text();
    return a;
}

std::string registerWireSession(WireClient& c, const std::string& mac, const std::string& machineName) {
    WireWriter w;
    w.text(mac).text(machineName);
    WireReader in = c.call("L901", w).reader();
    const WireAnswer a = wireAnswerHead(in);
    // Tested before the ID is read, so a refusal need not carry one.
    if (!a.ok) throw std::runtime_error("L901 refused: " + a.text);
    return in.text();
}

WireAnswer WireFiles::open(const std::string& path, const WireOpen& how) {
    WireWriter w;
    w.text(path).boolean(how.readonly).boolean(how.existOnly).boolean(how.directory).text(sessionID).boolean(false)
        .int64(0).text(how.letter).int32(static_cast<int32_t>(how.processHash));
    WireReader in = c_.call("O101", w).reader();
    WireAnswer a = wireAnswerHead(in);
    // Read whatever `ok` says, so a refusal must hold these eight bytes too or the reader throws.
    a.value = in.int64();
    return a;
}

WireAnswer WireFiles::create(const std::string& path, bool directory) {
    WireWriter w;
    w.text(path).boolean(false).boolean(false).boolean(directory).text(sessionID).boolean(false).int64(0);
    WireReader in = c_.call("C102", w).reader();
    WireAnswer a = wireAnswerHead(in);
    a.value = in.int16();
    return a;
}

WireAnswer WireFiles::write(int64_t handle, uint64_t offset, const std::string& data) {
    WireWriter w;
    // The size goes out twice: as the length field of the byte list and as the value after it.
    w.int64(handle).text(sessionID).int32(low(offset)).int32(high(offset)).bytes(data)
        .int32(static_cast<int32_t>(data.size()));
    const wireCipher cipher = imageEnciphered ? enciphered : plain;
    WireReader in = c_.call("W101", w, cipher).reader();
    WireAnswer a = wireAnswerHead(in);
    a.value = in.int32();
    return a;
}

WireAnswer WireFiles::read(int64_t handle, uint64_t offset, uint32_t count) {
    WireWriter w;
    w.int64(handle).text(sessionID).int32(low(offset)).int32(high(offset)).int32(static_cast<int32_t>(count));
    // Covers request and answer alike, so the client needs its session key before imageEnciphered
    // is set.
    const wireCipher cipher = imageEnciphered ? enciphered : plain;
    WireReader in = c_.call("R101", w, cipher).reader();
    WireAnswer a = wireAnswerHead(in);
    // The data comes before its count here; swapping the two reads would take the list's length
    // for the count.
    a.bytes = in.bytes();
    a.value = in.int32();
    return a;
}

WireAnswer WireFiles::close(int64_t handle, uint64_t readTotal, uint64_t writeTotal) {
    WireWriter w;
    w.int64(handle).int32(low(readTotal)).int32(high(readTotal)).int32(low(writeTotal)).int32(high(writeTotal))
        .text(sessionID).int16(0).text("");
    WireReader in = c_.call("C201", w).reader();
    return wireAnswerHead(in);
}

WireAnswer WireFiles::setEndOfFile(const std::string& path, uint64_t length) {
    WireWriter w;
    // Low half then high half gives the same eight bytes as one int64(), the form truncate() uses.
    w.text(path).int32(low(length)).int32(high(length)).int64(0);
    WireReader in = c_.call("S103", w).reader();
    return wireAnswerHead(in);
}

WireAnswer WireFiles::truncate(const std::string& path, int64_t length) {
    WireWriter w;
    w.text(path).int64(length);
    WireReader in = c_.call("TRCT", w).reader();
    WireAnswer a = wireAnswerHead(in);
    a.value = in.int16();
    return a;
}

}  // namespace vtest
