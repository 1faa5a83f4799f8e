#pragma once
// The connection handler: serves one accepted client connection frame by frame
// (read a frame, dispatch it, drive the transaction, write the reply) until the
// connection ends, answers the appliances' discovery probe, and is the one
// place where a failure raised inside a transaction is caught, so that it ends
// this connection only.

#include <chrono>

#include "vesk/base/fd.h"

namespace vorn {

// Each read of a request waits at most this long (not in kelm_appliance_mode).
inline constexpr std::chrono::seconds requestReadDeadline{60};
// After a failure: the connection is closed and the session released at once;
// its details are logged this much later.
inline constexpr std::chrono::seconds failureDetailsDelay{10};

// Serves `conn` on the calling task until the connection ends; never throws.
// Waits go through vesk::Clock.
void sessionHandler(vesk::UniqueFd conn) noexcept;

}  // namespace vorn
