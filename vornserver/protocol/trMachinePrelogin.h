#pragma once
// MPLO, the machine pre-login: a connection proves that it holds the one-time
// machine UUID that MPDI issued on it at most 3 seconds ago; the login of a
// machine account then accepts the connection as confirmed.

#include <chrono>

#include "vornserver/protocol/tr.h"

namespace vorn {

// How long an issued machine UUID confirms a connection (the limit included).
inline constexpr std::chrono::seconds machineUUIDLifetime{3};

class trMachinePrelogin : public base {
public:
    varText UUID;        // request
    varBool result;      // response
    varText resultText;  // "success", "Expired" or "Failed"

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
