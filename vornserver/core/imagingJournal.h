#pragma once
// The size cap of the imaging journal, shared by the journal's upload route
// and the imaging monitors that feed it.

#include <cstdint>

namespace vorn {

// The cap in bytes: imaging_journaling max_size (GiB) times 2^30, read from
// the configuration at each call, so the cap holds whether or not a monitor
// runs. 0 means no cap; so does a value below 0, which names no size. A value
// too large for 64 bits gives the largest cap there is.
int64_t maxJournalingSize();

}  // namespace vorn
