#pragma once
// The server's own listener and connection handler inside the test process, on
// a loopback port, over the `common` of testing/server.h: tests change the
// configuration, the clock or the code table in process and talk to it with
// the wire client (testing/wireClient.h). The destructor stops accepting and
// waits until every connection's session has been released.
//
//   vtest::LocalServer server;
//   vtest::WireClient c(server.port());

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "testing/listener.h"
#include "testing/server.h"
#include "vesk/base/fd.h"
#include "vesk/base/io.h"
#include "vornserver/protocol/session.h"
#include "vornserver/startup/listener.h"

namespace vtest {

// The number of live client sessions.
inline size_t liveSessions() {
    std::lock_guard lock(vorn::sessionsSync);
    return vorn::sessions.size();
}

// Waits (real time) until at most `n` sessions are live; false when `limit` passes first.
inline bool waitForSessions(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (liveSessions() > n) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class LocalServer {
public:
    LocalServer() {
        (void)serverEnv();
        loop_ = std::jthread([fd = listener_.fd()](std::stop_token stop) { vorn::acceptClients(fd, stop); });
    }
    ~LocalServer() {
        loop_.request_stop();
        loop_.join();
        waitForSessions(0);
    }
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    int port() const { return listener_.port(); }

private:
    Listener listener_{SOMAXCONN};
    std::jthread loop_;
};

}  // namespace vtest
