#pragma once
// A loopback stand-in of the three web routes through which the command-line
// actions reach a running server: /selfLogin sets a session cookie (and, given
// a prover, answers the caller's challenge as a server proves its identity),
// /shutdown and /getActiveSessions demand the cookie back. It records every
// request it served.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vtest {

class CmdRoutes {
public:
    struct ActiveSession {
        std::string userID, sessionID, macAddress, machineName;
        uint64_t readBytes = 0, wroteBytes = 0;
    };
    struct Request {
        std::string path;
        std::string cookie;  // the Cookie header as sent, "" when none
    };

    CmdRoutes();  // serving on 127.0.0.1 at a free port once constructed
    ~CmdRoutes();
    CmdRoutes(const CmdRoutes&) = delete;
    CmdRoutes& operator=(const CmdRoutes&) = delete;

    int port() const { return port_; }
    // The cookie value /selfLogin hands out ("vesksessionID=<value>").
    const std::string& sessionCookie() const { return cookie_; }

    // What the routes answer.
    void setLoginResult(bool result);
    void setShutdownResult(bool result);
    void setActiveSessions(int connections, std::vector<ActiveSession> sessions);
    void setActiveSessionsResult(bool result);
    // The proof /selfLogin answers to the challenge field `field`, under `key`
    // of the answer; without a prover it answers none.
    using Prover = std::function<std::string(const std::string& challenge)>;
    void setProver(std::string field, std::string key, Prover prover);

    std::vector<Request> requests();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string cookie_;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace vtest
