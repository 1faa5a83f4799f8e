// The backup, status, restore and reset codes end to end: the real program in
// kelm_appliance_mode, driven over the wire by its administrator, another
// user and a connection that never logged in.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "testing/adminTables.h"
#include "testing/httpRecorder.h"
#include "testing/realServer.h"
#include "testing/testpool.h"
#include "testing/wireClient.h"
#include "testing/wireFiles.h"
#include "testing/wireLogin.h"

namespace {

namespace fs = std::filesystem;

vtest::WireLoginReply applianceLogin(vtest::WireClient& c, const std::string& id, const std::string& password) {
    vtest::WireLoginRequest r;
    r.id = id;
    r.password = password;
    r.appliance = true;
    return vtest::wireLogin(c, r);
}

std::string statusText(vtest::WireClient& c) {
    vtest::WireReader in = c.call("KABS").reader();
    const vtest::WireAnswer a = vtest::wireAnswerHead(in);
    if (!a.ok) return a.text;
    const int16_t status = in.int16();
    const std::string last = in.boolText();
    return a.text + " " + std::to_string(status) + " " + last + " '" + in.text() + "'";
}

TEST(ApplianceBackupServer, TheAdministratorAsksAndResetsTheAppliance) {
    vtest::AdminTables admin(vesk::xsql::DB(vtest::openTestPool()));
    vtest::HttpRecorder push;
    vtest::RealServer server;
    server.set("server", "kelm_appliance_mode", "true");
    server.set("push", "port", std::to_string(push.port()));
    server.start();

    vtest::WireClient setup(server.port());
    setup.exchangeKey();
    vtest::WireWriter kasa;
    kasa.text("boss").text("The Boss").text("boss-pw").text("box-1").boolean(false);
    vtest::WireReader in = setup.call("KASA", kasa, vtest::enciphered).reader();
    ASSERT_EQ(vtest::wireAnswerHead(in).text, "0:success");
    vtest::WireClient boss(server.port());
    ASSERT_EQ(applianceLogin(boss, "boss", "boss-pw").resultText, "success");
    vtest::WireWriter kaau;
    kaau.text("kim").text("Kim").text("kim-pw");
    in = boss.call("KAAU", kaau, vtest::enciphered).reader();
    ASSERT_EQ(vtest::wireAnswerHead(in).text, "0:success");
    vtest::WireClient kim(server.port());
    ASSERT_EQ(applianceLogin(kim, "kim", "kim-pw").resultText, "success");

    // The codes pass the login gate and answer for themselves.
    vtest::WireClient stranger(server.port());
    stranger.exchangeKey();
    EXPECT_EQ(statusText(stranger), "4:Login first");
    EXPECT_EQ(statusText(kim), "5:Administrator only can do this");
    EXPECT_EQ(statusText(boss), "0:success 2 0 ''");

    in = boss.call("KABK", vtest::WireWriter().boolean(true)).reader();
    EXPECT_EQ(vtest::wireAnswerHead(in).text, "6:There is no backup storage");
    in = boss.call("KARS", vtest::WireWriter().int16(1)).reader();
    EXPECT_EQ(vtest::wireAnswerHead(in).text, "6.There is no restore storage");
    EXPECT_FALSE(fs::exists(server.storageRoot() / ".backup_restore"));

    fs::create_directories(server.storageRoot() / ".shared" / "docs");
    vtest::writeFile(server.storageRoot() / ".shared" / "docs" / "a.txt", "a");
    in = kim.call("KAR1", {}, vtest::enciphered).reader();
    EXPECT_EQ(vtest::wireAnswerHead(in).text, "5:Administrator only can do this");
    in = boss.call("KAR1", {}, vtest::enciphered).reader();
    const vtest::WireAnswer reset = vtest::wireAnswerHead(in);
    EXPECT_TRUE(reset.ok);
    EXPECT_EQ(reset.text, "0:success");
    EXPECT_TRUE(fs::is_directory(server.storageRoot() / ".shared"));
    EXPECT_TRUE(fs::is_empty(server.storageRoot() / ".shared"));
    auto resetBroadcast = [&] {
        for (const vtest::HttpRequest& r : push.requests()) {
            if (r.path == "/broadcast" && r.field("message").find("\"kelm_appliance_reset\"") != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!resetBroadcast() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(resetBroadcast());

    // Nobody is logged in any more, and the appliance takes a first set-up again.
    EXPECT_EQ(statusText(boss), "4:Login first");
    EXPECT_EQ(statusText(kim), "4:Login first");
    in = boss.call("KAR1", {}, vtest::enciphered).reader();
    EXPECT_EQ(vtest::wireAnswerHead(in).text, "4:Login first");
    vtest::WireClient again(server.port());
    EXPECT_NE(applianceLogin(again, "boss", "boss-pw").resultText, "success");
    in = setup.call("KASA", kasa, vtest::enciphered).reader();
    EXPECT_EQ(vtest::wireAnswerHead(in).text, "0:success");
}

}  // namespace
