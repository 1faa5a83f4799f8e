#pragma once
// The server's start-up: brings the process up in its one fixed order on the
// first thread (shared defaults, banner, command line, configuration, the
// configuration folder's lock, log, resource texts, lock policy, database,
// client port, schema, modes, shared state, settings, file key, folders,
// services) and then serves the client listener on that same thread for the
// life of the process.

#include <string>

namespace vorn {

// Fixed when the program is built.
struct buildInfo {
    std::string githash;     // the source revision's commit: 40 hex digits
    std::string buildstamp;  // UTC build time, "YYYY-MM-DD.HH:MM:SS"
};

// Exit statuses of the server process.
inline constexpr int exitDone = 0;            // an end that did what was asked (-version, actions)
inline constexpr int exitListenerFailed = 1;  // the client port could not be listened on or accept failed
inline constexpr int exitStartupFailed = 2;   // start-up could not go on (the reason is on the output or the log)
inline constexpr int exitShutdown = 3;        // the shutdown route was served

// The whole program: returns the status the process exits with. Returns only
// when start-up ends or the listener fails; the database pool is closed on
// every return. Tasks that start-up began may still run: the caller ends the
// process without static destruction (_Exit).
int startServer(int argc, const char* const* argv, const buildInfo& build);

}  // namespace vorn
