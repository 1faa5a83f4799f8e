/*
 * Stands between an HTTP library and a socket: reads come from in_, refilled by recv when it runs
 * dry, and writes gather in out_. beginRequest starts the head's count and deadline, read then
 * passes head bytes through countHead, and the first empty line after the request line swaps the
 * head's deadline for the body's. Held output goes out before a wait for input, when it outgrows
 * kOutHold, or by flush or takeAnswer. failed_, dropped_ and refused_ are never cleared, so once
 * one is set read gives out no more. Call beginRequest before a request's first read, or its head
 * goes uncounted.
 */
#include "vesk/web/connection.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace vesk::web {

namespace {

// Output held back while the library writes an answer; of a larger one what
// the socket takes goes out as it comes, the rest is held.
constexpr std::size_t kOutHold = 64 * 1024;
// Bytes taken from the socket at one read.
constexpr std::size_t kInBuffer = 16384;

// A replaced clock moves without waking a poll: waits look at it this often.
constexpr std::chrono::milliseconds kTestClockSlice{20};

// On failure ip and port keep what the caller put there. The numeric flags make getnameinfo format
// the address without a DNS lookup.
void addressOf(int sock, bool peer, std::string& ip, int& port) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int rc = peer ? ::getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len)
                        : ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
    if (rc != 0) return;
    char host[NI_MAXHOST], serv[NI_MAXSERV];
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, serv, sizeof serv,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return;
    }
    ip = host;
    port = std::atoi(serv);
}

}  // namespace

const std::string& HeadTooLargeAnswer() {
    static const std::string answer = [] {
        // In the form of Param::SendError.
        const std::string_view body = "HEADERS_TOO_LARGE - Request Header Fields Too Large";
        return "HTTP/1.1 431 Request Header Fields Too Large\r\n"
               "Content-Type: text/plain; charset=utf-8\r\n"
               "Content-Length: " + std::to_string(body.size()) + "\r\n"
               "Connection: close\r\n\r\n" + std::string(body);
    }();
    return answer;
}

Ends Connection::endsOf(int sock) {
    Ends e;
    addressOf(sock, true, e.remoteIp, e.remotePort);
    addressOf(sock, false, e.localIp, e.localPort);
    return e;
}

// options and ends are held by reference and must outlive the connection.
Connection::Connection(int sock, int stopFd, const Service::Options& options, const Ends& ends, std::string pending,
                       std::optional<Clock::mono_point> headEnded, bool late)
    : sock_(sock),
      stopFd_(stopFd),
      options_(options),
      in_(std::move(pending)),
      headEnded_(headEnded),
      late_(late),
      ends_(ends) {
    inLen_ = preRead_ = in_.size();
}

int Connection::wait(short events, std::chrono::milliseconds limit) const {
    pollfd fds[2] = {{sock_, events, 0}, {stopFd_, POLLIN, 0}};
    for (;;) {
        const int rc = ::poll(fds, 2, static_cast<int>(limit.count()));
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0 || fds[1].revents != 0) return -1;
        if (rc == 0) return 0;
        // A hang-up or error still reads (as the end) or fails the write.
        return 1;
    }
}

bool Connection::sendAll(const char* a, std::size_t alen, const char* b, std::size_t blen) const {
    iovec iov[2] = {{const_cast<char*>(a), alen}, {const_cast<char*>(b), blen}};
    int first = 0;
    while (first < 2) {
        if (iov[first].iov_len == 0) {
            ++first;
            continue;
        }
        msghdr msg{};
        msg.msg_iov = iov + first;
        msg.msg_iovlen = static_cast<std::size_t>(2 - first);
        const ssize_t n = ::sendmsg(sock_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            // With the socket's buffer full, this waits up to writeTimeout for room. Each stall
            // gets a fresh time-out, so a slow client that keeps taking bytes is not cut off here.
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait(POLLOUT, options_.writeTimeout) > 0) continue;
            return false;
        }
        std::size_t done = static_cast<std::size_t>(n);
        // A short write may end inside either piece: with 100 and 1000 bytes and 300 sent, the
        // first is used up and the second moves on by 200, leaving 800.
        while (first < 2 && done >= iov[first].iov_len) {
            done -= iov[first].iov_len;
            iov[first].iov_len = 0;
            ++first;
        }
        if (first < 2) {
            iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + done;
            iov[first].iov_len -= done;
        }
    }
    return true;
}

