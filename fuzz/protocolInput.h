#pragma once
// The input layout shared by the protocol fuzz targets and the seed writer,
// and the variable sets they decode, re-encode and compare.
//
// Layout, front to back:
//   1 byte       number of variables (mod 9)
//   per variable 1 byte kind (mod 7: text, bool, int, int32, int64, bytes,
//                array); an array is followed by 1 byte whose low 2 bits give
//                its 0..3 element kinds, 1 byte each (mod 6, no arrays)
//   frame target only:
//   1 byte       number of read sizes (mod 8, plus 1), then each read size as
//                2 bytes big-endian (mod 2048, plus 1), used in turn
//   1 byte       flags: bit 0 decipher every frame with fuzzKey, bit 1 the
//                reader tells the discovery probe
//   the rest     the payload (vars target) or the byte stream (frame target)
//
// The wire target's layout (wireInput below), front to back:
//   1 byte       the first frame's code: 255 takes the next 4 bytes as they
//                are (a code of any kind, known or not), any other value the
//                code table's row (value mod rows)
//   1 byte       the session key (wireKey)
//   1 byte       flags (wireFlag)
//   1 byte       number of read sizes (mod 8, plus 1), then each read size as
//                2 bytes big-endian (plus 1), used in turn
//   4 bytes      the frame's length field, with wireFlag::ownLength only
//   the rest     the first frame's payload, enciphered under the session key
//                with wireFlag::encipher; bytes beyond a length field that
//                ends the frame early are the next frames

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "vornserver/protocol/var.h"

namespace fuzzing {

inline constexpr std::string_view fuzzKey = "fuzz-session-key";  // 16 bytes: AES-128

// The wire target's flags.
enum wireFlag : uint8_t {
    encipher = 1,       // the payload is enciphered under the session key
    afterLogin = 2,     // the session is logged in: large frames, large writes streamed
    wendalMode = 4,     // kelm_wendal_mode
    imageTransfer = 8,  // encrypt_file_image_transfer
    ownLength = 16,     // the length field is the input's, not the payload's
    probe = 32,         // the reader tells the discovery probe
    collect = 64,       // a streamed write's data is taken whole, not piece by piece
};

inline constexpr uint8_t wireRawCode = 255;

// The wire target's session key of `choice`: bits 0-1 0 none, 1 fuzzKey,
// 2 32 bytes, 3 the first (bits 2-7) bytes of a 63-byte text, so that every
// length a client could bring, good or bad, occurs.
inline std::string wireKey(uint8_t choice) {
    static constexpr std::string_view text = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ!";
    switch (choice & 3) {
        case 0: return {};
        case 1: return std::string(fuzzKey);
        case 2: return std::string(text.substr(0, 32));
        default: return std::string(text.substr(0, choice >> 2));
    }
}

enum kind : uint8_t { text, boolean, int16, int32, int64, bytes, array, kindCount };

struct varDecl {
    kind k = text;
    std::vector<kind> elements;  // arrays only
};

// Reads the input front to back; past the end every read gives 0.
class inputReader {
public:
    explicit inputReader(std::string_view in) : in_(in) {}
    uint8_t byte() {
        if (in_.empty()) return 0;
        const auto b = static_cast<uint8_t>(in_.front());
        in_.remove_prefix(1);
        return b;
    }
    std::string_view rest() const { return in_; }

private:
    std::string_view in_;
};

// The read sizes: a count byte, then 2 bytes each (mod `modulus`, plus 1).
inline std::vector<size_t> readSizes(inputReader& in, size_t modulus) {
    std::vector<size_t> reads(in.byte() % 8 + 1);
    for (size_t& r : reads) {
        const size_t high = in.byte();
        r = (high << 8 | in.byte()) % modulus + 1;
    }
    return reads;
}

// A wire target input: the first frame of `code` (4 bytes: given as they are)
// with `payload` in reads of `reads` bytes (each 1 to 65536).
inline std::string wireInput(std::string_view code, uint8_t key, uint8_t flags, const std::vector<size_t>& reads,
                             std::string_view payload, uint32_t length = 0) {
    std::string out{static_cast<char>(wireRawCode)};
    out += code;
    out += static_cast<char>(key);
    out += static_cast<char>(flags);
    out += static_cast<char>(reads.size() - 1);
    for (size_t r : reads) {
        out += static_cast<char>((r - 1) >> 8);
        out += static_cast<char>(r - 1);
    }
    if (flags & ownLength) {
        for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(length >> shift);
    }
    out += payload;
    return out;
}

inline std::vector<varDecl> readDecls(inputReader& in) {
    std::vector<varDecl> decls(in.byte() % 9);
    for (varDecl& d : decls) {
        d.k = static_cast<kind>(in.byte() % kindCount);
        if (d.k != array) continue;
        d.elements.resize(in.byte() & 3);
        for (kind& e : d.elements) e = static_cast<kind>(in.byte() % array);
    }
    return decls;
}

// The variables of one declaration list, owned, in wire order.
class varSet {
public:
    explicit varSet(const std::vector<varDecl>& decls) {
        for (const varDecl& d : decls) {
            if (d.k != array) {
                top_.push_back(make(d.k));
                continue;
            }
            auto arr = std::make_unique<vorn::varArray>();
            for (kind e : d.elements) {
                owned_.push_back(make(e));
                arr->vars.push_back(owned_.back().get());
            }
            top_.push_back(std::move(arr));
        }
    }

