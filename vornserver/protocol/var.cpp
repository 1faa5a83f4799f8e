#include "vornserver/protocol/var.h"

#include "vesk/base/arriving.h"
#include "vornserver/protocol/requestStream.h"

namespace vorn {

namespace {

// The text rule shared by texts and booleans: false when the field gives no
// value (too short for its length, a zero length or not enough bytes).
bool withdrawText(packet& p, std::string& v) {
    v.clear();
    if (p.remaining() < 2) return false;
    const uint16_t n = p.peekInt16();
    if (n == 0) return false;
    auto bytes = p.peekBytes(n);
    if (!bytes) return false;  // the cursor stays after the length field
    const size_t last = bytes->find_last_not_of('\0');
    v.assign(last == std::string_view::npos ? *bytes : bytes->substr(0, last + 1));
    return true;
}

vesk::Error lodgeText(packet& p, const std::string& v) {
    // A wrapped length would corrupt the whole frame for the client.
    if (v.size() > maxVarTextSize) return vesk::fail("A text longer than 65535 bytes can't be sent");
    p.pokeInt16(static_cast<uint16_t>(v.size()));
    p.pokeBytes(v);
    return {};
}

}  // namespace

void varText::withdraw(packet& p) { withdrawText(p, v); }

vesk::Error varText::lodge(packet& p) { return lodgeText(p, v); }

void varBool::withdraw(packet& p) {
    if (!withdrawText(p, v)) v = "0";
}

vesk::Error varBool::lodge(packet& p) { return lodgeText(p, v); }

template <class T>
void varNumber<T>::withdraw(packet& p) {
    if constexpr (sizeof(T) == 2) {
        v = static_cast<T>(p.peekInt16());
    } else if constexpr (sizeof(T) == 4) {
        v = static_cast<T>(p.peekInt32());
    } else {
        v = static_cast<T>(p.peekInt64());
    }
}

template <class T>
vesk::Error varNumber<T>::lodge(packet& p) {
    if constexpr (sizeof(T) == 2) {
        p.pokeInt16(static_cast<uint16_t>(v));
    } else if constexpr (sizeof(T) == 4) {
        p.pokeInt32(static_cast<uint32_t>(v));
    } else {
        p.pokeInt64(static_cast<uint64_t>(v));
    }
    return {};
}

template class varNumber<int16_t>;
template class varNumber<int32_t>;
template class varNumber<int64_t>;

namespace {

// Only bytes already in the payload are taken, whatever the length says.
std::string_view withdrawBytes(packet& p) {
    const uint32_t n = p.peekInt32();
    if (n == 0) return {};
    return p.peekBytes(n).value_or(std::string_view());
}

vesk::Error lodgeBytes(packet& p, std::string_view v) {
    if (v.size() > UINT32_MAX) return vesk::fail("A byte list longer than 4294967295 bytes can't be sent");
    p.pokeInt32(static_cast<uint32_t>(v.size()));
    p.pokeBytes(v);
    return {};
}

}  // namespace

void varBytes::withdraw(packet& p) { v.assign(withdrawBytes(p)); }

vesk::Error varBytes::lodge(packet& p) { return lodgeBytes(p, v); }

void varBytesRef::withdraw(packet& p) {
    stream = nullptr;
    const uint32_t before = p.cp;
    const uint32_t n = p.peekInt32();
    if (p.stream != nullptr && p.cp != before && p.remaining() == 0 && n == p.stream->size()) {
        stream = p.stream;
        v = {};
        return;
    }
    p.cp = before;
    v = withdrawBytes(p);
}

vesk::Error varBytesRef::lodge(packet& p) { return lodgeBytes(p, v); }

void varBytesSpliced::withdraw(packet& p) { v = withdrawBytes(p); }

vesk::Error varBytesSpliced::lodge(packet& p) {
    if (v.size() + piped > UINT32_MAX) return vesk::fail("A byte list longer than 4294967295 bytes can't be sent");
    p.pokeInt32(static_cast<uint32_t>(v.size() + piped));
    if (piped != 0 && pipe != nullptr) p.pokePiped(*pipe, piped);
    // Bytes still arriving stay so only as the packet's one spliced range;
    // copied, they must all be there first.
    const bool splicedHere = p.spliced.empty() && !v.empty();
    if (arriving != nullptr && !splicedHere) {
        if (vesk::Error err = arriving->arriveAll(v.size())) return err;
    }
    p.pokeSpliced(v);
    if (arriving != nullptr && splicedHere) p.arriving = arriving;
    return {};
}

void varArray::withdraw(vorn::packet& p) {
    const uint32_t count = p.peekInt32();
    reset();
    for (uint32_t row = 0; row < count; ++row) {
        const uint32_t before = p.cp;
        for (varBase* e : vars) e->withdraw(p);
        if (p.cp == before) break;
        for (varBase* e : vars) {
            // A decoded value always fits its own encoding.
            (void)e->lodge(packet);
        }
        ++cnt;
    }
}

vesk::Error varArray::lodge(vorn::packet& p) {
    p.pokeInt32(cnt);
    packet.cp = 0;
    for (uint32_t row = 0; row < cnt; ++row) {
        for (varBase* e : vars) {
            e->withdraw(packet);
            // Values decoded from rows always fit their encoding again.
            if (vesk::Error err = e->lodge(p)) return err;
        }
    }
    return {};
}

vesk::Error varArray::push() {
    const uint32_t mark = packet.dataSize;
    for (varBase* e : vars) {
        if (vesk::Error err = e->lodge(packet)) {
            packet.dataSize = mark;
            packet.data.resize(mark);
            return err;
        }
    }
    ++cnt;
    ++pos;
    return {};
}

void varArray::reset() {
    cnt = 0;
    pos = 0;
    packet.reset();
}

}  // namespace vorn
