#include "vornserver/protocol/sessionHandler.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "vesk/base/arriving.h"
#include "vesk/base/clock.h"
#include "vesk/base/io.h"
#include "vesk/base/failure.h"
#include "vesk/base/pipe.h"
#include "vesk/base/stack.h"
#include "vesk/log/batch.h"
#include "vornserver/core/common.h"
#include "vornserver/core/loggers.h"
#include "vornserver/protocol/codeTable.h"
#include "vornserver/protocol/frameReader.h"
#include "vornserver/protocol/requestStream.h"
#include "vornserver/protocol/session.h"
#include "vornserver/protocol/tr.h"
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
// `more`: further bytes of the same frame follow from elsewhere.
bool sendAll(int fd, std::optional<timePoint> deadline, std::initializer_list<std::string_view> pieces,
             bool more = false) {
    constexpr size_t maxPieces = 4;
    iovec parts[maxPieces] = {};
    size_t left = 0;
    for (std::string_view piece : pieces) {
        if (left == maxPieces) return false;
        parts[left++] = {const_cast<char*>(piece.data()), piece.size()};
    }
    iovec* at = parts;
    vesk::io::SkipSent(at, left, 0);
    while (left > 0) {
        msghdr m{};
        m.msg_iov = at;
        m.msg_iovlen = left;
        const ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitReady(fd, POLLOUT, deadline)) return false;
            continue;
        }
        if (n <= 0) return false;
        vesk::io::SkipSent(at, left, static_cast<size_t>(n));
    }
    return true;
}

// Sets a socket non-blocking for its life: splice waits on a blocking
// socket without a deadline, so the pipe's moves run non-blocking and wait in
// poll like the reads and sends above.
class nonBlocking {
public:
    explicit nonBlocking(int fd) : fd_(fd), flags_(::fcntl(fd, F_GETFL)) {
        if (flags_ >= 0 && (flags_ & O_NONBLOCK) == 0) ::fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
    }
    ~nonBlocking() {
        if (flags_ >= 0 && (flags_ & O_NONBLOCK) == 0) ::fcntl(fd_, F_SETFL, flags_);
    }
    nonBlocking(const nonBlocking&) = delete;
    nonBlocking& operator=(const nonBlocking&) = delete;

private:
    int fd_;
    int flags_;
};

// Sends the `n` bytes the pipe holds first before `deadline`.
bool sendPiped(int fd, vesk::io::SplicePipe& pipe, size_t n, bool more, std::optional<timePoint> deadline) {
    nonBlocking quick(fd);
    while (n > 0) {
        const vesk::Result<size_t> sent = pipe.DrainToSocket(fd, n, more);
        if (sent.err) return false;
        if (sent.value == 0 && !waitReady(fd, POLLOUT, deadline)) return false;
        n -= sent.value;
    }
    return true;
}

// Bytes still arriving go out once this many more of them are there (or
// the last of them): sent as they come, the client takes the first of them
// while the rest are made, yet each send stays large.
constexpr size_t arrivingSendMinimum = size_t{256} << 10;

// The head, the payload before the arriving bytes, each stretch of them as it
// is there and then the rest. A failure of what makes them ends the
// connection: its head has gone out and promised them.
bool sendArriving(int fd, packet& reply, std::string_view headBytes, std::optional<timePoint> deadline) {
    const auto [before, arriving, after] = reply.payloadParts();
    if (!sendAll(fd, deadline, {headBytes, before}, true)) return false;
    for (size_t sent = 0; sent < arriving.size();) {
        const vesk::Result<size_t> there = reply.arriving->advance();
        if (there.err) {
            errlog.Printf("The reply of '%s' failed while it was sent: %s", reply.code, there.err.text());
            return false;
        }
        const size_t upTo = std::min(there.value, arriving.size());
        if (upTo == arriving.size()) return sendAll(fd, deadline, {arriving.substr(sent), after});
        if (upTo - sent < arrivingSendMinimum) continue;
        if (!sendAll(fd, deadline, {arriving.substr(sent, upTo - sent)}, true)) return false;
        sent = upTo;
    }
    return sendAll(fd, deadline, {after});
}

