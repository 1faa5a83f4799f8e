#include "vornserver/protocol/clientLoop.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vesk/base/clock.h"
#include "vesk/base/fd.h"
#include "vesk/base/io.h"
#include "vesk/base/peakTrim.h"
#include "vornserver/core/loggers.h"
#include "vornserver/protocol/sessionHandler.h"

namespace vorn {

namespace {

using timePoint = vesk::Clock::time_point;

// epoll tokens besides the connections' own addresses.
constexpr uint64_t listenToken = 0;
constexpr uint64_t wakeToken = 1;

// At most this many bytes of one connection are taken per turn, and this many
// connections accepted per turn: one busy peer cannot keep the others waiting.
constexpr size_t readBudget = 256 * 1024;
constexpr int acceptsPerTurn = 64;
// How long a worker that sent a reply looks for the same client's next
// request before it gives the connection back to the loop. It is the
// socket's receive time-out, which the kernel counts in clock ticks: the wait
// lasts up to a tick (a few milliseconds), never less than this.
constexpr std::chrono::microseconds nextRequestLinger{500};
constexpr int eventsPerTurn = 256;
// After an accept failed for a passing shortage (descriptors, memory).
constexpr std::chrono::milliseconds acceptPause{20};
// A replaced clock moves only when a test moves it: the loop looks at it again
// in short steps. The real clock is looked at at least this often.
constexpr int replacedClockStepMs = 5;
constexpr int longestWaitMs = 1000;
// Lines about refused connections: at most one per this long.
constexpr std::chrono::seconds refusalReportEvery{10};

// Errors that say the listening socket itself is unusable; every other accept
// error concerns one pending connection or a passing shortage.
bool listeningSocketBroken(int err) {
    switch (err) {
        case EBADF: case EINVAL: case ENOTSOCK: case EOPNOTSUPP: case EFAULT:
            return true;
        default:
            return false;
    }
}

struct entry {
    entry(vesk::UniqueFd fd, uint32_t preLoginLimit, std::string peer)
        : c(std::move(fd), preLoginLimit), host(std::move(peer)) {}
    clientConnection c;
    std::string host;
    std::multimap<timePoint, entry*>::iterator timer;
    bool timed = false;
    bool registered = false;  // in the epoll set
    bool sending = false;     // waits for the client to take a reply
    bool working = false;     // a worker holds it
};

class clientLoop {
public:
    clientLoop(int listenFd, const clientLimits& limits) : listenFd_(listenFd), limits_(limits) {}

    bool run(std::stop_token stop) {
        epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
        wake_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        if (!epoll_ || !wake_ || !watch(listenFd_, EPOLLIN, listenToken, EPOLL_CTL_ADD) ||
            !watch(wake_.get(), EPOLLIN, wakeToken, EPOLL_CTL_ADD)) {
            errlog.Printf("Can't watch the client connections. %s", vesk::io::ErrnoText(errno));
            return false;
        }
        // Accepting takes what is pending and never waits for more.
        if (const int flags = ::fcntl(listenFd_, F_GETFL); flags >= 0 && (flags & O_NONBLOCK) == 0) {
            ::fcntl(listenFd_, F_SETFL, flags | O_NONBLOCK);
        }
        std::stop_callback onStop(stop, [this] { wake(); });
        startWorkers();
        bool stopped = true;
        epoll_event events[eventsPerTurn];
        while (!stop.stop_requested()) {
            const int n = ::epoll_wait(epoll_.get(), events, eventsPerTurn, waitMs());
            if (n < 0 && errno != EINTR) {
                errlog.Println(vesk::io::ErrnoText(errno));
                stopped = false;
                break;
            }
            bool broken = false;
            for (int i = 0; i < n; ++i) {
                const uint64_t token = events[i].data.u64;
                if (token == listenToken) {
                    broken = !acceptSome();
                } else if (token == wakeToken) {
                    takeFinished();
                } else {
                    turn(reinterpret_cast<entry*>(token));
                }
            }
            if (broken) {
                stopped = false;
                break;
            }
            expire();
            resumeAccepting();
            trim_.seen(entries_.size());
        }
        closeAll();
        return stopped;
    }

private:
    enum class jobKind { serve, end };
    struct job {
        entry* e;
        jobKind kind;
    };
    struct finished {
        entry* e;
        wireStep step;
    };

    bool watch(int fd, uint32_t events, uint64_t token, int op) {
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = token;
        return ::epoll_ctl(epoll_.get(), op, fd, &ev) == 0;
    }

    void wake() {
        const uint64_t one = 1;
        (void)!::write(wake_.get(), &one, sizeof one);
    }

