#include "vornserver/protocol/sessionHandler.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>

#include "vesk/base/clock.h"
#include "vesk/base/failure.h"
#include "vesk/base/stack.h"
#include "vornserver/core/common.h"
#include "vornserver/core/loggers.h"
#include "vornserver/protocol/codeTable.h"
#include "vornserver/protocol/frameReader.h"
#include "vornserver/protocol/session.h"
#include "vornserver/protocol/trcreate.h"
#include "vornserver/state/userNames.h"

namespace vorn {

namespace {

using timePoint = vesk::Clock::time_point;

// Written in the sudden-death line for a session without a user name.
constexpr const char* nobodyName = "(nobody)";

// A replaced clock moves only when a test moves it, so a wait on the socket
// looks at it again in short steps instead of sleeping the whole time.
constexpr int replacedClockStepMs = 5;

// "host:port" of one end of the connection; "" when the system cannot tell.
std::string endpointText(int fd, bool peer) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    auto* sa = reinterpret_cast<sockaddr*>(&a);
    if ((peer ? ::getpeername(fd, sa, &len) : ::getsockname(fd, sa, &len)) != 0) return "";
    char host[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
        ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
    }
    if (a.ss_family == AF_INET6) {
        const auto* in = reinterpret_cast<const sockaddr_in6*>(&a);
        ::inet_ntop(AF_INET6, &in->sin6_addr, host, sizeof host);
        return "[" + std::string(host) + "]:" + std::to_string(ntohs(in->sin6_port));
    }
    return "";
}

bool waitReady(int fd, short events, std::optional<timePoint> deadline);

// One read of at most `into.size()` bytes before `deadline` (none: wait as
// long as it takes). The count, or nothing on the end of the stream, an error
// or a passed deadline. Bytes already there are taken without waiting.
std::optional<size_t> readBefore(int fd, std::span<char> into, std::optional<timePoint> deadline) {
    for (;;) {
        const ssize_t n = ::recv(fd, into.data(), into.size(), MSG_DONTWAIT);
        if (n > 0) return static_cast<size_t>(n);
        if (n == 0) return std::nullopt;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return std::nullopt;
        if (!waitReady(fd, POLLIN, deadline)) return std::nullopt;
    }
}

// The first read of a request with the real clock: the socket's own receive
// timeout (set once to the whole deadline, see serve) does the waiting, so a
// request that arrives in one piece costs one receive.
std::optional<size_t> readWaiting(int fd, std::span<char> into) {
    for (;;) {
        const ssize_t n = ::recv(fd, into.data(), into.size(), 0);
        if (n > 0) return static_cast<size_t>(n);
        if (n < 0 && errno == EINTR) continue;
        return std::nullopt;  // the end of the stream, an error, or the timeout passed
    }
}

// Sets the receive timeout of `fd` to `limit` (none: wait for good).
bool setReceiveTimeout(int fd, std::optional<std::chrono::seconds> limit) {
    timeval tv{};
    if (limit) tv.tv_sec = static_cast<time_t>(limit->count());
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

// Waits until `fd` is ready for `events` or `deadline` passes (none: as long
// as it takes); false when the deadline passed or the wait failed.
bool waitReady(int fd, short events, std::optional<timePoint> deadline) {
    vesk::Clock& clock = vesk::Clock::current();
    const bool realClock = dynamic_cast<vesk::RealClock*>(&clock) != nullptr;
    int timeoutMs = -1;
    if (deadline) {
        const auto left = *deadline - clock.now();
        if (left <= vesk::Clock::duration::zero()) return false;
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        timeoutMs = static_cast<int>(std::min<int64_t>(ms, realClock ? INT32_MAX : replacedClockStepMs));
    }
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, timeoutMs) >= 0 || errno == EINTR;
}

// The parts in one call, without copying them together (a reply's head and
// the pieces of its payload), all of it before `deadline`: a client that
// stops reading its replies cannot hold the connection's task for good. False
// when the deadline passed or the connection failed.
bool sendAll(int fd, std::optional<timePoint> deadline, std::initializer_list<std::string_view> pieces) {
    constexpr size_t maxPieces = 4;
    iovec parts[maxPieces] = {};
    size_t left = 0;
    for (std::string_view piece : pieces) {
        if (left == maxPieces) return false;
        parts[left++] = {const_cast<char*>(piece.data()), piece.size()};
    }
    iovec* at = parts;
    while (left > 0) {
        if (at->iov_len == 0) {
            ++at;
            --left;
            continue;
        }
        msghdr m{};
        m.msg_iov = at;
        m.msg_iovlen = left;
        const ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitReady(fd, POLLOUT, deadline)) return false;
            continue;
        }
        if (n <= 0) return false;
        for (auto done = static_cast<size_t>(n); done > 0;) {
            const size_t step = std::min(done, at->iov_len);
            at->iov_base = static_cast<char*>(at->iov_base) + step;
            at->iov_len -= step;
            done -= step;
            if (at->iov_len == 0) {
                ++at;
                --left;
            }
        }
    }
    return true;
}

