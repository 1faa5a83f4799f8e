#pragma once
// The outcome of a package-level file operation: a failure level (the levels
// of sessionbase: 0 none, 1 info, 2 warning, 3 error) and the message, which is
// empty exactly when the level is 0.

#include <fmt/printf.h>

#include <string>

#include "vesk/base/error.h"

namespace vorn {

struct fileLevel {
    int level = 0;
    vesk::Error err;

    bool ok() const { return level == 0; }
};

// A refusal at `level` with the message of a fixed format and its values.
template <class... A>
fileLevel levelFail(int level, const char* format, const A&... a) {
    return {level, vesk::fail(fmt::sprintf(format, a...))};
}

}  // namespace vorn
