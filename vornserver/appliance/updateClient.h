#pragma once
// The appliance's update program `updateclient`, kept in the configuration
// folder. The start-up's validation, the update check and the update settings
// run it through here: from that folder (the working folder when the folder
// is "."), with our standard output and error, and under the time limit
// `kelm_appliance` `update_client_timeout` (seconds; 0 or less: 300), past
// which it is killed and the run counts as failed. No client can hold a
// connection's task with a program that never ends.

#include <string>
#include <vector>

#include "vesk/base/error.h"

namespace vorn {

// The update program's path.
vesk::Result<std::string> updateClientPath();

// Runs the update program with `args` and waits for it within the limit. The
// error: it could not be found or started, it ran out of time, or it ended
// with another status than 0.
vesk::Error runUpdateClient(const std::vector<std::string>& args);

}  // namespace vorn
