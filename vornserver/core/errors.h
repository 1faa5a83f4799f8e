#pragma once
// The server's one path for failures that cannot be answered to a client:
// `checkErr` logs them with the caller's position and the call stack and raises
// them; `dispErrStack` and `isErr` report without raising.

#include <source_location>
#include <string>

#include "vesk/base/error.h"
#include "vesk/base/failure.h"

namespace vorn {

// Nothing for a null error; otherwise its text twice through errlog (the
// caller's position, then checkErr's own), the stack, and a `vesk::Failure`
// carrying the very error value raised.
void checkErr(const vesk::Error& err, std::source_location where = std::source_location::current());

// As checkErr without raising: true when there was an error.
bool dispErrStack(const vesk::Error& err, std::source_location where = std::source_location::current());

// The text twice through warnlog, no stack, nothing raised: true when there was
// an error.
bool isErr(const vesk::Error& err, std::source_location where = std::source_location::current());

}  // namespace vorn