    int waitMs() const {
        if (dynamic_cast<vesk::RealClock*>(&vesk::Clock::current()) == nullptr) return replacedClockStepMs;
        int64_t ms = longestWaitMs;
        if (!timers_.empty()) {
            const auto left = timers_.begin()->first - vesk::Clock::current().now();
            ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        }
        if (acceptPaused_) {
            const auto left = acceptPausedUntil_ - std::chrono::steady_clock::now();
            ms = std::min<int64_t>(ms, std::chrono::ceil<std::chrono::milliseconds>(left).count());
        }
        return static_cast<int>(std::clamp<int64_t>(ms, 0, longestWaitMs));
    }

    // ---- accepting

    bool acceptSome() {
        for (int i = 0; i < acceptsPerTurn; ++i) {
            // Blocking, so that a worker waiting for the client's next
            // request waits in the read itself; every other read and send
            // on it asks not to wait (MSG_DONTWAIT).
            vesk::UniqueFd conn(::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC));
            if (!conn) {
                const int err = errno;
                if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return true;
                errlog.Println(vesk::io::ErrnoText(err));
                if (listeningSocketBroken(err)) return false;
                // A passing shortage: the others are served while accepting rests.
                watch(listenFd_, 0, listenToken, EPOLL_CTL_MOD);
                acceptPausedUntil_ = std::chrono::steady_clock::now() + acceptPause;
                acceptPaused_ = true;
                return true;
            }
            admit(std::move(conn));
        }
        return true;
    }

    void resumeAccepting() {
        if (!acceptPaused_ || std::chrono::steady_clock::now() < acceptPausedUntil_) return;
        acceptPaused_ = false;
        watch(listenFd_, EPOLLIN, listenToken, EPOLL_CTL_MOD);
    }

    void admit(vesk::UniqueFd conn) {
        std::string host = peerHost(conn.get());
        size_t& fromHost = perHost_[host];
        if (entries_.size() >= limits_.connections || fromHost >= limits_.connectionsPerAddress) {
            const bool all = entries_.size() >= limits_.connections;
            if (fromHost == 0) perHost_.erase(host);
            reportRefusal(host, all);
            return;  // closed unserved
        }
        ++fromHost;
        auto owned = std::make_unique<entry>(std::move(conn), limits_.preLoginFrame, std::move(host));
        entry* e = owned.get();
        entries_.emplace(e, std::move(owned));
        const timeval linger{0, static_cast<suseconds_t>(nextRequestLinger.count())};
        ::setsockopt(e->c.fd.get(), SOL_SOCKET, SO_RCVTIMEO, &linger, sizeof linger);
        startConnection(e->c);
        apply(e, wireStep::read);
    }

    void reportRefusal(const std::string& host, bool all) {
        ++refused_;
        const auto now = std::chrono::steady_clock::now();
        if (now < nextRefusalReport_) return;
        nextRefusalReport_ = now + refusalReportEvery;
        if (all) {
            warnlog.Printf("Client %s refused: %d client connections are open, the most allowed (%d refused lately)",
                           host, limits_.connections, refused_);
        } else {
            warnlog.Printf("Client %s refused: %d connections from this address are open, the most allowed (%d "
                           "refused lately)",
                           host, limits_.connectionsPerAddress, refused_);
        }
        refused_ = 0;
    }

    // ---- one connection's turn

    void turn(entry* e) {
        if (e->working) return;
        apply(e, e->sending ? sendAvailable(e->c) : readAvailable(e->c, readBudget));
    }

    void setTimer(entry* e) {
        if (e->timed) timers_.erase(e->timer);
        e->timed = e->c.deadline.has_value();
        if (e->timed) e->timer = timers_.emplace(*e->c.deadline, e);
    }

    void dropTimer(entry* e) {
        if (e->timed) timers_.erase(e->timer);
        e->timed = false;
    }

    void apply(entry* e, wireStep step) {
        switch (step) {
            case wireStep::read:
            case wireStep::send: {
                e->sending = step == wireStep::send;
                setTimer(e);
                const uint32_t events = (e->sending ? EPOLLOUT : EPOLLIN) | EPOLLONESHOT;
                const int op = e->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
                if (!watch(e->c.fd.get(), events, reinterpret_cast<uint64_t>(e), op)) {
                    errlog.Printf("Can't watch the connection of the client %s. %s", e->c.s.clientAddress,
                                  vesk::io::ErrnoText(errno));
                    end(e);
                    return;
                }
                e->registered = true;
                return;
            }
            case wireStep::serve:
                dropTimer(e);
                give(e, jobKind::serve);
                return;
            case wireStep::end:
                end(e);
                return;
        }
    }

