#pragma once
// The jobs of the web's asynchronous encryption routes: each one a worker task
// that writes its copy and then tells the caller's notification URL how it
// went. Nothing is kept of a job but the count of those still running, so
// that tests and the server's shutdown can wait for them.

#include <chrono>

namespace vorn {

// How many encryption jobs run now.
int cryptJobsRunning();

// Waits, polling through the clock, while jobs run, at most `limit`; whether
// none runs any more.
bool waitCryptJobs(std::chrono::milliseconds limit);

// Tests: waits until no job runs, whatever the clock.
void waitCryptJobsIdle();

}  // namespace vorn
