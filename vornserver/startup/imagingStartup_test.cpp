// The imaging monitors end to end: the real program in kelm_appliance_mode
// with imaging enabled starts them last in the appliance's start, and a
// monitor start that fails leaves the server serving.

#include <gtest/gtest.h>
#include <pwd.h>

#include <filesystem>

#include "testing/adminTables.h"
#include "testing/realServer.h"
#include "testing/tempdir.h"
#include "testing/testpool.h"

namespace {

TEST(ImagingStartup, TheApplianceStartsTheMonitorsAndKeepsServing) {
    vtest::TempDir top;
    const std::filesystem::path incoming = top / "pub";
    vtest::AdminTables admin(vesk::xsql::DB(vtest::openTestPool()));
    admin.addUser(vtest::applianceUser("boss", "bosspw", 0));
    vtest::RealServer server;
    server.set("server", "kelm_appliance_mode", "true");
    server.addElement("<imaging enable=\"true\" incoming_path=\"" + incoming.string() + "\"/>");
    server.start();

    if (::getpwnam("ftp") == nullptr) {
        // Without the system user the folders cannot be given to, imaging stays off.
        EXPECT_TRUE(server.waitForLog("The imaging monitors could not start. user: unknown user ftp")) << server.log();
        EXPECT_FALSE(std::filesystem::exists(incoming / "boss"));
    } else {
        EXPECT_TRUE(server.waitForLog("The image incoming path '" + (incoming / "boss").string() +
                                      "' for the user 'boss' that is not exists, so we created it"))
            << server.log();
        EXPECT_TRUE(std::filesystem::is_directory(incoming / "boss"));
    }
    vtest::WireClient c(server.port());
    EXPECT_TRUE(c.call("C901").reader().boolean());
}

}  // namespace
