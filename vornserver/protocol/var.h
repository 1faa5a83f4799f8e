#pragma once
// The typed variables a payload is made of: each transaction declares its
// request and response as ordered lists of them, and the payload is their
// encodings one after another, without names or separators.
//
// Decoding never fails: short or inconsistent data gives empty texts, "0"
// booleans, zeros, empty byte lists and no rows, and no length field makes
// anything allocate before its bytes are there.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/base/error.h"
#include "vornserver/protocol/packet.h"

namespace vorn {

// The largest text the 16-bit length field can carry.
inline constexpr size_t maxVarTextSize = 65535;

class varBase {
public:
    virtual ~varBase() = default;
    // Decodes one value at the packet's cursor and moves the cursor past what
    // was consumed.
    virtual void withdraw(packet& p) = 0;
    // Appends the encoding at the end of the payload; an error (nothing
    // appended) when the value cannot be represented.
    virtual vesk::Error lodge(packet& p) = 0;
};

// 16-bit byte length, then the bytes. A text whose length field promises more
// than is left decodes empty, with the cursor right after the length field;
// trailing zero bytes are dropped unless the text is nothing else.
class varText : public varBase {
public:
    std::string v;

    void withdraw(packet& p) override;
    vesk::Error lodge(packet& p) override;
    const std::string& get() const { return v; }
};

// Encoded as a text: "1" true, "0" false. A missing or empty value reads "0";
// only the single character "1" is true.
class varBool : public varBase {
public:
    std::string v;

    void withdraw(packet& p) override;
    vesk::Error lodge(packet& p) override;
    bool get() const { return v == "1"; }
    // One character assigned, not a literal copied: g++ 12 at -O2 takes the
    // literal copy for an overlapping one (a false -Wrestrict).
    void set(bool b) { v.assign(1, b ? '1' : '0'); }
};

// Signed big-endian numbers: `varInt` 16-bit, `varInt32` 32-bit, `varInt64`
// two 32-bit halves, low half first. Bytes that are not all there read 0.
template <class T>
class varNumber : public varBase {
public:
    T v = 0;

    void withdraw(packet& p) override;
    vesk::Error lodge(packet& p) override;
};

extern template class varNumber<int16_t>;
extern template class varNumber<int32_t>;
extern template class varNumber<int64_t>;

using varInt = varNumber<int16_t>;
using varInt32 = varNumber<int32_t>;
using varInt64 = varNumber<int64_t>;

// 32-bit byte length, then the bytes, trailing zeros kept.
class varBytes : public varBase {
public:
    std::string v;

    void withdraw(packet& p) override;
    vesk::Error lodge(packet& p) override;
};

// The same encoding decoded without a copy, for large request payloads: `v`
// points into the packet it was decoded from, so it is valid while the
// transaction serves the request (the reply is built in that packet later).
// When the packet's payload ends where the value's bytes would start and the
// packet's stream carries as many, the value is in `stream`, still arriving
// (`v` is empty).
class varBytesRef : public varBase {
public:
    std::string_view v;
    requestStream* stream = nullptr;

    void withdraw(packet& p) override;
    vesk::Error lodge(packet& p) override;
};

// The same encoding for a large reply payload sent without a copy: `v`
// points into a buffer that stays unchanged until the reply is sent (the
// connection's read buffer), which the packet splices in.
// Or the value is the first `piped` bytes held in `pipe` (then `v` is
// empty), sent from the pipe to the socket.
// `v`'s bytes may still be arriving: `arriving` makes them as they are sent.
class varBytesSpliced : public varBase {
public:
    std::string_view v;
    uint32_t piped = 0;
    vesk::io::SplicePipe* pipe = nullptr;
    vesk::ArrivingBytes* arriving = nullptr;

    void withdraw(packet& p) override;
    vesk::Error lodge(packet& p) override;
};

// A 32-bit row count, then each row's element variables in their order. Rows
// are kept encoded in `packet`; encoding decodes them again through the
// element variables, which are left holding the last row.
class varArray : public varBase {
public:
    std::vector<varBase*> vars;  // one row's elements, fields of the transaction
    vorn::packet packet;         // the rows so far
    uint32_t cnt = 0;            // rows held
    uint32_t pos = 0;            // rows pushed since the last reset

    // Decodes the rows into the inner packet. A row that consumes no byte ends
    // the rows (its count included), so a huge count over a short payload
    // costs nothing; `cnt` is the number of rows kept.
    void withdraw(vorn::packet& p) override;
    vesk::Error lodge(vorn::packet& p) override;

    // One more row from the element variables' current values.
    vesk::Error push();
    // No rows, before building a reply.
    void reset();
};

}  // namespace vorn
