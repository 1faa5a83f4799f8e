#pragma once
// The client listener: the start-up's last step, on the start-up's own thread.

#include <cstdint>

namespace vorn {

// Listens for TCP on IPv4 at `port` on all interfaces and accepts connections
// for the life of the process. Returns only when the port cannot be listened
// on or accepting fails (both logged): the status the process then ends with.
int listener(int64_t port);

}  // namespace vorn
