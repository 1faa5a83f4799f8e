#pragma once
// The one exception of the code base: a raised error value. The server's
// `checkErr` and the database layer throw it alike, so a task that catches
// `Failure` catches every raised failure. It carries the stack of the place
// that raised it, for the report of whoever catches it.

#include <stdexcept>
#include <utility>

#include "vesk/base/error.h"
#include "vesk/base/stack.h"

namespace vesk {

class Failure : public std::runtime_error {
public:
    explicit Failure(Error err) : std::runtime_error(err.text()), err_(std::move(err)) {}
    const Error& error() const { return err_; }
    // The stack where the failure was raised, one frame a line.
    std::string stack() const { return where_.text(); }

private:
    Error err_;
    StackFrames where_;
};

}  // namespace vesk
