#include "vornserver/startup/stopSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "vornserver/core/loggers.h"

namespace vorn {

namespace {

// A handler may only write to a pipe; the log's lock and buffers are for the
// task that reads it.
int signalPipe[2] = {-1, -1};

void onStopSignal(int sig) {
    const int saved = errno;
    const unsigned char b = static_cast<unsigned char>(sig);
    (void)!::write(signalPipe[1], &b, 1);
    errno = saved;
}

void stopOnSignal() {
    unsigned char sig = 0;
    for (;;) {
        const ssize_t got = ::read(signalPipe[0], &sig, 1);
        if (got == 1) break;
        if (got < 0 && errno == EINTR) continue;
        return;
    }
    const char* abbrev = ::sigabbrev_np(sig);
    const std::string name = abbrev != nullptr ? std::string("SIG") + abbrev : std::to_string(sig);
    infolog.Printf("The vornserver has stopped on the signal %s", name);
    // Ended by the signal itself, as without the handler: callers read it
    // from the exit status.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

}  // namespace

void ignoreFileSizeSignal() { ::signal(SIGXFSZ, SIG_IGN); }

void logStopSignals() {
    if (signalPipe[0] >= 0 || ::pipe2(signalPipe, O_CLOEXEC) != 0) return;
    struct sigaction handler {};
    handler.sa_handler = onStopSignal;
    sigemptyset(&handler.sa_mask);
    handler.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM}) {
        struct sigaction before {};
        if (::sigaction(sig, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
        ::sigaction(sig, &handler, nullptr);
    }
    std::thread(stopOnSignal).detach();
}

}  // namespace vorn
