#pragma once
// The bare baselines' HTTP side: a cpp-httplib server of the benchmark's own
// on a free loopback port, answering from a task of its own.

#include "vesk/web/httplib_config.h"

#include <chrono>
#include <thread>

namespace vbench {

// Starts `server` and waits until it listens: its port. The caller stops the
// server and joins `task`.
inline int serveLoopback(httplib::Server& server, std::thread& task) {
    const int port = server.bind_to_any_port("127.0.0.1");
    task = std::thread([&server] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return port;
}

}  // namespace vbench
