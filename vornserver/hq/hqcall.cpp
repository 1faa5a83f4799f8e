/*
 * Sends one command to the headquarters server and returns its answer body, over TCP connections
 * that are kept for reuse. hqcall takes a connection from the process-wide pool, frames the JSON
 * request, runs exchange under a single deadline, and then gives the connection back or drops it
 * and replaces the pool. Sockets are non-blocking, so sending and receiving try the call first and
 * wait in poll only when the kernel has nothing to give. A failure to get a connection is raised,
 * while a failed exchange is returned once a new pool is in place.
 */
#include "vornserver/hq/hqcall.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/printf.h>

#include "vesk/base/io.h"
#include "vesk/json/json.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/core/loggers.h"

namespace vorn {

vornhqConnectionPoolRecord vornhqConnectionPool;

namespace {

using steady = std::chrono::steady_clock;

// Zero and negative settings mean "not set" and select the fallback, so a limit can't be switched
// off: 0 gives 10000 ms for connecting, 50 stays 50.
std::chrono::milliseconds limitOr(int64_t ms, int64_t fallback) {
    return std::chrono::milliseconds(ms > 0 ? ms : fallback);
}

std::chrono::milliseconds connectLimit() {
    return limitOr(common.VornServerInfo.VornHQInfo.ConnectTimeoutMs, 10000);
}

std::chrono::milliseconds exchangeLimit() {
    return limitOr(common.VornServerInfo.VornHQInfo.ExchangeTimeoutMs, 30000);
}

vesk::Error timedOut() { return vesk::fail("i/o timeout"); }

// Waits until the descriptor is ready for `events` or the deadline passes.
// Socket readiness is a kernel wait, not a pause, so it cannot go through the
// replaceable clock; the deadline is read from the monotonic clock.
vesk::Error waitReady(int fd, short events, steady::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
        // The cast above truncates, so less than one whole millisecond left already counts as
        // timed out.
        if (left.count() <= 0) return timedOut();
        pollfd p{fd, events, 0};
        // One millisecond is added to make up for the truncation: with 1.9 ms left, poll waits 2
        // ms and doesn't wake just short of the deadline. The cap keeps the value inside int; when
        // poll returns 0 the loop simply measures again.
        int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30)));
        if (n < 0) {
            if (errno == EINTR) continue;
            return vesk::io::SystemError(errno);
        }
        // An error or hang-up on the socket also counts as ready; the caller's next send, recv or
        // SO_ERROR query reports what happened.
        if (n > 0) return {};
    }
}

vesk::Error sendAll(int fd, std::string_view bytes, steady::time_point deadline) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it
        // SIGPIPE would by default end the process.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n == 0) return vesk::fail("short write");
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return vesk::io::SystemError(errno);
        // The deadline is looked at only when the socket would block, so bytes the kernel takes at
        // once are never refused for lateness.
        if (vesk::Error err = waitReady(fd, POLLOUT, deadline)) return err;
    }
    return {};
}

// Appends what arrives until `out` holds at least `want` bytes.
vesk::Error recvUntil(int fd, std::string& out, size_t want, steady::time_point deadline) {
    char buf[65536];
    // A single recv may bring more than was asked for, so `out` can end up longer than `want`; if
    // it is long enough on entry, nothing is read.
    while (out.size() < want) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n == 0) return vesk::fail(vesk::ErrKind::EndOfFile, "EOF");
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return vesk::io::SystemError(errno);
        if (vesk::Error err = waitReady(fd, POLLIN, deadline)) return err;
    }
    return {};
}

uint32_t bigEndian32(const std::string& b) {
    // Each byte goes through unsigned char because plain char may be signed, and a byte of 0x80 or
    // more would then fill the upper bits with ones. The bytes 00 00 01 02 give 258.
    return static_cast<uint32_t>(static_cast<unsigned char>(b[0])) << 24 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[1])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[2])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[3]));
}

// One exchange on a connection: the answer body or the transport failure.
vesk::Result<std::string> exchange(int fd, const std::string& frame) {
    // One deadline covers the send and both reads, so a peer that trickles bytes can't stretch the
    // exchange by restarting the limit.
    const auto deadline = steady::now() + exchangeLimit();
    if (vesk::Error err = sendAll(fd, frame, deadline)) return {"", err};
    std::string got;
    if (vesk::Error err = recvUntil(fd, got, 4, deadline)) return {"", err};
    const uint32_t total = bigEndian32(got);
    // The length is checked before the body is read, so a wrong header can't make the client
    // buffer up to 4 GB. A total of exactly 4 is valid and gives an empty body.
    if (total < 4 || total > hqMaxFrame) return {"", vesk::fail("Received a invalid packet")};
    if (vesk::Error err = recvUntil(fd, got, total, deadline)) return {"", err};
    got.resize(total);  // what came past the frame is dropped
    return {got.substr(4), {}};
}

}  // namespace

vesk::Result<std::shared_ptr<hqPool>> hqPool::make(settings s) {
    if (s.capacity < 1) return {nullptr, vesk::fail("invalid capacity settings")};
    std::shared_ptr<hqPool> pool(new hqPool(std::move(s)));
    auto first = pool->dial();
    if (!first.ok()) {
        return {nullptr, vesk::fail(fmt::sprintf("factory is not able to fill the pool: %s", first.err.text()))};
    }
    // The capacity is at least 1 here, so this first connection is kept and the first get() finds
    // it.
    pool->put(std::move(first.value));
    return {pool, {}};
}

