/*
 * Binds the client port, fits the client limits to the settings and to the descriptors the process
 * may open, and hands the socket to the client loop. Binding and serving are separate calls, and
 * the descriptor moves from the first to the second, which owns it from then on. Serving raises
 * the descriptor limit before the client limits are worked out, because the connection limit is
 * measured against the raised value.
 */
#include "vornserver/startup/listener.h"

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "vesk/base/fd.h"
#include "vesk/base/io.h"
#include "vornserver/core/common.h"
#include "vornserver/core/loggers.h"
#include "vornserver/protocol/frameReader.h"
#include "vornserver/startup/startup.h"

namespace vorn {

namespace {

// Port 0 takes a port of the kernel's choosing (a test's server): the port
// logged is then the one bound.
vesk::UniqueFd listenAt(int64_t port) {
    // Checked before the cast to 16 bits below, which would turn 65536 into 0 and so into a port
    // of the kernel's choosing.
    if (port < 0 || port > 65535) return {};
    vesk::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return {};
    // Lets a restarted server bind while closed connections of the one before still linger in
    // TIME_WAIT. A port that another socket listens on stays refused.
    int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd.get(), SOMAXCONN) != 0) {
        return {};
    }
    return fd;
}

}  // namespace

int boundPort(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
    return ntohs(addr.sin_port);
}

void raiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        warnlog.Printf("Can't raise the open file limit. %s", vesk::io::ErrnoText(errno));
    }
}

clientLimits clientLimitsOf(const config::server& settings) {
    clientLimits limits;
    // A setting of zero or less counts as not set and keeps the default of clientLimits. The
    // result takes the default's type.
    const auto positive = [](int64_t v, auto fallback) { return v > 0 ? static_cast<decltype(fallback)>(v) : fallback; };
    limits.connections = positive(settings.MaxClientConnections, limits.connections);
    limits.connectionsPerAddress = positive(settings.MaxClientConnectionsPerAddress, limits.connectionsPerAddress);
    limits.workers = positive(settings.ClientWorkers, limits.workers);
    // The minimum is taken in 64 bits, so that a huge setting is cut to maxFrameLength before the
    // cast to 32 bits could wrap it.
    limits.preLoginFrame =
        static_cast<uint32_t>(std::min<int64_t>(positive(settings.PreLoginFrameLimit, int64_t{limits.preLoginFrame}),
                                                maxFrameLength));
    // Every connection holds a descriptor: the limit leaves room under the
    // process's own for files, the database and the web port.
    rlimit open{};
    if (::getrlimit(RLIMIT_NOFILE, &open) == 0 && open.rlim_cur != RLIM_INFINITY) {
        // With 65536 descriptors, 63488 remain for connections. Up to 4096 the full reserve would
        // take half or more, so half is given instead: 1024 leaves 512. The subtraction therefore
        // cannot wrap below zero.
        const size_t room = open.rlim_cur > 2 * descriptorReserve ? open.rlim_cur - descriptorReserve : open.rlim_cur / 2;
        if (limits.connections > room) {
            warnlog.Printf("Client connections are limited to %d of the %d descriptors the process may open",
                           room, open.rlim_cur);
            limits.connections = room;
        }
    }
    return limits;
}

int acceptClients(int listenFd, std::stop_token stop) {
    const clientLimits limits = clientLimitsOf(common.VornServerInfo.ServerInfo);
    return serveClients(listenFd, limits, stop) ? exitDone : exitListenerFailed;
}

vesk::UniqueFd listenClientPort(int64_t port) {
    vesk::UniqueFd fd = listenAt(port);
    if (!fd) {
        errlog.Printf("Can't listening a port %d. Maybe the other instance of the vornserver running now? This "
                      "vornserver be shutdowned now.",
                      port);
    }
    return fd;
}

int listener(vesk::UniqueFd fd, codeTable table) {
    // Both steps come before the first accept: connections are served from the installed table,
    // and clientLimitsOf reads the soft limit as it stands then. Left at a soft limit of 1024, it
    // would allow no more than 512 connections.
    installCodeTable(table);
    raiseOpenFileLimit();
    infolog.Printf("The vornserver listening port %d", boundPort(fd.get()));
    return acceptClients(fd.get());
}

}  // namespace vorn