bool Connection::flush() {
    if (out_.empty()) return !failed_;
    if (!failed_ && !sendAll(out_.data(), out_.size(), nullptr, 0)) failed_ = true;
    out_.clear();
    return !failed_;
}

void Connection::streamBody(std::shared_ptr<UniqueFd> file, std::vector<StreamPiece> pieces) {
    streamFile_ = std::move(file);
    streamPieces_ = std::move(pieces);
}

void Connection::takeAnswer(Outgoing& out) {
    if (failed_ || dropped_) {
        out_.clear();
        streamFile_.reset();
        return;
    }
    out.append(std::move(out_));
    out_.clear();
    if (streamFile_) out.stream(std::move(streamFile_), std::move(streamPieces_));
    streamFile_.reset();
    streamPieces_.clear();
}

bool Connection::is_readable() const {
    if (inPos_ < inLen_) return true;
    if (ended()) return false;
    // The client may be waiting for this output, such as a 100 Continue, before it sends more.
    // Sending from a const method is why out_ and failed_ are mutable.
    if (!out_.empty()) {
        if (!failed_ && !sendAll(out_.data(), out_.size(), nullptr, 0)) failed_ = true;
        out_.clear();
        if (failed_) return false;
    }
    return waitInput() > 0;
}

int Connection::waitInput() const {
    if (late_) return 0;
    Clock& clock = Clock::current();
    const bool realClock = dynamic_cast<RealClock*>(&clock) != nullptr;
    const Clock::mono_point start = clock.monotonic();
    for (;;) {
        Clock::mono_point until = start + options_.readTimeout;
        if (const auto d = deadline()) until = std::min(until, *d);
        // Rounded up, so 0.4 ms left polls for 1 ms; rounded down it would give 0 and end the wait
        // early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - clock.monotonic());
        if (left <= std::chrono::milliseconds(0)) return 0;
        const int rc = wait(POLLIN, realClock ? left : std::min(left, kTestClockSlice));
        if (rc != 0) return rc;
    }
}

std::optional<Clock::mono_point> Connection::deadline() const {
    if (inHead_) return headDeadline_;
    if (!inBody_) return std::nullopt;
    const auto rate = std::max<std::uint64_t>(options_.minBodyRate, 1);
    // Bytes received buy time at minBodyRate: at 1000 bytes a second, 2500 bytes give 2 * 1000000
    // + 500 * 1000000 / 1000 = 2500000 microseconds, or 2.5 s. Dividing first keeps a large count
    // from overflowing when multiplied. The floor of 1 above keeps a rate of 0 from dividing by
    // zero.
    const auto earned = std::chrono::microseconds(bodyBytes_ / rate * 1000000 + bodyBytes_ % rate * 1000000 / rate);
    return bodyStart_ + options_.bodyTimeout + earned;
}

bool Connection::is_writable() const {
    if (dropped_ || refused_) return true;  // the library writes into nothing
    return !failed_;
}

