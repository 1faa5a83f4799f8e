// The server program's entry: start-up with the build's stamps.

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "buildInfo.h"
#include "vornserver/startup/startup.h"

int main(int argc, char** argv) {
    // One allocator arena per processor, not eight as the allocator would
    // make: every worker of the two client pools would otherwise keep an
    // arena of its own, and what a flood of connections left there stays
    // resident long after it has gone (trimming gives back only the main
    // arena's top).
    (void)::mallopt(M_ARENA_MAX, static_cast<int>(std::max(2u, std::thread::hardware_concurrency())));
    int status = vorn::startServer(argc, argv, {VORN_GITHASH, VORN_BUILDSTAMP});
    // Tasks that start-up began (the log's truncation task among them) run
    // until the process ends: end it without destroying what they use.
    std::fflush(nullptr);
    std::_Exit(status);
}