void logSuddenDeath(const session& s, const frameReader& reader) {
    std::string name = getUserName(s.userID);
    if (name.empty()) name = nobodyName;
    const std::string code = reader.length() < frameHeadSize ? std::string("Unrecognized") : reader.codeSoFar();
    warnlog.Printf("Client %s disconnected (sudden death). Expected receive packet %d bytes but only %d bytes. "
                   "User='%s', TR='%s'",
                   s.clientAddress, reader.length(), reader.received(), name, code);
}

// The frames of the connection, one after another, until it ends.
void serve(int fd, session& s) {
    const auto& server = common.VornServerInfo.ServerInfo;
    const bool noDeadline = server.KelmApplianceMode;
    const bool probe = server.WardlynApplianceMode || server.KelmApplianceMode;
    frameReader reader(maxFrameLength, probe);
    // With the real clock a request's first read waits in the receive itself
    // under a timeout of the whole deadline (the deadline starts with that
    // read); later reads of the same frame wait in poll for what is left of
    // it. A replaced clock is watched in short steps by poll alone.
    const bool realClock = dynamic_cast<vesk::RealClock*>(&vesk::Clock::current()) != nullptr;
    const bool waitInReceive =
        realClock &&
        setReceiveTimeout(fd, noDeadline ? std::nullopt : std::optional<std::chrono::seconds>(requestReadDeadline));
    std::optional<timePoint> deadline;
    const auto fromNow = [&] {
        return noDeadline ? std::nullopt : std::optional(vesk::Clock::current().now() + requestReadDeadline);
    };

    while (!s.stopRequested) {
        frameReader::state state = reader.current();
        // The next frame must begin within the deadline and, from its first
        // bytes, arrive whole within it: later bytes never renew it, so a
        // client trickling a byte at a time cannot hold the task for good.
        deadline = fromNow();
        bool begun = false;
        while (state == frameReader::state::more) {
            const std::optional<size_t> n = !begun && waitInReceive ? readWaiting(fd, reader.space())
                                                                    : readBefore(fd, reader.space(), deadline);
            if (!n) {
                if (reader.received() > 0) logSuddenDeath(s, reader);
                return;
            }
            if (!begun) deadline = fromNow();
            begun = true;
            state = reader.commit(*n);
        }

        if (state == frameReader::state::probe) {
            const std::string name =
                common.props ? common.props->StringEx("kelm_appliance_server_name", "") : std::string();
            (void)sendAll(fd, fromNow(), {"Teskora Torv[" + name + "]"});
            return;
        }
        if (state == frameReader::state::tooLong) {
            if (reader.headIsGet()) {
                infolog.Printf("Client %s Seems seeking the Kelm Torv server, and we ignore it", s.clientAddress);
            } else {
                errlog.Printf("Client %s requested the packet has size %d is something wrong", s.clientAddress,
                              reader.length());
            }
            return;
        }

        if (s.logined) s.totalPacketReceived += reader.length();
        auto created = trcreate(reader.takePacket());
        if (created.err) {
            errlog.Println(created.err.text());
            return;
        }
        base& t = *created.value;
        if (!s.logined && !preLoginCode(t.packet.code)) {
            errlog.Printf("The TR '%s' not allowed to processing before the login", t.packet.code);
            return;
        }
        t.init(s);
        t.setVars();
        t.setReq();
        if (!t.process(s)) return;
        packet& reply = t.setRes();
        const auto head = frameHead(reply);
        const auto [before, spliced, after] = reply.payloadParts();
        if (!sendAll(fd, fromNow(), {{head.data(), head.size()}, before, spliced, after})) {
            infolog.Printf("Client %s took no reply of '%s' within the deadline or the connection failed",
                           s.clientAddress, reply.code);
            return;
        }
        if (s.logined) s.totalPacketSent += reply.size;
        reader.recycle(std::move(reply.data));
    }
}

}  // namespace

void sessionHandler(vesk::UniqueFd conn) noexcept {
    try {
        int on = 1;
        ::setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        session s;
        s.Init(endpointText(conn.get(), false), endpointText(conn.get(), true));

        bool failed = false;
        std::string failure;
        std::string stack;  // where it was raised, when the failure tells
        try {
            serve(conn.get(), s);
        } catch (const vesk::Failure& f) {
            failed = true;
            failure = f.error().text();
            stack = f.stack();
        } catch (const std::exception& e) {
            failed = true;
            failure = e.what();
        } catch (...) {
            failed = true;
            failure = "a failure of unknown type";
        }
        if (failed && stack.empty()) stack = vesk::StackText();

        conn.reset();
        try {
            s.Release();
        } catch (...) {
            // Release does not raise; should it ever, the session must still
            // not outlive its connection in the table.
            std::lock_guard lock(sessionsSync);
            sessions.erase(&s);
        }
        if (!failed) return;
        errlog.Printf("Exception occurred while processing packet from the client '%s'", s.clientAddress);
        vesk::Clock::current().sleepFor(failureDetailsDelay);
        criticallog.Println(failure);
        criticallog.Println(stack);
    } catch (...) {
        // Only the logging above can get here (memory); the connection ends
        // either way and the server goes on.
    }
}

}  // namespace vorn
