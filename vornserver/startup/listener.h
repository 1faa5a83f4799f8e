#pragma once
// The client listener: the start-up's last step, on the start-up's own thread.
// It accepts client connections for the life of the process and serves them
// through the client loop (protocol/clientLoop.h) within the limits of the
// server section.

#include <cstddef>
#include <cstdint>
#include <stop_token>

#include "vesk/base/fd.h"
#include "vornserver/core/config.h"
#include "vornserver/protocol/clientLoop.h"
#include "vornserver/protocol/codeTable.h"

namespace vorn {

// Descriptors left for everything but client connections (stored files,
// the database, the web port) when the connection limit is set against the
// process's descriptor limit.
inline constexpr size_t descriptorReserve = 2048;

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

// The client limits of the settings, the connections kept within the
// process's descriptor limit.
clientLimits clientLimitsOf(const config::server& settings);

// Serves the clients of a listening socket. Returns exitListenerFailed when
// the socket breaks, exitDone when `stop` is requested (tests).
int acceptClients(int listenFd, std::stop_token stop = {});

// Raises the soft limit of open descriptors to the hard one: every client
// connection holds one.
void raiseOpenFileLimit();

}  // namespace vorn
