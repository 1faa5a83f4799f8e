#pragma once
// Memory given back to the system after a busy spell: the allocator keeps the
// freed buffers of thousands of connections for itself, so a server would
// otherwise stay at its peak size long after a flood has gone.

#include <malloc.h>

#include <algorithm>
#include <cstddef>

namespace vesk {

// Told how many connections are open now and then, by the one task that
// keeps them: once they have fallen to a quarter of a peak of at least
// `threshold` (a flood, not a busy day), the free memory of every allocator
// arena goes back.
class PeakTrim {
public:
    explicit PeakTrim(std::size_t threshold = 1024) : threshold_(threshold) {}

    void seen(std::size_t open) {
        peak_ = std::max(peak_, open);
        if (peak_ >= threshold_ && open <= peak_ / 4) {
            ::malloc_trim(0);
            peak_ = open;
        }
    }

private:
    std::size_t threshold_;
    std::size_t peak_ = 0;  // the most open since memory was last given back
};

}  // namespace vesk
