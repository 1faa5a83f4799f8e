#include "vornserver/protocol/trMachinePrelogin.h"

#include "vesk/base/clock.h"
#include "vornserver/protocol/session.h"

namespace vorn {

void trMachinePrelogin::setVars() {
    base::setVars();
    req.push_back(&UUID);
    res.push_back(&result);
    res.push_back(&resultText);
}

bool trMachinePrelogin::process(session& s) {
    if (UUID.v != s.machineUUID) {
        result.set(false);
        resultText.v = "Failed";
        return true;
    }
    // No UUID issued on this connection: its issue time is unset, which
    // counts as long ago.
    const bool issued = s.createdMachineUUID != vesk::Clock::time_point{};
    if (!issued || vesk::Clock::current().now() - s.createdMachineUUID > machineUUIDLifetime) {
        result.set(false);
        resultText.v = "Expired";
        return true;
    }
    s.confirmedMachine = true;
    result.set(true);
    resultText.v = "success";
    return true;
}

}  // namespace vorn