// The reply's head and payload, the piped bytes from the pipe, arriving
// bytes as they come.
bool sendReply(int fd, packet& reply, std::optional<timePoint> deadline) {
    const auto head = frameHead(reply);
    const std::string_view headBytes(head.data(), head.size());
    if (reply.arriving != nullptr) return sendArriving(fd, reply, headBytes, deadline);
    if (reply.pipedSize == 0 || reply.pipe == nullptr) {
        const auto [before, spliced, after] = reply.payloadParts();
        return sendAll(fd, deadline, {headBytes, before, spliced, after});
    }
    const std::string_view held = reply.payload();
    const size_t at = std::min<size_t>(reply.pipedAt, held.size());
    return sendAll(fd, deadline, {headBytes, held.substr(0, at)}, true) &&
           sendPiped(fd, *reply.pipe, reply.pipedSize, at < held.size(), deadline) &&
           sendAll(fd, deadline, {held.substr(at)});
}

void logSuddenDeath(const session& s, uint32_t length, size_t received, const std::string& code) {
    std::string name = getUserName(s.userID);
    if (name.empty()) name = nobodyName;
    warnlog.Printf("Client %s disconnected (sudden death). Expected receive packet %d bytes but only %d bytes. "
                   "User='%s', TR='%s'",
                   s.clientAddress, length, received, name, code);
}

void logSuddenDeath(const session& s, const frameReader& reader) {
    const std::string code = reader.length() < frameHeadSize ? std::string("Unrecognized") : reader.codeSoFar();
    logSuddenDeath(s, reader.length(), reader.received(), code);
}

std::optional<timePoint> deadlineFromNow() {
    if (common.VornServerInfo.ServerInfo.KelmApplianceMode) return std::nullopt;
    return vesk::Clock::current().deadlineIn(requestReadDeadline);
}

// Sends as much of `pieces` as the socket takes now; the bytes sent, nothing
// when the connection failed.
std::optional<size_t> sendNow(int fd, std::initializer_list<std::string_view> pieces) {
    constexpr size_t maxPieces = 4;
    iovec parts[maxPieces] = {};
    size_t count = 0;
    for (std::string_view piece : pieces) {
        if (count == maxPieces) return std::nullopt;
        if (!piece.empty()) parts[count++] = {const_cast<char*>(piece.data()), piece.size()};
    }
    msghdr m{};
    m.msg_iov = parts;
    m.msg_iovlen = count;
    for (;;) {
        const ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return std::nullopt;
    }
}

void logNoReplyTaken(const session& s, const std::string& code) {
    infolog.Printf("Client %s took no reply of '%s' within the deadline or the connection failed", s.clientAddress,
                   code);
}

// The next frame is awaited: before a login only a small one.
wireStep awaitFrame(clientConnection& c) {
    c.reader.limitTo(c.s.logined ? maxFrameLength : std::min(c.preLoginLimit, maxFrameLength));
    c.deadline = deadlineFromNow();
    c.begun = false;
    c.unsent.clear();
    c.unsentAt = 0;
    return wireStep::read;
}

// The reply: sent at once where the socket takes it; what it does not take
// waits in `unsent` for the loop, so a client that reads no replies holds no
// task. Replies passing through the pipe or still arriving (a large encrypted
// read) are sent here, within the deadline: their bytes are not copied aside.
wireStep reply(clientConnection& c, packet& out) {
    const int fd = c.fd.get();
    const std::optional<timePoint> deadline = deadlineFromNow();
    if ((out.pipedSize != 0 && out.pipe != nullptr) || out.arriving != nullptr) {
        if (!sendReply(fd, out, deadline)) {
            logNoReplyTaken(c.s, out.code);
            return wireStep::end;
        }
        return awaitFrame(c);
    }
    const auto head = frameHead(out);
    const std::string_view headBytes(head.data(), head.size());
    const auto [before, spliced, after] = out.payloadParts();
    const std::optional<size_t> sent = sendNow(fd, {headBytes, before, spliced, after});
    if (!sent) {
        logNoReplyTaken(c.s, out.code);
        return wireStep::end;
    }
    const size_t total = headBytes.size() + before.size() + spliced.size() + after.size();
    if (*sent == total) return awaitFrame(c);
    std::string rest;
    rest.reserve(total - *sent);
    size_t skip = *sent;
    for (std::string_view piece : {headBytes, before, spliced, after}) {
        const size_t drop = std::min(skip, piece.size());
        skip -= drop;
        rest.append(piece.substr(drop));
    }
    awaitFrame(c);
    c.unsent = std::move(rest);
    c.unsentCode = out.code;
    c.deadline = deadline;
    return wireStep::send;
}

