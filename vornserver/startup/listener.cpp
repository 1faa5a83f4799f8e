#include "vornserver/startup/listener.h"

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "vesk/base/clock.h"
#include "vesk/base/fd.h"
#include "vesk/base/io.h"
#include "vornserver/core/loggers.h"
#include "vornserver/protocol/sessionHandler.h"
#include "vornserver/startup/startup.h"

namespace vorn {

namespace {

// Port 0 takes a port of the kernel's choosing (a test's server): the port
// logged is then the one bound.
vesk::UniqueFd listenAt(int64_t port) {
    if (port < 0 || port > 65535) return {};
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

// Errors that say the listening socket itself is unusable; every other accept
// error concerns one pending connection or a passing shortage, and accepting
// goes on after a pause (so a client opening connections until no descriptor
// is left cannot end the server).
bool listeningSocketBroken(int err) {
    switch (err) {
        case EBADF: case EINVAL: case ENOTSOCK: case EOPNOTSUPP: case EFAULT:
            return true;
        default:
            return false;
    }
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

int acceptClients(int listenFd, std::stop_token stop) {
    // A stop request wakes a waiting accept: it then fails with EINVAL.
    std::stop_callback wake(stop, [listenFd] { ::shutdown(listenFd, SHUT_RDWR); });
    for (;;) {
        vesk::UniqueFd conn(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC));
        if (stop.stop_requested()) return exitDone;
        if (!conn) {
            const int err = errno;
            errlog.Println(vesk::io::ErrnoText(err));
            if (listeningSocketBroken(err)) return exitListenerFailed;
            vesk::Clock::current().sleepFor(acceptRetryPause);
            continue;
        }
        try {
            std::thread(sessionHandler, std::move(conn)).detach();
        } catch (const std::system_error& e) {
            // No task could be started: this connection is closed unserved.
            errlog.Printf("Can't start a task for a client connection. %s", e.what());
            vesk::Clock::current().sleepFor(acceptRetryPause);
        }
    }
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
    installCodeTable(table);
    raiseOpenFileLimit();
    infolog.Printf("The vornserver listening port %d", boundPort(fd.get()));
    return acceptClients(fd.get());
}

}  // namespace vorn
