#pragma once
// A stand-in headquarters server on 127.0.0.1: one thread accepts, one thread
// per connection reads frames. Each request is answered by the in-process
// state operations (the answer a real headquarters server must give), unless
// a script of raw replies is queued: then the next requests get those bytes,
// written in the given pieces, with a close or silence where asked. Every
// request body is recorded.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vtest {

struct HqReply {
    std::vector<std::string> pieces;  // written one write each, in order
    bool closeAfter = false;          // close the connection after the pieces
    bool silent = false;              // answer nothing, keep the connection open
};

// A whole answer frame around `body` (4-byte big-endian total length first).
std::string hqFrame(const std::string& body);
// Only the 4-byte header of a frame claiming `total` bytes in all.
std::string hqHeader(uint32_t total);

class HqServer {
public:
    // Listens at `port` (0: the kernel's choice), reusing the address and the
    // port (SO_REUSEPORT: a test may hold the port between two servers).
    explicit HqServer(int port = 0);
    ~HqServer();
    HqServer(const HqServer&) = delete;
    HqServer& operator=(const HqServer&) = delete;

    int port() const { return port_; }

    // Queues raw replies for the next requests, in order.
    void script(std::vector<HqReply> replies);
    // Request bodies received so far, in arrival order.
    std::vector<std::string> requests();
    int connections() const { return accepted_.load(); }
    // Closes the listener and every connection.
    void stop();

    // The answer body the in-process state gives to a request body.
    static std::string answer(const std::string& requestBody);

private:
    void acceptLoop();
    void serve(int fd);

    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<int> accepted_{0};
    std::atomic<bool> stopping_{false};
    std::mutex sync_;  // guards the fields below
    std::deque<HqReply> script_;
    std::vector<std::string> requests_;
    std::vector<int> fds_;
    std::vector<std::thread> threads_;
    std::thread acceptThread_;
};

}  // namespace vtest
