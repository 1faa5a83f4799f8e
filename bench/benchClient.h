#pragma once
// The benchmarks' client of the real server: the user "bench" added to a
// started server and logged in on one connection, with a client session
// registered for the file requests.

#include <string>

#include "testing/adminTables.h"
#include "testing/testpool.h"
#include "testing/wireClient.h"
#include "testing/wireFiles.h"
#include "testing/wireLogin.h"

namespace vbench {

class BenchClient {
public:
    explicit BenchClient(int port) : wire(port), files(wire, logIn(wire)) {}

    vtest::WireClient wire;
    vtest::WireFiles files;

private:
    static std::string logIn(vtest::WireClient& c) {
        vtest::AdminTables(vesk::xsql::DB(vtest::openTestPool())).addUser(vtest::serverUser("bench", "bench-pw"));
        vtest::wireLoginAs(c, "bench", "bench-pw");
        return vtest::registerWireSession(c, "AA-BB-CC", "bench-pc");
    }
};

}  // namespace vbench