vesk::Result<vesk::UniqueFd> hqPool::dial() {
    // The deadline is set before the name lookup and shared by all addresses tried, so time spent
    // on one address is taken from those after it.
    const auto deadline = steady::now() + settings_.connectLimit;
    const std::string where = fmt::sprintf("%s:%d", settings_.address, settings_.port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(settings_.port);
    if (int rc = ::getaddrinfo(settings_.address.c_str(), port.c_str(), &hints, &found); rc != 0) {
        return {vesk::UniqueFd(), vesk::fail(fmt::sprintf("dial tcp %s: %s", where, ::gai_strerror(rc)))};
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
    vesk::Error last = vesk::fail(fmt::sprintf("dial tcp %s: no address", where));
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        // Non-blocking mode is what lets connect, send and recv be bounded by waitReady;
        // close-on-exec keeps the socket out of programs started by this process.
        vesk::UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
        if (!fd) {
            last = vesk::fail(fmt::sprintf("dial tcp %s: %s", where, vesk::io::ErrnoText(errno)));
            continue;
        }
        int rc = ::connect(fd.get(), a->ai_addr, a->ai_addrlen);
        if (rc != 0 && errno != EINPROGRESS) {
            last = vesk::fail(fmt::sprintf("dial tcp %s: %s", where, vesk::io::ErrnoText(errno)));
            continue;
        }
        if (rc != 0) {
            if (vesk::Error err = waitReady(fd.get(), POLLOUT, deadline)) {
                last = vesk::fail(fmt::sprintf("dial tcp %s: %s", where, err.text()));
                continue;
            }
            // Writability only says that the connection attempt has ended; SO_ERROR tells whether
            // it succeeded.
            int soErr = 0;
            socklen_t len = sizeof soErr;
            if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
            if (soErr != 0) {
                last = vesk::fail(fmt::sprintf("dial tcp %s: %s", where, vesk::io::ErrnoText(soErr)));
                continue;
            }
        }
        int one = 1;
        (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return {std::move(fd), {}};
    }
    // With several addresses, only the failure of the last one tried is reported.
    return {vesk::UniqueFd(), last};
}

vesk::Result<vesk::UniqueFd> hqPool::get() {
    {
        // The lock is held just for the list; dial() runs outside it, so a slow connect doesn't
        // stop other threads from taking or returning connections. The connection is not probed
        // here, so one closed by the peer while idle shows up as a failed exchange.
        std::lock_guard held(sync_);
        if (!idle_.empty()) {
            vesk::UniqueFd fd = std::move(idle_.back());
            idle_.pop_back();
            return {std::move(fd), {}};
        }
    }
    return dial();
}

void hqPool::put(vesk::UniqueFd fd) {
    std::lock_guard held(sync_);
    if (static_cast<int64_t>(idle_.size()) < settings_.capacity) idle_.push_back(std::move(fd));
}

size_t hqPool::idleCount() {
    std::lock_guard held(sync_);
    return idle_.size();
}

void initVornHQConnectionPool() {
    const auto& hq = common.VornServerInfo.VornHQInfo;
    auto made = hqPool::make({hq.ServerAddress, hq.Port, hq.MaxConnections, connectLimit()});
    // Raises before the store below, so when no new pool can be made the old one stays in place.
    checkErr(made.err);
    // Exchanges that loaded the old pool keep it alive through their shared_ptr and return their
    // connections to it.
    vornhqConnectionPool.pool.store(std::move(made.value));
}

vesk::Result<std::string> hqRequestBody(const std::string& cmd, const std::optional<nlohmann::json>& param) {
    nlohmann::json request = nlohmann::json::object();
    request["command"] = cmd;
    if (param) request["params"] = *param;
    return vesk::json::Encode(request);
}

vesk::Result<std::string> hqcall(const std::string& cmd, const std::optional<nlohmann::json>& param) {
    if (common.VornServerInfo.VornHQInfo.InProc) {
        errlog.Printf("Can't request a document '%s' to the vornhq because the server running as In-Proc mode", cmd);
        return {"", vesk::fail("The server running as In-Proc mode")};
    }
    std::shared_ptr<hqPool> pool = vornhqConnectionPool.pool.load();
    if (!pool) {
        initVornHQConnectionPool();
        pool = vornhqConnectionPool.pool.load();
    }
    auto conn = pool->get();
    checkErr(conn.err);

    auto body = hqRequestBody(cmd, param);
    if (!body.ok()) {
        // Nothing has been sent yet, so the connection is still at a frame boundary and can be
        // reused.
        pool->put(std::move(conn.value));
        return {"", body.err};
    }
    // The length counts its own 4 bytes: a 26-byte body gives 30, sent as 00 00 00 1E.
    const uint32_t total = static_cast<uint32_t>(body.value.size() + 4);
    std::string frame;
    frame.reserve(total);
    frame.push_back(static_cast<char>(total >> 24));
    frame.push_back(static_cast<char>(total >> 16));
    frame.push_back(static_cast<char>(total >> 8));
    frame.push_back(static_cast<char>(total));
    frame += body.value;

    auto answer = exchange(conn.value.get(), frame);
    if (!answer.ok()) {
        conn.value.reset();  // discarded: its stream may hold half an answer
        // If the new pool can't be made either, this raises and the caller sees that failure in
        // place of the one in `answer`.
        initVornHQConnectionPool();
        return answer;
    }
    pool->put(std::move(conn.value));
    return answer;
}

}  // namespace vorn