// The request's work. A failure it raises (a database that went away) is
// logged with its stack and answered as a failure when the type has a
// failure answer, so the client hears of it and the connection goes on;
// otherwise it ends the connection as before.
bool processAnswering(base& t, session& s) {
    try {
        return t.process(s);
    } catch (const std::exception& e) {
        if (!t.answerRaised(s)) throw;
        const auto* f = dynamic_cast<const vesk::Failure*>(&e);
        errlog.Printf("The request '%s' from the client '%s' failed and is answered as a failure: %s", t.packet.code,
                      s.clientAddress, e.what());
        criticallog.Println(f != nullptr ? f->stack() : vesk::StackText());
        return true;
    }
}

// One frame, from the head the loop gathered to the reply.
wireStep serveOne(clientConnection& c) {
    session& s = c.s;
    frameReader& reader = c.reader;
    const int fd = c.fd.get();
    const std::optional<timePoint> deadline = c.deadline;

    // A large write's data, still arriving while the request is served.
    std::optional<requestStream> stream;
    std::optional<packet> streamed;
    uint32_t streamedLength = 0;
    size_t streamedHead = 0;
    std::string streamedCode;
    frameReader::state state = reader.current();
    if (state == frameReader::state::more) {
        streamedLength = reader.length();
        streamedCode = reader.codeSoFar();
        bool ended = false;
        streamed = startWriteStream(
            s, reader, [fd, deadline](std::span<char> into) { return readBefore(fd, into, deadline); }, stream,
            ended);
        if (ended) {
            logSuddenDeath(s, reader);
            return wireStep::end;
        }
        if (streamed) {
            streamedHead = frameHeadSize + streamed->dataSize;
        } else {
            // Not to be streamed after all (a logged-in session's frame): the
            // rest is read here, within the frame's deadline.
            state = reader.current();
            while (state == frameReader::state::more) {
                const std::optional<size_t> n = readBefore(fd, reader.space(), deadline);
                if (!n) {
                    logSuddenDeath(s, reader);
                    return wireStep::end;
                }
                state = reader.commit(*n);
            }
        }
    }

    if (state == frameReader::state::probe) {
        const std::string name =
            common.props ? common.props->StringEx("kelm_appliance_server_name", "") : std::string();
        (void)sendAll(fd, deadlineFromNow(), {"Teskora Torv[" + name + "]"});
        return wireStep::end;
    }
    if (state == frameReader::state::tooLong) {
        if (reader.headIsGet()) {
            infolog.Printf("Client %s Seems seeking the Kelm Torv server, and we ignore it", s.clientAddress);
        } else {
            errlog.Printf("Client %s requested the packet has size %d is something wrong", s.clientAddress,
                          reader.length());
        }
        return wireStep::end;
    }

    if (s.logined) s.totalPacketReceived += streamed ? streamedLength : reader.length();
    std::optional<packet> request = streamed ? std::move(streamed) : reader.takePacket();
    if (request && stream) request->stream = &*stream;
    auto created = trcreate(std::move(request));
    if (created.err) {
        errlog.Println(created.err.text());
        return wireStep::end;
    }
    base& t = *created.value;
    if (!s.logined && !preLoginCode(t.packet.code)) {
        errlog.Printf("The TR '%s' not allowed to processing before the login", t.packet.code);
        return wireStep::end;
    }
    // The request's lines go to the log together, before its answer: a
    // client that has the answer finds them there.
    std::optional<vesk::LogBatch> lines(std::in_place);
    t.init(s);
    t.setVars();
    t.setReq();
    if (!processAnswering(t, s)) return wireStep::end;
    // What the request left of its data is taken before the answer.
    if (stream && !stream->finish()) {
        logSuddenDeath(s, streamedLength, streamedHead + stream->taken(), streamedCode);
        return wireStep::end;
    }
    packet& out = t.setRes();
    lines.reset();
    const wireStep next = reply(c, out);
    s.readArriving.reset();
    if (next != wireStep::end && s.logined) s.totalPacketSent += out.size;
    reader.recycle(std::move(out.data));
    return next;
}

