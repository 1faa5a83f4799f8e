#pragma once
// The real vornserver program for end-to-end tests: a private copy of the
// sample configuration pointing at this test binary's database, client and web
// ports of the kernel's choosing (learnt from its log) and temporary folders; started, waited for until it
// answers the keep-alive, its output (every log line goes there) readable at
// any time, stopped at the end.
//
//   vtest::RealServer server;                         // configured, not started
//   server.set("server", "manual_lock_mode", "false"); // any attribute before start()
//   server.addElement("<lcd backlight=\"1\"/>");       // a whole section element
//   server.withoutWebInterface();                     // its port is taken: start() waits for no web port
//   server.start();                                   // fails the test when it does not come up
//   vtest::WireClient c(server.port());               // see testing/wireClient.h
//   server.webPort();                                 // the web routes' port (known after start())
//   server.waitForLog("Unrecognized TR code c901");   // true once the output holds the text
//   server.log();                                     // the output so far
//   server.storageRoot();                             // service_path (exists after start)
//   server.stop();                                    // SIGTERM and wait (also done at destruction)
//   server.ended();                                   // or wait for it to end by itself
//
// A test binary that uses it must be built after the program: every test
// binary of vornserver/ is (CMakeLists.txt).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/wireClient.h"
#include "vornserver/startup/serverRun_testing.h"

namespace vtest {

class RealServer {
public:
    RealServer() { run_.useDatabase(); }
    ~RealServer() {
        if (started_) stop();
    }
    RealServer(const RealServer&) = delete;
    RealServer& operator=(const RealServer&) = delete;

    void set(const std::string& element, const std::string& attr, const std::string& value) {
        run_.set(element, attr, value);
        if (element == "server" && attr == "kelm_wendal_mode") edition_ = value == "true";
    }
    void addElement(const std::string& element) { run_.addElement(element); }
    // The web interface is not expected to come up (another program holds its port).
    void withoutWebInterface() { web_ = false; }

    // Starts the program and waits until a client is served; a server that
    // does not come up fails the test with its output.
    void start() {
        std::filesystem::create_directories(storageRoot());
        // A restart takes fresh ports of the kernel's choosing too: the ones
        // the last run pinned may be another program's by now.
        if (ranBefore_) {
            run_.set("server", "port", "0");
            if (web_) run_.set("web_server", "port", "0");
        }
        run_.start();
        started_ = true;
        ranBefore_ = true;
        ASSERT_TRUE(run_.waitForListening()) << run_.output();
        // The edition mode runs no web service.
        if (!edition_ && web_) {
            ASSERT_TRUE(run_.waitForWebPort()) << run_.output();
        }
        run_.pinPorts();
        // The edition mode refuses C901; its clients begin with the key exchange.
        bool answered = serverrun::eventually([&] {
            try {
                WireClient c(port());
                if (edition_) return !c.exchangeKey().empty();
                return c.call("C901").reader().boolean();
            } catch (const std::exception&) {
                return false;
            }
        });
        ASSERT_TRUE(answered) << "the server does not answer " << (edition_ ? "GSK1" : "C901") << "\n"
                              << run_.output();
    }

    int port() const { return run_.port; }
    int webPort() const { return run_.webPort; }  // the HTTP service, on every interface
    pid_t pid() const { return run_.pid(); }
    std::string log() const { return run_.output(); }
    bool waitForLog(const std::string& text) { return run_.waitFor(text); }
    std::filesystem::path storageRoot() const { return run_.dir() / "storage/T1"; }
    std::filesystem::path confDir() const { return run_.conf(); }

    void stop() {
        if (!started_) return;
        started_ = false;
        run_.stop();
    }

    // Waits for the program to end by itself and answers how it ended.
    vesk::process::ExitStatus ended() {
        started_ = false;
        return run_.ended();
    }

private:
    serverrun::ServerRun run_;
    bool started_ = false;
    bool ranBefore_ = false;  // start() was called before: the ports were pinned
    bool edition_ = false;  // kelm_wendal_mode set
    bool web_ = true;       // the web interface is expected to answer
};

}  // namespace vtest
