#include "vornserver/startup/listener.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "vesk/base/fd.h"
#include "vesk/base/io.h"
#include "vornserver/core/loggers.h"
#include "vornserver/startup/startup.h"

namespace vorn {

namespace {

vesk::UniqueFd listenAt(int64_t port) {
    if (port < 1 || port > 65535) return {};
    vesk::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return {};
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

// Errors of the pending connection that accept passes on, or an interruption:
// the listener itself is sound, so it takes the next connection.
bool connectionError(int err) {
    switch (err) {
        case EINTR: case EAGAIN: case ECONNABORTED: case EPROTO: case ENETDOWN: case ENOPROTOOPT:
        case EHOSTDOWN: case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
            return true;
        default:
            return false;
    }
}

}  // namespace

int listener(int64_t port) {
    vesk::UniqueFd fd = listenAt(port);
    if (!fd) {
        errlog.Printf("Can't listening a port %d. Maybe the other instance of the vornserver running now? This "
                      "vornserver be shutdowned now.",
                      port);
        return exitListenerFailed;
    }
    infolog.Printf("The vornserver listening port %d", port);
    for (;;) {
        vesk::UniqueFd conn(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn) {
            int err = errno;
            if (connectionError(err)) continue;
            criticallog.Printf("accept: %s", vesk::io::ErrnoText(err));
            return exitListenerFailed;
        }
        // Client sessions: the connection handler (sessionHandler) is started here as a task for each
        // accepted connection; until then every connection is closed at once.
    }
}

}  // namespace vorn