    void expire() {
        const timePoint now = vesk::Clock::current().now();
        while (!timers_.empty() && timers_.begin()->first <= now) {
            entry* e = timers_.begin()->second;
            dropTimer(e);
            deadlinePassed(e->c);
            end(e);
        }
    }

    // The session of a logged-in client is released by a worker: its release
    // writes the read and write log to the database.
    void end(entry* e) {
        dropTimer(e);
        if (e->c.s.logined) {
            give(e, jobKind::end);
            return;
        }
        endConnection(e->c);
        forget(e);
    }

    void forget(entry* e) {
        auto host = perHost_.find(e->host);
        if (host != perHost_.end() && --host->second == 0) perHost_.erase(host);
        entries_.erase(e);
    }

    // ---- workers

    void startWorkers() {
        const size_t n = std::max<size_t>(1, limits_.workers);
        workers_.reserve(n);
        for (size_t i = 0; i < n; ++i) workers_.emplace_back([this] { work(); });
    }

    void give(entry* e, jobKind kind) {
        e->working = true;
        {
            std::lock_guard lock(jobsMutex_);
            jobs_.push_back({e, kind});
        }
        jobsReady_.notify_one();
    }

    void work() {
        for (;;) {
            job next{};
            {
                std::unique_lock lock(jobsMutex_);
                jobsReady_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
                if (jobs_.empty()) return;
                next = jobs_.front();
                jobs_.pop_front();
            }
            wireStep step = wireStep::end;
            if (next.kind == jobKind::serve) step = serveFrame(next.e->c);
            // A client that sends its next request as soon as it has the
            // reply is served on here while no other frame waits: the
            // round trip through the loop is saved.
            while (step == wireStep::read && noJobsWaiting()) {
                bool nothingCame = false;
                step = readNext(next.e->c, readBudget, nothingCame);
                if (nothingCame) break;
                if (step == wireStep::serve) step = serveFrame(next.e->c);
            }
            if (step == wireStep::end) endConnection(next.e->c);
            {
                std::lock_guard lock(finishedMutex_);
                finished_.push_back({next.e, step});
            }
            wake();
        }
    }

    bool noJobsWaiting() {
        std::lock_guard lock(jobsMutex_);
        return jobs_.empty() && !stopping_;
    }

    void takeFinished() {
        uint64_t count = 0;
        (void)!::read(wake_.get(), &count, sizeof count);
        std::vector<finished> done;
        {
            std::lock_guard lock(finishedMutex_);
            done.swap(finished_);
        }
        for (const finished& f : done) {
            f.e->working = false;
            if (f.step == wireStep::end) {
                forget(f.e);  // ended by the worker
            } else {
                apply(f.e, f.step);
            }
        }
    }

    // Stop (tests): every connection ends, those a worker holds once it is done.
    void closeAll() {
        std::vector<entry*> idle;
        for (auto& [e, owned] : entries_) {
            if (!e->working) idle.push_back(e);
        }
        for (entry* e : idle) {
            dropTimer(e);
            endConnection(e->c);
            forget(e);
        }
        {
            std::lock_guard lock(jobsMutex_);
            stopping_ = true;
        }
        jobsReady_.notify_all();
        for (std::thread& t : workers_) t.join();
        workers_.clear();
        for (finished& f : finished_) {
            if (f.step != wireStep::end) endConnection(f.e->c);
            forget(f.e);
        }
        finished_.clear();
        timers_.clear();
    }

    int listenFd_;
    clientLimits limits_;
    vesk::UniqueFd epoll_;
    vesk::UniqueFd wake_;
    std::unordered_map<entry*, std::unique_ptr<entry>> entries_;
    std::unordered_map<std::string, size_t> perHost_;
    std::multimap<timePoint, entry*> timers_;
    vesk::PeakTrim trim_;
    bool acceptPaused_ = false;
    std::chrono::steady_clock::time_point acceptPausedUntil_;
    size_t refused_ = 0;
    std::chrono::steady_clock::time_point nextRefusalReport_;

    std::vector<std::thread> workers_;
    std::mutex jobsMutex_;
    std::condition_variable jobsReady_;
    std::deque<job> jobs_;
    bool stopping_ = false;
    std::mutex finishedMutex_;
    std::vector<finished> finished_;
};

}  // namespace

bool serveClients(int listenFd, const clientLimits& limits, std::stop_token stop) {
    clientLoop loop(listenFd, limits);
    return loop.run(stop);
}

}  // namespace vorn
