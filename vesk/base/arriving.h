#pragma once
// Bytes of a known length that are still being made while their first ones
// are taken: a large reply can go out front to back while the rest of it is
// still being worked, instead of after all of it.

#include <cstddef>

#include "vesk/base/error.h"

namespace vesk {

class ArrivingBytes {
public:
    virtual ~ArrivingBytes() = default;

    // Makes more of the bytes (working on some of them on the calling task)
    // and returns how many from the start are there now; all of them once
    // they are all made. A failure means the rest will never come.
    virtual Result<size_t> advance() = 0;

    // Makes all `total` of them.
    Error arriveAll(size_t total) {
        for (;;) {
            const Result<size_t> there = advance();
            if (there.err) return there.err;
            if (there.value >= total) return {};
        }
    }
};

}  // namespace vesk
