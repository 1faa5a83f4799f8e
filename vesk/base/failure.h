#pragma once
// The one exception of the code base: a raised error value. The server's
// `checkErr` and the database layer throw it alike, so a task that catches
// `Failure` catches every raised failure.

#include <stdexcept>
#include <utility>

#include "vesk/base/error.h"

namespace vesk {

class Failure : public std::runtime_error {
public:
    explicit Failure(Error err) : std::runtime_error(err.text()), err_(std::move(err)) {}
    const Error& error() const { return err_; }

private:
    Error err_;
};

}  // namespace vesk