// Failure details wait failureDetailsDelay after their connection closed, on
// one task for all of them: a client that makes failures cannot hold a task
// per failure.
class delayedDetails {
public:
    static delayedDetails& instance() {
        static delayedDetails* one = new delayedDetails();  // lives as long as the process
        return *one;
    }

    void add(std::string failure, std::string stack) {
        std::unique_lock lock(mutex_);
        if (pending_.size() >= maxPending) {
            lock.unlock();
            criticallog.Println(failure);
            criticallog.Println(stack);
            return;
        }
        pending_.push_back({vesk::Clock::current().deadlineIn(failureDetailsDelay), std::move(failure),
                            std::move(stack)});
        if (!started_) {
            started_ = true;
            std::thread([this] { run(); }).detach();
        }
        wake_.notify_one();
    }

private:
    // Beyond this many waiting, details are logged at once.
    static constexpr size_t maxPending = 1000;
    struct entry {
        timePoint due;
        std::string failure, stack;
    };

    void run() {
        for (;;) {
            entry next;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return !pending_.empty(); });
                next = pending_.front();
            }
            vesk::Clock& clock = vesk::Clock::current();
            if (const auto left = next.due - clock.now(); left > vesk::Clock::duration::zero()) clock.sleepFor(left);
            criticallog.Println(next.failure);
            criticallog.Println(next.stack);
            std::lock_guard lock(mutex_);
            pending_.pop_front();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<entry> pending_;
    bool started_ = false;
};

}  // namespace

bool streamCandidate(const session& s, const frameReader& reader) {
    if (!reader.inBody() || reader.codeSoFar() != streamedWriteCode || !s.logined) return false;
    const trCode* entry = findTrCode(streamedWriteCode);
    if (entry == nullptr || trFactoryOf(*entry) == nullptr || cipherOn(entry->cipher)) return false;
    return reader.length() - frameHeadSize >= streamedWriteMinimum;
}

std::optional<packet> startWriteStream(session& s, frameReader& reader, const requestStream::reader& read,
                                       std::optional<requestStream>& stream, bool& ended) {
    ended = false;
    if (!streamCandidate(s, reader)) return std::nullopt;
    const size_t body = reader.length() - frameHeadSize;
    const auto gather = [&](size_t n) {
        while (reader.body().size() < n) {
            const std::span<char> space = reader.space();
            const auto got = read(space.first(std::min(space.size(), n - reader.body().size())));
            if (!got) return false;
            reader.commit(*got);
        }
        return true;
    };
    constexpr size_t textAt = 8;
    if (!gather(textAt + 2)) {
        ended = true;
        return std::nullopt;
    }
    const size_t dataAt = textAt + 2 + loadBig16(reader.body().data() + textAt) + 8 + 4;
    if (dataAt + streamedWriteMinimum + streamedWriteTail > body) return std::nullopt;
    if (!gather(dataAt)) {
        ended = true;
        return std::nullopt;
    }
    const size_t dataLength = loadBig32(reader.body().data() + dataAt - 4);
    if (dataAt + dataLength + streamedWriteTail != body || reader.body().size() > dataAt + dataLength) {
        return std::nullopt;
    }
    std::string early;
    std::optional<packet> request = reader.takePacketBefore(dataAt, early);
    if (!request) return std::nullopt;
    stream.emplace(read, dataLength, streamedWriteTail, std::move(early), s.readBuffer);
    return request;
}

clientConnection::clientConnection(vesk::UniqueFd conn, uint32_t preLoginLimit)
    : fd(std::move(conn)),
      reader(std::min(preLoginLimit, maxFrameLength),
             common.VornServerInfo.ServerInfo.WardlynApplianceMode || common.VornServerInfo.ServerInfo.KelmApplianceMode),
      preLoginLimit(preLoginLimit) {}

