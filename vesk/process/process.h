#pragma once
// Running outside programs: always from an argument list (never through a
// shell), with the standard streams connected as asked, and every child
// reaped, whether the caller waits for it or not.
//
//   Child::start   starts a program and hands back its pipes; wait/tryWait
//                  collect the exit status, signal() kills it (or its whole
//                  process group), and a Child dropped while still running is
//                  handed to a reaper, so no zombie stays behind.
//   run            starts a program, feeds it an optional input, collects its
//                  output and waits for it: the usual "run and read" call.
//
// A program name without "/" is looked up through PATH at the time of the
// call. The child gets this process's environment and working directory
// (unless `Command::dir` or `Command::dirFd` says otherwise) and default signal handling.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vesk/base/error.h"
#include "vesk/base/fd.h"

namespace vesk::process {

struct Command {
    std::string program;            // searched on PATH unless it holds a "/"
    std::vector<std::string> args;  // the arguments after the program name
    std::string dir;                // working directory of the child; "" keeps ours
    bool ownProcessGroup = false;   // lead a new process group, so signal() reaches its descendants too
    int dirFd = -1;                 // a folder of ours held open (O_PATH will do) to work in, taken before `dir`
};

// How a program ended.
struct ExitStatus {
    int code = 0;       // the exit code when the program ended by itself
    int signal = 0;     // the signal that ended it, else 0
    bool lost = false;  // the status could not be collected (someone else reaped the child)

    bool success() const { return !lost && signal == 0 && code == 0; }
    // "exit status 1", "signal: killed", "wait: status lost"; "" on success.
    std::string text() const;
};

// Where one standard stream of a child goes.
class Stdio {
public:
    static Stdio null() { return Stdio(Kind::Null, -1); }        // /dev/null
    static Stdio inherit() { return Stdio(Kind::Inherit, -1); }  // the same as ours
    static Stdio pipe() { return Stdio(Kind::Pipe, -1); }        // a pipe handed back by Child
    static Stdio fd(int fd) { return Stdio(Kind::Fd, fd); }      // a descriptor of ours (still ours afterwards)

    enum class Kind { Null, Inherit, Pipe, Fd };
    Kind kind() const { return kind_; }
    int descriptor() const { return fd_; }

private:
    Stdio(Kind kind, int fd) : kind_(kind), fd_(fd) {}
    Kind kind_;
    int fd_;
};

class Child {
public:
    Child();
    ~Child();  // a child not yet reaped is handed to the reaper; it is not killed
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;

    // Starts the program. A program that cannot be found or executed is an
    // error here (never a child that exits with 127).
    static Result<Child> start(const Command& command, Stdio in = Stdio::null(), Stdio out = Stdio::null(),
                               Stdio err = Stdio::null());

    bool valid() const { return state_ != nullptr; }
    pid_t pid() const;

    // Our ends of the pipes asked for with Stdio::pipe() (empty otherwise).
    UniqueFd& stdinPipe() { return in_; }
    UniqueFd& stdoutPipe() { return out_; }
    UniqueFd& stderrPipe() { return err_; }

    // Waits for the end and reaps the child; later calls return the same status.
    // Safe to call from one thread while another calls signal().
    ExitStatus wait();
    // The status when the child has ended (reaping it), else nothing.
    std::optional<ExitStatus> tryWait();

    // Sends `sig` to the child, or to its process group when it leads one.
    // Does nothing and returns false once the child has been reaped, so a
    // reused process number is never hit.
    bool signal(int sig);

    // Lets the child run on; the reaper collects it when it ends.
    void detach();

    struct State;

private:
    std::shared_ptr<State> state_;
    UniqueFd in_, out_, err_;
};

struct RunOptions {
    std::string input;           // written to the program's standard input (else it reads /dev/null)
    bool captureStderr = false;  // collect standard error too (else it goes to /dev/null)
};

struct Output {
    std::string out;  // everything the program wrote to standard output
    std::string err;  // its standard error, when captured
    ExitStatus status;
};

// Runs the program to its end. The error is set when it could not start, when
// its output could not be read, or when it ended with anything but status 0;
// the output collected so far is kept in `value` even then.
Result<Output> run(const Command& command, const RunOptions& options = {});

// Runs the program (reading /dev/null, its output where `out` and `err` say)
// for at most `limit`, waited through vesk::Clock: past it the program and
// every process it started are killed and the run fails with "timed out after
// the limit". Otherwise the error is set when it could not start or ended
// with anything but status 0. It leads a process group of its own.
Error runWithin(const Command& command, std::chrono::nanoseconds limit, Stdio out = Stdio::null(),
                Stdio err = Stdio::null());

// Reads `fd` to its end. A read error is an error, never an end of data.
Result<std::string> readAll(int fd);

}  // namespace vesk::process
