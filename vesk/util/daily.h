#pragma once
// The daily scheduler: runs a procedure once a day at a local hour and minute.

#include <functional>
#include <stop_token>

namespace vesk {

// Checks the local clock every 20 seconds and runs `procedure` on the calling
// task when the hour and minute match and it has not run yet that day. Returns
// only when `stop` is requested (the server never requests it).
void Daily(int hour, int minute, const std::function<void()>& procedure, std::stop_token stop = {});

}  // namespace vesk
