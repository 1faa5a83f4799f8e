#pragma once
// The watchdog's probe: whether a service accepts a TCP connection on localhost.

#include <chrono>

#include "vesk/base/error.h"

namespace vorn::watchdog {

// Connects from 127.0.0.1:`localPort` to 127.0.0.1:`port` and closes the
// connection at once. Every probe binds the same local port one after another,
// so the socket takes address and port reuse before binding. A connect that
// neither succeeds nor fails within `limit` counts as a failure, so a hung
// service cannot stall the watch over the others.
vesk::Error Probe(int localPort, int port, std::chrono::milliseconds limit);

}  // namespace vorn::watchdog