    void withdraw(vorn::packet& p) {
        for (auto& v : top_) {
            v->withdraw(p);
            FUZZ_CHECK(p.cp <= p.dataSize && p.cp <= p.data.size());
        }
    }

    // Decoded values always fit their encoding.
    void lodge(vorn::packet& p) {
        for (auto& v : top_) FUZZ_CHECK(!v->lodge(p));
    }

    // Every decoded value as bytes, for comparing two decodings.
    std::vector<std::string> values() const {
        std::vector<std::string> out;
        for (const auto& v : top_) out.push_back(valueOf(*v));
        return out;
    }

private:
    static std::unique_ptr<vorn::varBase> make(kind k) {
        switch (k) {
            case text: return std::make_unique<vorn::varText>();
            case boolean: return std::make_unique<vorn::varBool>();
            case int16: return std::make_unique<vorn::varInt>();
            case int32: return std::make_unique<vorn::varInt32>();
            case int64: return std::make_unique<vorn::varInt64>();
            default: return std::make_unique<vorn::varBytes>();
        }
    }

    static std::string valueOf(const vorn::varBase& v) {
        if (auto* t = dynamic_cast<const vorn::varText*>(&v)) {
            FUZZ_CHECK(t->v.size() <= vorn::maxVarTextSize);
            // Trailing zeros are dropped unless the text is nothing else.
            FUZZ_CHECK(t->v.empty() || t->v.back() != '\0' || t->v.find_first_not_of('\0') == std::string::npos);
            return "t" + t->v;
        }
        if (auto* b = dynamic_cast<const vorn::varBool*>(&v)) {
            FUZZ_CHECK(!b->v.empty());
            FUZZ_CHECK(b->get() == (b->v == "1"));
            return "b" + b->v;
        }
        if (auto* i = dynamic_cast<const vorn::varInt*>(&v)) return "i" + std::to_string(i->v);
        if (auto* i = dynamic_cast<const vorn::varInt32*>(&v)) return "l" + std::to_string(i->v);
        if (auto* i = dynamic_cast<const vorn::varInt64*>(&v)) return "q" + std::to_string(i->v);
        if (auto* b = dynamic_cast<const vorn::varBytes*>(&v)) return "y" + b->v;
        const auto& a = dynamic_cast<const vorn::varArray&>(v);
        FUZZ_CHECK(a.packet.dataSize == a.packet.data.size());
        if (a.vars.empty()) FUZZ_CHECK(a.cnt == 0);
        return "a" + std::to_string(a.cnt) + ":" + a.packet.data;
    }

    std::vector<std::unique_ptr<vorn::varBase>> top_;
    std::vector<std::unique_ptr<vorn::varBase>> owned_;
};

// Decodes `p` with `decls`, encodes the values into a fresh payload, decodes
// that again and checks that nothing changed and nothing was left over.
inline std::vector<std::string> decodeAndRoundTrip(const std::vector<varDecl>& decls, vorn::packet& p) {
    varSet first(decls);
    first.withdraw(p);
    vorn::packet again;
    first.lodge(again);
    varSet second(decls);
    second.withdraw(again);
    FUZZ_CHECK(again.remaining() == 0);
    const std::vector<std::string> values = first.values();
    FUZZ_CHECK(second.values() == values);
    return values;
}

}  // namespace fuzzing
