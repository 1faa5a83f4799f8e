#include "watchdog/probe.h"

#include <gtest/gtest.h>

#include <chrono>

#include "testing/listener.h"

namespace {

using std::chrono::milliseconds;
using vtest::Listener;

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
    vtest::ReservedPort refusing;
    const int port = refusing.port();
    vesk::Error err = vorn::watchdog::Probe(kLocalPort, port, milliseconds(2000));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "connect 127.0.0.1:" + std::to_string(port) + " from port " +
                              std::to_string(kLocalPort) + ": Connection refused");
}

TEST(Probe, HungPortFailsWithinTheLimit) {
    // A listener that never accepts: once its queue is full the kernel drops
    // further connection requests, so a connect neither succeeds nor fails.
    Listener hung(0);
    hung.hang();
    auto start = std::chrono::steady_clock::now();
    vesk::Error err = vorn::watchdog::Probe(kLocalPort, hung.port(), milliseconds(150));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "connect 127.0.0.1:" + std::to_string(hung.port()) + " from port " +
                              std::to_string(kLocalPort) + ": no answer within 150 ms");
    EXPECT_GE(took, milliseconds(150));
    EXPECT_LT(took, milliseconds(1500));
}

TEST(Probe, PortOutOfRangeIsAnError) {
    // Cut to 16 bits these would be the listener's port and the usual local port.
    Listener service;
    struct Case {
        int localPort;
        int port;
        int invalid;
    };
    const Case cases[] = {
        {kLocalPort, service.port() + 65536, service.port() + 65536},
        {kLocalPort + 65536, service.port(), kLocalPort + 65536},
        {kLocalPort, -1, -1},
    };
    for (const auto& c : cases) {
        vesk::Error err = vorn::watchdog::Probe(c.localPort, c.port, milliseconds(500));
        ASSERT_TRUE(err) << c.localPort << " -> " << c.port;
        EXPECT_EQ(err.text(), "invalid port " + std::to_string(c.invalid));
    }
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
