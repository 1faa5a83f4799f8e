#pragma once
// SIGINT and SIGTERM end the server as they always did (by the signal), but
// first leave a line in the log that says the server stopped and why; a signal
// that would end it for one request's sake is ignored.

namespace vorn {

// Installs the handlers; a signal the process was started with ignored (SIGINT
// in a shell's background job) stays ignored.
void logStopSignals();

// SIGXFSZ ignored: a write past the process's file-size limit then fails
// with EFBIG, which the writing transaction answers, instead of ending the
// server and every connection with it.
void ignoreFileSizeSignal();

}  // namespace vorn