ssize_t Connection::read(char* ptr, std::size_t size) {
    if (ended()) return -1;
    if (inPos_ == inLen_) {
        if (!flush()) return -1;
        for (;;) {
            if (waitInput() <= 0) return -1;
            preRead_ = 0;
            in_.resize(kInBuffer);
            const ssize_t n = ::recv(sock_, in_.data(), in_.size(), MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (n <= 0) return n;
            inPos_ = 0;
            inLen_ = static_cast<std::size_t>(n);
            break;
        }
    }
    const std::size_t n = std::min(size, inLen_ - inPos_);
    // The time these bytes are taken, read before the head's end starts the
    // body's deadline: a test moving the clock once it sees that deadline
    // taken must not make the very bytes that started it late.
    const Clock::mono_point taken = Clock::current().monotonic();
    const std::size_t headBefore = headBytes_;
    if (inHead_ && !countHead(in_.data() + inPos_, n)) return -1;
    // What countHead did not count is body: if 200 of 300 bytes finish the head, 100 are added.
    // Once the head is over the difference is 0 and the whole read counts. Adding before the
    // deadline check lets these bytes earn their time first.
    if (inBody_) bodyBytes_ += n - (headBytes_ - headBefore);
    // Late bytes are not taken: the client was too slow for the whole
    // request. Those the front read came in time.
    if (const auto d = deadline(); d && inPos_ >= preRead_ && taken > *d) return -1;
    std::memcpy(ptr, in_.data() + inPos_, n);
    inPos_ += n;
    return static_cast<ssize_t>(n);
}

ssize_t Connection::write(const char* ptr, std::size_t size) {
    if (dropped_ || refused_) return static_cast<ssize_t>(size);
    if (failed_) return -1;
    out_.append(ptr, size);
    if (out_.size() <= kOutHold) return static_cast<ssize_t>(size);
    // Never a wait for the client: what it does not take now is held.
    std::size_t done = 0;
    while (done < out_.size()) {
        const ssize_t n = ::send(sock_, out_.data() + done, out_.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n < 0) {
            failed_ = true;
            out_.clear();
            return -1;
        }
        done += static_cast<std::size_t>(n);
    }
    // The whole size is reported even when part stays in out_, because the library must not offer
    // those bytes again: of 70000 held, 50000 sent leaves 20000 here.
    out_.erase(0, done);
    return static_cast<ssize_t>(size);
}

void Connection::get_remote_ip_and_port(std::string& ip, int& port) const {
    ip = ends_.remoteIp;
    port = ends_.remotePort;
}

void Connection::get_local_ip_and_port(std::string& ip, int& port) const {
    ip = ends_.localIp;
    port = ends_.localPort;
}

void Connection::beginRequest() {
    inHead_ = true;
    inBody_ = false;
    bodyBytes_ = 0;
    headDeadline_ = Clock::current().monotonic() + options_.readTimeout;
    headBytes_ = headLines_ = lineBytes_ = 0;
    last_ = 0;
}

// The head ends with the first empty line (CR LF) after the request line,
// as the library reads it.
bool Connection::countHead(const char* p, std::size_t n) {
    for (std::size_t i = 0; i < n && inHead_; ++i) {
        const char c = p[i];
        ++headBytes_;
        ++lineBytes_;
        if (c == '\n') {
            // lineBytes_ includes the line feed, so 2 with a preceding CR is a bare CR LF. last_
            // and lineBytes_ outlive the call, so a line split over two reads is still recognised.
            const bool empty = lineBytes_ == 2 && last_ == '\r';
            lineBytes_ = 0;
            if (empty && headLines_ > 0) {
                inHead_ = false;
                inBody_ = true;
                // The time passed in applies to one head; it is cleared so that a later request on
                // this connection takes its own.
                if (headEnded_) {
                    bodyStart_ = *headEnded_;
                    headEnded_.reset();
                } else {
                    bodyStart_ = Clock::current().monotonic();
                    // Taken through the clock, so that a test moves the time once it is.
                    (void)Clock::current().deadlineIn(options_.bodyTimeout);
                }
            } else {
                ++headLines_;
            }
        }
        last_ = c;
        // The request line is in headLines_, hence the + 1: with maxHeaderCount at 100, 101 lines
        // pass and the 102nd refuses the head.
        if (headBytes_ > options_.maxHeaderBytes || headLines_ > options_.maxHeaderCount + 1) {
            refuseHead();
            return false;
        }
    }
    return true;
}

// The answer goes straight to the socket, since write discards its input once refused_ is set.
// Shutting just the sending side lets the client read the answer and then the end.
void Connection::refuseHead() {
    out_.clear();
    sendAll(HeadTooLargeAnswer().data(), HeadTooLargeAnswer().size(), nullptr, 0);
    ::shutdown(sock_, SHUT_WR);
    refused_ = true;
    inHead_ = false;
}

void Connection::drop() {
    out_.clear();
    streamFile_.reset();
    ::shutdown(sock_, SHUT_RDWR);
    dropped_ = true;
}

std::string Connection::takeUnread() {
    std::string rest = in_.substr(inPos_, inLen_ - inPos_);
    inPos_ = inLen_ = 0;
    return rest;
}

void Connection::runAfterAnswer() {
    // Swapped out first: a task that calls afterAnswer then adds to the emptied member, not to the
    // list being walked, and the added task waits for the next call.
    std::vector<std::function<void()>> tasks;
    tasks.swap(afterAnswer_);
    for (auto& task : tasks) task();
}

}  // namespace vesk::web
