/*
 * Defines the process-wide record and sets its starting values, which the start-up report may
 * later replace.
 */
#include "vornserver/startup/common.h"

namespace vorn {

commonRecord common;

namespace {

void registerStatistics() {}

}  // namespace

void initCommon() {
    // Has to be set before display(server&), which replaces it when the configuration names a
    // client version.
    common.clientVersion = "1.3";
    {
        // The lock covers only the login failures and ends with this block.
        std::lock_guard lock(common.loginFailsSync);
        common.loginFails.clear();
    }
    common.xattrNamespaces = {"com.apple"};
    registerStatistics();
    common.basicTRs = {"G101", "MAC5", "G102", "F101", "F102", "F103", "S102", "UTIM", "G103", "O101",
                       "C102", "C101", "R101", "W101", "C201", "S103", "TRCT", "ACCS", "CHMD", "CHOW",
                       "I101", "D101", "M101", "L100", "MGSS", "RCID", "L901", "LP01", "LP02", "PTSW"};
    common.wendalTRs = {"MSMM", "MFF1", "MMF1", "MIFF", "MIAF", "MAFF",
                        "GSK1", "MSSM", "MSFF", "MRFF", "MSNW", "MSRW"};
}

}  // namespace vorn
