// /shutdown: the command line's way to stop a running server.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "vornserver/core/loggers.h"
#include "vornserver/web/webCrypt.h"
#include "vornserver/web/webDocs.h"

namespace vorn {

namespace {

// Tasks of the server run until the process ends: end it without destroying
// what they use.
void exitAtOnce(int code) {
    std::fflush(nullptr);
    std::_Exit(code);
}

std::atomic<processExit> exitSeam{exitAtOnce};

// How long the shutdown waits for running encryption jobs.
constexpr std::chrono::seconds shutdownJobsWait{30};

}  // namespace

processExit setProcessExit(processExit exit) { return exitSeam.exchange(exit ? exit : exitAtOnce); }

void shutdownThread() {
    // An encryption job in progress is let finish and tell its caller, for a
    // while, rather than end with its copy unmade and its caller never told.
    if (const int running = cryptJobsRunning(); running > 0) {
        infolog.Printf("Waiting for %d encryption job(s) to end before the shutdown", running);
        if (!waitCryptJobs(shutdownJobsWait)) warnlog.Println("The shutdown goes on with encryption jobs running");
    }
    exitSeam.load()(shutdownExitCode);
}

void webDoc::shutdown(vesk::web::Param& param, webSession&) {
    infolog.Printf("The server is shut down as %s asked", param.Request.RemoteAddr);
    // The process ends once the answer is out, so the caller learns that it
    // was heard.
    vesk::web::AfterAnswer([] { std::thread(shutdownThread).detach(); });
    param.Success();
}

}  // namespace vorn
