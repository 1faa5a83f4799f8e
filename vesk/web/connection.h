#pragma once
// One accepted web connection as the HTTP library reads and writes it while
// a worker serves one request on it: the bytes the front already read come
// first. Only the web framework's .cpp files include this (it pulls in the
// HTTP library).
//
// The library would read a request head of any length and any number of
// header lines into memory, waits for its input in 10 ms naps, and writes an
// answer's head and body apart (with Nagle's rule on, the body then waits for
// the client's delayed ACK). Here reads are buffered and a request head is
// held to fixed limits (beyond them the client gets 431 and the connection
// closes), every wait also ends when the service stops, and an answer is
// gathered whole (a streamed body stays in its file) and goes out in one
// write where it fits; writing never waits for the client.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vesk/base/clock.h"
#include "vesk/web/httplib_config.h"
#include "vesk/web/front.h"
#include "vesk/web/outgoing.h"
#include "vesk/web/web.h"

namespace vesk::web {

// The whole answer to a request head past the limits: 431, then the close.
const std::string& HeadTooLargeAnswer();

class Connection final : public httplib::Stream {
public:
    static Ends endsOf(int sock);

    // `sock` stays owned by the caller; `stopFd` turns readable when the
    // service stops. `pending` holds bytes already read from it, in time,
    // which come first; `headEnded` when the head among them was seen whole
    // (the body's deadline counts from there); `late` when the client has
    // already run out of time, so no wait for more bytes begins.
    Connection(int sock, int stopFd, const Service::Options& options, const Ends& ends, std::string pending = {},
               std::optional<Clock::mono_point> headEnded = std::nullopt, bool late = false);

    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char* ptr, std::size_t size) override;
    ssize_t write(const char* ptr, std::size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    int socket() const override { return sock_; }

    // The bytes from here on begin a request head, which must arrive whole
    // within the read time-out: a client trickling it a byte at a time cannot
    // hold the connection (and its slot) for longer. Its body then has the
    // body deadline (ServiceOptions::bodyTimeout and minBodyRate).
    void beginRequest();
    // Sends what the library wrote; false when the peer cannot take it.
    bool flush();
    // The answer's body is `pieces` of `file`, sent after what the library
    // writes (its head, with the body's length).
    void streamBody(std::shared_ptr<UniqueFd> file, std::vector<StreamPiece> pieces);
    // Moves the answer gathered so far (and its streamed body) to `out`.
    void takeAnswer(Outgoing& out);
    // Whether tasks wait for the answer to be out (AfterAnswer).
    bool waitsForAnswer() const { return !afterAnswer_.empty(); }
    // Drops the connection without an answer: nothing more goes out.
    void drop();
    // The answer being written is the connection's last.
    void closeAfterAnswer() { closing_ = true; }
    bool closing() const { return closing_; }
    bool dropped() const { return dropped_; }
    // A route took the request. One the library answered by itself (a head it
    // could not read) leaves the connection out of step with the client's
    // framing: what follows could be read as requests the client never sent.
    void routed() { routed_ = true; }
    bool wasRouted() const { return routed_; }
    // Dropped, refused for its head, failed or closing: serve nothing more on it.
    bool ended() const { return dropped_ || refused_ || failed_ || closing_; }
    // Tasks a route asked to run once its answer is out (AfterAnswer).
    void afterAnswer(std::function<void()> task) { afterAnswer_.push_back(std::move(task)); }
    // Runs them, in order, after the answer was sent or the connection dropped.
    void runAfterAnswer();
    // The bytes read and not taken by the library: the next request's.
    std::string takeUnread();

private:
    // Waits for `events` on the socket: 1 ready, 0 time-out, -1 stop or error.
    int wait(short events, std::chrono::milliseconds limit) const;
    // Waits for request bytes as `wait` does, up to the read time-out and the
    // request's deadline, both on the replaceable clock.
    int waitInput() const;
    // When the request being read must have come whole by: the head's
    // deadline, then the body's (which moves on with each byte); none between
    // requests.
    std::optional<Clock::mono_point> deadline() const;
    bool sendAll(const char* a, std::size_t alen, const char* b, std::size_t blen) const;
    // Counts head bytes about to be handed to the library; false once a limit is passed.
    bool countHead(const char* p, std::size_t n);
    void refuseHead();

    int sock_;
    int stopFd_;
    const Service::Options& options_;

    std::string in_;
    std::size_t inPos_ = 0, inLen_ = 0;
    std::size_t preRead_ = 0;  // bytes at the start of in_ that came in time
    std::optional<Clock::mono_point> headEnded_;
    bool late_ = false;
    mutable std::string out_;
    std::shared_ptr<UniqueFd> streamFile_;
    std::vector<StreamPiece> streamPieces_;
    mutable bool failed_ = false;
    bool dropped_ = false;
    bool refused_ = false;
    bool closing_ = false;
    bool routed_ = false;

    bool inHead_ = false;
    bool inBody_ = false;  // the head is in; what follows is its body
    Clock::mono_point headDeadline_{};
    Clock::mono_point bodyStart_{};
    std::uint64_t bodyBytes_ = 0;
    std::size_t headBytes_ = 0;
    std::size_t headLines_ = 0;  // complete lines, the request line included
    std::size_t lineBytes_ = 0;  // of the line being read
    char last_ = 0;

    std::vector<std::function<void()>> afterAnswer_;

    const Ends& ends_;
};

}  // namespace vesk::web
