/*
 * Provides loopback ports that accept, stall or refuse connections. Both classes bind port 0 and
 * read the kernel's choice back with getsockname(); Listener then listens, while ReservedPort does
 * not. Each owns its socket until destruction.
 */
#include "testing/listener.h"
#include "vesk/base/io.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace vtest {
namespace {

sockaddr_in loopback(int port) { return vesk::io::LoopbackAddress(static_cast<uint16_t>(port)); }

}  // namespace

Listener::Listener(int backlog) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, backlog) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        // The destructor does not run for an object whose constructor throws, so the socket is
        // closed here.
        if (fd_ >= 0) ::close(fd_);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(a.sin_port);
}

Listener::~Listener() {
    for (int fd : fillers_) ::close(fd);
    ::close(fd_);
}

// Blocks until a connection is there. The port returned is the client's own end, which lets a test
// tell connections apart.
int Listener::acceptPeerPort() {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int c = ::accept(fd_, reinterpret_cast<sockaddr*>(&peer), &len);
    if (c < 0) throw std::runtime_error("accept failed");
    ::close(c);
    return ntohs(peer.sin_port);
}

void Listener::hang() {
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, so that connect() returns at once even when the queue is already full.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) throw std::runtime_error("cannot make a socket");
        sockaddr_in a = loopback(port_);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);  // in progress or done; either fills the queue
        // Kept open until the destructor, as these connections are what occupies the queue.
        fillers_.push_back(fd);
    }
}

ReservedPort::ReservedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    int on = 1;
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    // Must be set before bind(): the kernel shares a port only among sockets that each had the
    // option on when bound.
    if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd_ >= 0) ::close(fd_);
        throw std::runtime_error("cannot reserve a port on 127.0.0.1");
    }
    port_ = ntohs(a.sin_port);
}

ReservedPort::~ReservedPort() { ::close(fd_); }

}  // namespace vtest
