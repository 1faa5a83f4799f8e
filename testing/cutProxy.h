#pragma once
// A TCP stand-in between a program and a server it uses (the database) that a
// test cuts and restores: an outage without stopping the shared server.
//
//   vtest::CutProxy proxy("127.0.0.1", 23306);  // listens on 127.0.0.1, a port of the kernel's choosing
//   server.set("database", "protocol", fmt::format("tcp(127.0.0.1:{})", proxy.port()));
//   proxy.cut();      // every connection through it ends; new ones are closed at once
//   proxy.restore();  // new connections pass again
//
// Each connection is served by a task of its own that copies both ways.

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vtest {

class CutProxy {
public:
    CutProxy(std::string targetHost, int targetPort);
    ~CutProxy();
    CutProxy(const CutProxy&) = delete;
    CutProxy& operator=(const CutProxy&) = delete;

    int port() const { return port_; }
    void cut();
    void restore();

private:
    void accept();
    void pump(int client);

    std::string host_;
    int targetPort_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> cut_{false};
    std::atomic<bool> stopping_{false};
    std::mutex sync_;
    std::set<int> open_;  // both ends of every live connection; under sync_
    std::vector<std::thread> tasks_;  // under sync_
    std::thread acceptor_;
};

}  // namespace vtest
