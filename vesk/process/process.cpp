#include "vesk/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>

#include <cctype>
#include <cerrno>
#include <fmt/printf.h>
#include <mutex>
#include <stop_token>
#include <thread>
#include "vesk/base/clock.h"
#include "vesk/base/io.h"

extern char** environ;

namespace vesk::process {


std::string ExitStatus::text() const {
    if (lost) return "wait: status lost";
    if (signal != 0) {
        const char* described = ::sigdescr_np(signal);
        std::string name = described != nullptr ? described : std::to_string(signal);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return "signal: " + name;
    }
    if (code != 0) return fmt::sprintf("exit status %d", code);
    return "";
}

// The part of a child that a waiter, a killer and the reaper share. The lock
// keeps a signal from reaching a process number after the child was reaped.
struct Child::State {
    pid_t pid = -1;
    bool group = false;
    std::mutex mutex;
    bool reaped = false;
    ExitStatus status;

    // Reaps the child once it has ended; `block` waits for that.
    std::optional<ExitStatus> collect(bool block) {
        {
            std::lock_guard lock(mutex);
            if (reaped) return status;
        }
        // Wait without reaping, so the process number stays ours until the
        // lock below is held.
        siginfo_t info{};
        int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
        int rc;
        do {
            rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, flags);
        } while (rc < 0 && errno == EINTR);
        if (rc == 0 && !block && info.si_pid == 0) return std::nullopt;

        std::lock_guard lock(mutex);
        if (!reaped) {
            int raw = 0;
            pid_t got;
            do {
                got = ::waitpid(pid, &raw, 0);
            } while (got < 0 && errno == EINTR);
            if (got != pid) {
                status.lost = true;
            } else if (WIFSIGNALED(raw)) {
                status.signal = WTERMSIG(raw);
            } else {
                status.code = WEXITSTATUS(raw);
            }
            reaped = true;
        }
        return status;
    }
};

namespace {

class FileActions {
public:
    FileActions() { ::posix_spawn_file_actions_init(&actions_); }
    ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
public:
    SpawnAttributes() { ::posix_spawnattr_init(&attr_); }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

struct Pipe {
    UniqueFd read, write;
};

Result<Pipe> makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {{}, fail("pipe: " + io::ErrnoText(errno))};
    return {{UniqueFd(fds[0]), UniqueFd(fds[1])}, {}};
}

// Connects descriptor `target` of the child as `how` says. `ours` receives our
// end of a pipe; `keep` holds the child's end until the spawn is done.
Error connect(FileActions& actions, int target, const Stdio& how, bool childReads, UniqueFd& ours,
              UniqueFd& keep) {
    switch (how.kind()) {
    case Stdio::Kind::Inherit:
        return {};
    case Stdio::Kind::Null:
        ::posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", childReads ? O_RDONLY : O_WRONLY, 0);
        return {};
    case Stdio::Kind::Fd:
        ::posix_spawn_file_actions_adddup2(actions.get(), how.descriptor(), target);
        return {};
    case Stdio::Kind::Pipe: {
        Result<Pipe> p = makePipe();
        if (!p.ok()) return p.err;
        if (childReads) {
            keep = std::move(p.value.read);
            ours = std::move(p.value.write);
        } else {
            keep = std::move(p.value.write);
            ours = std::move(p.value.read);
        }
        ::posix_spawn_file_actions_adddup2(actions.get(), keep.get(), target);
        return {};
    }
    }
    return {};
}

// Signals that this process may ignore or block but a child must not inherit
// that way (a child ignoring SIGPIPE would spin on a closed pipe).
void defaultSignals(SpawnAttributes& attr) {
    sigset_t defaults;
    ::sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM}) {
        ::sigaddset(&defaults, sig);
    }
    ::posix_spawnattr_setsigdefault(attr.get(), &defaults);
    sigset_t none;
    ::sigemptyset(&none);
    ::posix_spawnattr_setsigmask(attr.get(), &none);
}

