#pragma once
// A buffer kept by its owner (a connection, a worker) for data that passes
// through it, such as a read on its way to the socket: it grows to the
// largest size asked for and is reused after, and its bytes are never
// cleared, so a large read costs neither an allocation nor a fill each time.

#include <cstddef>
#include <memory>

namespace vesk {

class ScratchBuffer {
public:
    // At least `n` bytes of undefined content, valid until the next call.
    char* reserve(size_t n) {
        if (n > capacity_) {
            bytes_.reset();  // the old content is not kept: never two at once
            bytes_ = std::make_unique_for_overwrite<char[]>(n);
            capacity_ = n;
        }
        return bytes_.get();
    }
    size_t capacity() const { return capacity_; }

private:
    std::unique_ptr<char[]> bytes_;
    size_t capacity_ = 0;
};

}  // namespace vesk
