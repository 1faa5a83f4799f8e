#pragma once
// The client loop: one task holds every client connection while it waits
// (for the bytes of a frame, for the client to take a reply) with an epoll set
// and reads that never wait; a bounded pool of workers serves each frame once
// it is whole. A slow, silent or greedy connection thus costs its socket, its
// session and the bytes it sent, never a task, and thousands of them cannot
// keep a frame of another client waiting for a worker.
//
// Connections are limited in all and per client address; one over either
// limit is closed at once, unserved.

#include <cstddef>
#include <cstdint>
#include <stop_token>

namespace vorn {

struct clientLimits {
    size_t connections = 16384;        // open client connections in all
    size_t connectionsPerAddress = 2048;
    size_t workers = 64;               // tasks serving frames
    uint32_t preLoginFrame = 16384;    // the largest frame before a login
};

// Accepts on `listenFd` and serves the connections until `stop` is requested
// (tests: every connection is then closed and its session released) or the
// listening socket breaks (logged): true for the stop, false for the break.
// After a failure of one accept that leaves the listening socket sound (no
// descriptor or memory left, a connection aborted) accepting pauses briefly.
bool serveClients(int listenFd, const clientLimits& limits, std::stop_token stop = {});

}  // namespace vorn