// Writes without letting a closed pipe kill this process: SIGPIPE is blocked
// on this thread for the call and a pending one is consumed.
ssize_t writeNoSigpipe(int fd, const char* data, size_t size) {
    sigset_t pipeSet, old;
    ::sigemptyset(&pipeSet);
    ::sigaddset(&pipeSet, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    ssize_t n = ::write(fd, data, size);
    int saved = errno;
    if (n < 0 && saved == EPIPE) {
        // Only consume the signal this write raised when it was not pending before.
        if (!::sigismember(&old, SIGPIPE)) {
            timespec zero{};
            while (::sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return n;
}

}  // namespace

Child::Child() = default;
Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        detach();
        state_ = std::move(other.state_);
        in_ = std::move(other.in_);
        out_ = std::move(other.out_);
        err_ = std::move(other.err_);
    }
    return *this;
}

Child::~Child() { detach(); }

pid_t Child::pid() const { return state_ ? state_->pid : -1; }

Result<Child> Child::start(const Command& command, Stdio in, Stdio out, Stdio err) {
    Result<Child> result;
    Child& child = result.value;
    FileActions actions;
    UniqueFd keepIn, keepOut, keepErr;
    for (Error e : {connect(actions, 0, in, true, child.in_, keepIn), connect(actions, 1, out, false, child.out_, keepOut),
                    connect(actions, 2, err, false, child.err_, keepErr)}) {
        if (e) return {Child(), e};
    }
    // A held folder is entered by its descriptor: the child works in the
    // folder opened, whatever its path names by the time the child starts.
    if (command.dirFd >= 0) {
        ::posix_spawn_file_actions_addfchdir_np(actions.get(), command.dirFd);
    } else if (!command.dir.empty()) {
        ::posix_spawn_file_actions_addchdir_np(actions.get(), command.dir.c_str());
    }

    SpawnAttributes attr;
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (command.ownProcessGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        ::posix_spawnattr_setpgroup(attr.get(), 0);
    }
    defaultSignals(attr);
    ::posix_spawnattr_setflags(attr.get(), flags);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const std::string& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = command.program.find('/') == std::string::npos
                 ? ::posix_spawnp(&pid, command.program.c_str(), actions.get(), attr.get(), argv.data(), environ)
                 : ::posix_spawn(&pid, command.program.c_str(), actions.get(), attr.get(), argv.data(), environ);
    if (rc != 0) {
        return {Child(), fail(fmt::sprintf("exec: \"%s\": %s", command.program, io::ErrnoText(rc)))};
    }
    child.state_ = std::make_shared<State>();
    child.state_->pid = pid;
    child.state_->group = command.ownProcessGroup;
    return result;
}

ExitStatus Child::wait() {
    if (!state_) return ExitStatus{.code = 0, .signal = 0, .lost = true};
    return *state_->collect(true);
}

std::optional<ExitStatus> Child::tryWait() {
    if (!state_) return ExitStatus{.code = 0, .signal = 0, .lost = true};
    return state_->collect(false);
}

bool Child::signal(int sig) {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    if (state_->reaped) return false;
    return ::kill(state_->group ? -state_->pid : state_->pid, sig) == 0;
}

void Child::detach() {
    in_.reset();
    out_.reset();
    err_.reset();
    if (!state_) return;
    std::shared_ptr<State> state = std::move(state_);
    if (state->collect(false)) return;
    // One small thread per child left running: it only waits for the end.
    std::thread([state] { state->collect(true); }).detach();
}

Result<std::string> readAll(int fd) {
    std::string data;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            data.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            return {std::move(data), {}};
        } else if (errno != EINTR) {
            return {std::move(data), fail("read: " + io::ErrnoText(errno))};
        }
    }
}

namespace {

// Feeds `input` and drains standard output and error at the same time, so a
// program that writes much before it reads cannot dead-lock with us.
Error pump(Child& child, const std::string& input, Output& output) {
    struct Channel {
        UniqueFd* fd;
        std::string* sink;  // null for the input side
    };
    std::vector<Channel> open;
    if (child.stdinPipe()) {
        ::fcntl(child.stdinPipe().get(), F_SETFL, O_NONBLOCK);
        open.push_back({&child.stdinPipe(), nullptr});
    }
    if (child.stdoutPipe()) open.push_back({&child.stdoutPipe(), &output.out});
    if (child.stderrPipe()) open.push_back({&child.stderrPipe(), &output.err});

    size_t written = 0;
    if (child.stdinPipe() && input.empty()) child.stdinPipe().reset();
    Error failure;
    while (true) {
        std::vector<pollfd> fds;
        std::vector<Channel*> owners;
        for (Channel& c : open) {
            if (!*c.fd) continue;
            fds.push_back({c.fd->get(), static_cast<short>(c.sink ? POLLIN : POLLOUT), 0});
            owners.push_back(&c);
        }
        if (fds.empty()) return failure;
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return fail("poll: " + io::ErrnoText(errno));
        }
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            Channel& c = *owners[i];
            if (c.sink == nullptr) {
                ssize_t n = writeNoSigpipe(c.fd->get(), input.data() + written, input.size() - written);
                if (n > 0) written += static_cast<size_t>(n);
                // A program that stops reading early just gets no more input.
                if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) c.fd->reset();
                continue;
            }
            char buf[8192];
            ssize_t n = ::read(c.fd->get(), buf, sizeof buf);
            if (n > 0) {
                c.sink->append(buf, static_cast<size_t>(n));
            } else if (n == 0) {
                c.fd->reset();
            } else if (errno != EINTR && errno != EAGAIN) {
                if (!failure) failure = fail("read: " + io::ErrnoText(errno));
                c.fd->reset();
            }
        }
    }
}

}  // namespace

Result<Output> run(const Command& command, const RunOptions& options) {
    Result<Output> result;
    Result<Child> started = Child::start(command, options.input.empty() ? Stdio::null() : Stdio::pipe(), Stdio::pipe(),
                                         options.captureStderr ? Stdio::pipe() : Stdio::null());
    if (!started.ok()) {
        result.err = started.err;
        return result;
    }
    Child& child = started.value;
    Error readError = pump(child, options.input, result.value);
    result.value.status = child.wait();
    if (readError) {
        result.err = readError;
    } else if (!result.value.status.success()) {
        result.err = fail(result.value.status.text());
    }
    return result;
}

Error runWithin(const Command& command, std::chrono::nanoseconds limit, Stdio out, Stdio err) {
    Command grouped = command;
    grouped.ownProcessGroup = true;  // the kill reaches what it started too
    auto started = Child::start(grouped, Stdio::null(), out, err);
    if (!started.ok()) return started.err;
    Child& child = started.value;
    std::stop_source ended;
    ExitStatus status;
    std::thread waiter([&] {
        status = child.wait();
        ended.request_stop();
    });
    const bool timeUp = Clock::current().sleepFor(limit, ended.get_token());
    if (timeUp) child.signal(SIGKILL);
    waiter.join();
    if (status.success()) return {};
    if (timeUp) return fail("timed out after the limit");
    return fail(status.text());
}

}  // namespace vesk::process
