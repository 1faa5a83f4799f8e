#pragma once
// A listening TCP socket on 127.0.0.1 at a port of the kernel's choosing, for
// tests that need a port that answers, refuses or hangs.

#include <vector>

namespace vtest {

class Listener {
public:
    explicit Listener(int backlog = 16);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int port() const { return port_; }
    int fd() const { return fd_; }

    // Accepts one waiting connection, closes it and returns the peer's port.
    int acceptPeerPort();

    // Fills the accept queue (never accepted), so that the kernel drops further
    // connection requests and a connect neither succeeds nor fails. Meant for
    // a listener made with backlog 0.
    void hang();

private:
    int fd_;
    int port_ = 0;
    std::vector<int> fillers_;
};

// A loopback port of the kernel's choosing, bound and held (never listening)
// while the object lives: connections to it are refused, and no other program
// can take it in the meantime, except a stand-in of the test that binds it with
// SO_REUSEPORT as well (testing/fake_service). A port taken from the kernel and
// released at once could be another program's by the time the test uses it.
class ReservedPort {
public:
    ReservedPort();
    ~ReservedPort();
    ReservedPort(const ReservedPort&) = delete;
    ReservedPort& operator=(const ReservedPort&) = delete;

    int port() const { return port_; }

private:
    int fd_;
    int port_ = 0;
};

}  // namespace vtest
