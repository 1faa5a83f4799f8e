#pragma once
// The client listener: the start-up's last step, on the start-up's own thread.
// It accepts client connections for the life of the process and serves each on
// a task of its own (sessionHandler).

#include <chrono>
#include <cstdint>
#include <stop_token>

#include "vesk/base/fd.h"
#include "vornserver/protocol/codeTable.h"

namespace vorn {

// After a failure of one accept that leaves the listening socket sound (no
// descriptor or memory left, a connection aborted, an interruption), the
// listener waits this long before it accepts again.
inline constexpr std::chrono::milliseconds acceptRetryPause{20};

// Listens for TCP on IPv4 at `port` on all interfaces. Start-up binds the
// client port before it touches the storage, the tables or the services, so
// that a second server on the same port ends before it changes anything. An
// empty descriptor when the port cannot be listened on (logged).
vesk::UniqueFd listenClientPort(int64_t port);

// The port a listening socket is bound to; -1 when it cannot be learnt.
int boundPort(int fd);

// Installs `table` as the code table the connections serve, then serves
// clients on the listening socket `fd` (from listenClientPort) for the life
// of the process. Returns only when the listening socket breaks (logged): the
// status the process then ends with.
int listener(vesk::UniqueFd fd, codeTable table);

// The accept loop over a listening socket: one task per connection. Returns
// exitListenerFailed when the socket breaks, exitDone when `stop` is requested
// (tests).
int acceptClients(int listenFd, std::stop_token stop = {});

// Raises the soft limit of open descriptors to the hard one: every client
// connection holds one.
void raiseOpenFileLimit();

}  // namespace vorn
