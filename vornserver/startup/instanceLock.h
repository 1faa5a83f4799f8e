#pragma once
// The lock of one server instance: a file in its configuration folder that a
// running server holds locked (flock) for its whole life, and that tells who
// holds it: the process, its command line, its client and web ports and the
// token with which it proves itself to -stop and -status. The lock goes with
// the process, however it ends; the file stays and its content counts only
// while it is locked. A start takes the lock before it touches the storage, the
// tables or the services, and a second start that finds it held ends at once.

#include <sys/types.h>

#include <optional>
#include <string>

#include "vesk/base/error.h"
#include "vesk/base/fd.h"

namespace vorn {

// The lock file's name inside the configuration folder; mode 0600.
inline constexpr const char* instanceLockFile = "vornserver.lock";

// Port values of the record besides a port number.
inline constexpr int portNotYetKnown = -1;
inline constexpr int portNotServed = 0;  // the web interface does not answer

// What the holder of the lock wrote about itself.
struct runningServer {
    pid_t pid = 0;             // 0: not written yet
    std::string command;       // its command line (from /proc), "" when unknown
    int clientPort = portNotYetKnown;
    int webPort = portNotYetKnown;
    std::string token;         // "" when not written yet
};

// One line naming a running server: its process, command line and ports.
std::string describeRunning(const runningServer& server);

struct lockAttempt;

// The held lock of this process.
class instanceLock {
public:
    instanceLock() = default;

    // Records the ports (portNotYetKnown / portNotServed where so) in the
    // lock file beside the process and the token.
    void publish(int clientPort, int webPort);

    const std::string& token() const { return token_; }
    bool held() const { return static_cast<bool>(fd_); }

private:
    friend lockAttempt takeInstanceLock(const std::string& configPath);
    void write();

    vesk::UniqueFd fd_;
    std::string token_;
    int clientPort_ = portNotYetKnown;
    int webPort_ = portNotYetKnown;
};

// The outcome of a try to take the lock: taken, held by a running server, or
// the file could not be used (the error names it).
struct lockAttempt {
    instanceLock lock;                     // held() when taken
    std::optional<runningServer> holder;  // the server that holds it
    vesk::Error err;
};

// Takes the lock of the configuration folder `configPath` without waiting.
lockAttempt takeInstanceLock(const std::string& configPath);

// The server that holds the lock of `configPath`; nullopt when none does (no
// file, or nobody holds it). An error when the file cannot be read.
vesk::Result<std::optional<runningServer>> runningInstance(const std::string& configPath);

}  // namespace vorn
