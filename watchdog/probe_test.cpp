#include "watchdog/probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

using std::chrono::milliseconds;

// A loopback socket on a port of the kernel's choosing.
class Listener {
public:
    explicit Listener(int backlog = 16) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd_, backlog), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd_); }
    int port() const { return port_; }

    // Accepts one waiting connection and returns the peer's port.
    int acceptPeerPort() {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int c = ::accept(fd_, reinterpret_cast<sockaddr*>(&peer), &len);
        EXPECT_GE(c, 0);
        ::close(c);
        return ntohs(peer.sin_port);
    }

private:
    int fd_;
    int port_ = 0;
};

// A port nothing listens on (taken from the kernel, then released).
int closedPort() {
    Listener l;
    return l.port();
}

constexpr int kLocalPort = 64731;

TEST(Probe, ConnectsFromTheLocalPortAgainAndAgain) {
    Listener service;
    for (int i = 0; i < 5; ++i) {
        vesk::Error err = vorn::watchdog::Probe(kLocalPort, service.port(), milliseconds(2000));
        ASSERT_FALSE(err) << "probe " << i << ": " << err.text();
        EXPECT_EQ(service.acceptPeerPort(), kLocalPort);
    }
}

TEST(Probe, RefusedPortIsAnError) {
    int port = closedPort();
    vesk::Error err = vorn::watchdog::Probe(kLocalPort, port, milliseconds(2000));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "connect 127.0.0.1:" + std::to_string(port) + " from port " +
                              std::to_string(kLocalPort) + ": Connection refused");
}

TEST(Probe, HungPortFailsWithinTheLimit) {
    // A listener that never accepts: once its queue is full the kernel drops
    // further connection requests, so a connect neither succeeds nor fails.
    Listener hung(0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(hung.port()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(fd);
    }
    auto start = std::chrono::steady_clock::now();
    vesk::Error err = vorn::watchdog::Probe(kLocalPort, hung.port(), milliseconds(150));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "connect 127.0.0.1:" + std::to_string(hung.port()) + " from port " +
                              std::to_string(kLocalPort) + ": no answer within 150 ms");
    EXPECT_GE(took, milliseconds(150));
    EXPECT_LT(took, milliseconds(1500));
    for (int fd : fillers) ::close(fd);
}

TEST(Probe, BusyLocalPortIsAnError) {
    // A listener without port reuse holds the local port the probe wants.
    Listener holder;
    Listener service;
    vesk::Error err = vorn::watchdog::Probe(holder.port(), service.port(), milliseconds(500));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "bind 127.0.0.1:" + std::to_string(holder.port()) + ": Address already in use");
}

}  // namespace
