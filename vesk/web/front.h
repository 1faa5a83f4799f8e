#pragma once
// The web service's front: one event loop (epoll) holds every open connection
// while its next request comes in, and hands it to a bounded pool of workers
// only once the request head has arrived whole within its deadline, and with
// it a body small enough to be held (a form's; a route taking files reads its
// own once its guard has passed). A slow, silent or idle client so costs a
// descriptor and the bytes it has sent, never a thread; a worker serves one
// request and gives the connection back.
//
// Only the web framework's .cpp files include this.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vesk/base/clock.h"
#include "vesk/web/outgoing.h"
#include "vesk/web/web.h"

namespace vesk::web {

// A connection's two ends: numeric addresses and ports.
struct Ends {
    std::string remoteIp, localIp;
    int remotePort = -1, localPort = -1;
};

// A connection whose request has come, as the front hands it to a worker and
// the worker gives it back.
struct Arrival {
    int sock = -1;
    std::string host;     // the peer's numeric address
    Ends ends;            // looked up by the first request's worker
    std::string bytes;    // read and not yet taken: the request head, maybe its body, maybe more
    // When its head was seen whole; the body's deadline counts from here.
    std::optional<Clock::mono_point> headEnded;
    int served = 0;       // requests served on the connection before this one
    bool late = false;    // its client ran out of time: what it sent is all there is
    // The answer's part the client has not taken yet: the front writes it as
    // the client reads, before anything more is read from it, then closes the
    // connection when `closeAfterOut`.
    Outgoing out;
    bool closeAfterOut = false;
};

// How many body bytes the front reads before the request goes to a worker,
// from the request's method and target: 0 for none (the worker reads or
// refuses the body itself).
using FrontBody = std::function<std::uint64_t(std::string_view method, std::string_view target)>;

// Serves the arrival's one request on a worker; true when the connection
// stays open for the next (its unread bytes left in `bytes`).
using ServeArrival = std::function<bool(Arrival&)>;

class Front {
public:
    // `listenSock` is a bound, listening socket (made non-blocking here and
    // closed by run's end); `stopFd` turns readable once the service stops.
    Front(const ServiceOptions& options, int listenSock, int stopFd, ServeArrival serve, FrontBody frontBody);
    ~Front();
    Front(const Front&) = delete;
    Front& operator=(const Front&) = delete;

    // Accepts and serves until the stop; returns once every worker is done
    // and every connection closed. False when the event loop cannot start.
    bool run();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::web
