/*
 * Finds the update program and runs it under a time limit, handing a failed path lookup or the
 * run's own outcome back as one error value.
 */
#include "vornserver/appliance/updateClient.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "vesk/process/process.h"
#include "vesk/util/path.h"
#include "vornserver/core/common.h"

namespace vorn {

namespace {

constexpr int64_t defaultUpdateClientTimeout = 300;

}  // namespace

vesk::Result<std::string> updateClientPath() {
    std::string dir = common.configPath;
    if (dir == ".") {
        char cwd[4096];
        // A working folder whose path does not fit the buffer makes getcwd fail, and the update
        // program is then not started.
        if (::getcwd(cwd, sizeof cwd) == nullptr) return {"", vesk::fail("Can't get the working directory")};
        dir = cwd;
    }
    return {vesk::JoinPath(dir, "updateclient"), {}};
}

vesk::Error runUpdateClient(const std::vector<std::string>& args) {
    vesk::Result<std::string> path = updateClientPath();
    if (!path.ok()) return path.err;
    int64_t seconds = common.VornServerInfo.KelmAppliance.UpdateClientTimeout;
    if (seconds <= 0) seconds = defaultUpdateClientTimeout;
    // 2^32 seconds are about 4.3 x 10^18 ns, below the 9.2 x 10^18 that 64 signed bits hold.
    seconds = std::min<int64_t>(seconds, int64_t{1} << 32);  // far beyond any use, no overflow in nanoseconds
    return vesk::process::runWithin(vesk::process::Command{path.value, args}, std::chrono::seconds(seconds),
                                    vesk::process::Stdio::inherit(), vesk::process::Stdio::inherit());
}

}  // namespace vorn