std::string peerHost(int fd) {
    std::string text = endpointText(fd, true);
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return text;
    text.resize(colon);
    return text;
}

void startConnection(clientConnection& c) {
    int on = 1;
    ::setsockopt(c.fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    c.s.Init(endpointText(c.fd.get(), false), endpointText(c.fd.get(), true));
    awaitFrame(c);
}

namespace {

// `waitFirst`: the first read waits as long as the socket's receive time-out.
wireStep readFrameBytes(clientConnection& c, size_t budget, bool waitFirst, bool* nothingCame) {
    frameReader& reader = c.reader;
    size_t taken = 0;
    while (reader.current() == frameReader::state::more) {
        if (taken >= budget) return wireStep::read;  // the loop comes back: others get their turn
        const std::span<char> space = reader.space();
        const int flags = waitFirst && taken == 0 ? 0 : MSG_DONTWAIT;
        const ssize_t n = ::recv(c.fd.get(), space.data(), space.size(), flags);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (nothingCame) *nothingCame = taken == 0;
            return wireStep::read;
        }
        if (n <= 0) {
            if (reader.received() > 0) logSuddenDeath(c.s, reader);
            return wireStep::end;
        }
        // The frame's deadline starts with its first bytes; later bytes never
        // renew it, so a client trickling a byte at a time cannot hold the
        // connection for good.
        if (!c.begun) c.deadline = deadlineFromNow();
        c.begun = true;
        taken += static_cast<size_t>(n);
        const bool headIn = reader.inBody();
        const frameReader::state state = reader.commit(static_cast<size_t>(n));
        if (!headIn && state == frameReader::state::more && streamCandidate(c.s, reader)) return wireStep::serve;
    }
    return wireStep::serve;
}

}  // namespace

wireStep readAvailable(clientConnection& c, size_t budget) { return readFrameBytes(c, budget, false, nullptr); }

wireStep readNext(clientConnection& c, size_t budget, bool& nothingCame) {
    nothingCame = false;
    return readFrameBytes(c, budget, true, &nothingCame);
}

wireStep sendAvailable(clientConnection& c) {
    const std::string_view rest = std::string_view(c.unsent).substr(c.unsentAt);
    const std::optional<size_t> sent = sendNow(c.fd.get(), {rest});
    if (!sent) {
        logNoReplyTaken(c.s, c.unsentCode);
        return wireStep::end;
    }
    c.unsentAt += *sent;
    if (c.unsentAt < c.unsent.size()) return wireStep::send;
    // The next frame's deadline counts from the reply's end.
    return awaitFrame(c);
}

void deadlinePassed(clientConnection& c) {
    if (c.unsentAt < c.unsent.size()) {
        logNoReplyTaken(c.s, c.unsentCode);
    } else if (c.reader.received() > 0) {
        logSuddenDeath(c.s, c.reader);
    }
}

wireStep serveFrame(clientConnection& c) noexcept {
    try {
        try {
            return serveOne(c);
        } catch (const vesk::Failure& f) {
            c.failure = f.error().text();
            c.stack = f.stack();
        } catch (const std::exception& e) {
            c.failure = e.what();
        } catch (...) {
            c.failure = "a failure of unknown type";
        }
        c.failed = true;
        if (c.stack.empty()) c.stack = vesk::StackText();
    } catch (...) {
        // Only the keeping of the failure can get here (memory): the
        // connection ends either way.
        c.failed = true;
    }
    return wireStep::end;
}

void endConnection(clientConnection& c) noexcept {
    try {
        c.fd.reset();
        try {
            c.s.Release();
        } catch (...) {
            // Release does not raise; should it ever, the session must still
            // not outlive its connection in the table.
            std::lock_guard lock(sessionsSync);
            sessions.erase(&c.s);
        }
        if (!c.failed) return;
        errlog.Printf("Exception occurred while processing packet from the client '%s'", c.s.clientAddress);
        delayedDetails::instance().add(std::move(c.failure), std::move(c.stack));
    } catch (...) {
        // Only the logging above can get here (memory); the connection ends
        // either way and the server goes on.
    }
}

}  // namespace vorn
