#pragma once
// SIGINT and SIGTERM end the server as they always did (by the signal), but
// first leave a line in the log that says the server stopped and why.

namespace vorn {

// Installs the handlers; a signal the process was started with ignored (SIGINT
// in a shell's background job) stays ignored.
void logStopSignals();

}  // namespace vorn
