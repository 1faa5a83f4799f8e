/*
 * Makes one TCP connection attempt over loopback with a bounded wait. Probe checks both port
 * numbers, binds a non-blocking socket to the local port and starts the connect; awaitConnect
 * takes over while the kernel still has it in progress. Both routes end in a single errno value,
 * from which Probe picks the error text.
 */
#include "watchdog/probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/printf.h>

#include "vesk/base/fd.h"
#include "vesk/base/io.h"

namespace vorn::watchdog {
namespace {

sockaddr_in loopback(int port) { return vesk::io::LoopbackAddress(static_cast<uint16_t>(port)); }

using vesk::io::ErrnoText;

// Waits for a non-blocking connect to finish; 0 on success, else the errno
// (ETIMEDOUT when `limit` passed first).
int awaitConnect(int fd, std::chrono::milliseconds limit) {
    // Fixed once, so polls cut short by signals share one limit instead of starting it afresh.
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Rounded up: with 0.4 ms left, poll waits 1 ms rather than the wait ending before the
        // limit.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return ETIMEDOUT;
        pollfd p{fd, POLLOUT, 0};
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n == 0 || (n < 0 && errno == EINTR)) continue;
        if (n < 0) return errno;
        int err = 0;
        socklen_t len = sizeof err;
        // Writable only means the connect is over, whether it succeeded or failed; SO_ERROR holds
        // which.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
        return err;
    }
}

}  // namespace

vesk::Error Probe(int localPort, int port, std::chrono::milliseconds limit) {
    // A port beyond the 16 bits of TCP would be cut down to another port and
    // probe (or leave from) a port nobody configured.
    for (int p : {localPort, port}) {
        if (p < 0 || p > 65535) return vesk::fail(fmt::sprintf("invalid port %d", p));
    }
    vesk::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s) return vesk::fail(fmt::sprintf("socket: %s", ErrnoText(errno)));
    int on = 1;
    ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    // Port 0 passes the range check and lets the kernel choose the local port.
    sockaddr_in local = loopback(localPort);
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        return vesk::fail(fmt::sprintf("bind 127.0.0.1:%d: %s", localPort, ErrnoText(errno)));
    }
    sockaddr_in remote = loopback(port);
    int err = 0;
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        // A non-blocking connect normally reports EINPROGRESS; any other errno is already the
        // final result.
        err = errno == EINPROGRESS ? awaitConnect(s.get(), limit) : errno;
    }
    if (err == ETIMEDOUT) {
        return vesk::fail(fmt::sprintf("connect 127.0.0.1:%d from port %d: no answer within %d ms", port,
                                       localPort, static_cast<int>(limit.count())));
    }
    if (err != 0) {
        return vesk::fail(fmt::sprintf("connect 127.0.0.1:%d from port %d: %s", port, localPort, ErrnoText(err)));
    }
    return {};
}

}  // namespace vorn::watchdog
