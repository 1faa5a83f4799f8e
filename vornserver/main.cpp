// The server program's entry: start-up with the build's stamps.

#include <cstdio>
#include <cstdlib>

#include "buildInfo.h"
#include "vornserver/startup/startup.h"

int main(int argc, char** argv) {
    int status = vorn::startServer(argc, argv, {VORN_GITHASH, VORN_BUILDSTAMP});
    // Tasks that start-up began (the log's truncation task among them) run
    // until the process ends: end it without destroying what they use.
    std::fflush(nullptr);
    std::_Exit(status);
}
