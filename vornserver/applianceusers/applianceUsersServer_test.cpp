// The appliance's users end to end: the real program in kelm_appliance_mode,
// driven over the wire from a fresh appliance to a listed user, a removed
// user's open connection and a restart after which a user's login brings the
// file key back.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/adminTables.h"
#include "testing/httpRecorder.h"
#include "testing/realServer.h"
#include "testing/testpool.h"
#include "testing/wireClient.h"
#include "testing/wireFiles.h"
#include "testing/wireLogin.h"

namespace {

namespace fs = std::filesystem;

// The head of the answer a call returned.
vtest::WireAnswer read(vtest::WireReader&& in) { return vtest::wireAnswerHead(in); }

vtest::WireLoginReply applianceLogin(vtest::WireClient& c, const std::string& id, const std::string& password) {
    vtest::WireLoginRequest r;
    r.id = id;
    r.password = password;
    r.appliance = true;
    return vtest::wireLogin(c, r);
}

void startAppliance(vtest::RealServer& server, const vtest::HttpRecorder& push) {
    server.set("server", "kelm_appliance_mode", "true");
    server.set("push", "port", std::to_string(push.port()));
    server.start();
}

TEST(ApplianceUsersServer, AFreshApplianceIsSetUpAndItsUsersManaged) {
    vtest::AdminTables admin(vesk::xsql::DB(vtest::openTestPool()));
    vtest::HttpRecorder push;
    // Over 16 bytes: the key is 48 digits, its wrapped copies 96.
    const std::string bossPw = "twenty-byte-password";
    {
        vtest::RealServer server;
        startAppliance(server, push);

        // The first set-up needs no login.
        vtest::WireClient setup(server.port());
        setup.exchangeKey();
        vtest::WireWriter kasa;
        kasa.text("boss").text("The Boss").text(bossPw).text("box-1").boolean(true);
        vtest::WireAnswer a = read(setup.call("KASA", kasa, vtest::enciphered).reader());
        EXPECT_TRUE(a.ok);
        EXPECT_EQ(a.text, "0:success");
        a = read(setup.call("KASA", kasa, vtest::enciphered).reader());
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.text, "2:The administrator of this system has been set already");
        EXPECT_TRUE(fs::is_directory(server.storageRoot() / ".private" / "boss"));

        vtest::WireClient boss(server.port());
        vtest::WireLoginReply login = applianceLogin(boss, "boss", bossPw);
        ASSERT_TRUE(login.answered);
        EXPECT_EQ(login.resultText, "success");
        EXPECT_EQ(login.isAdministrator, "1");

        vtest::WireWriter kaau;
        kaau.text("kim").text("Kim & Co").text("kim-pw");
        a = read(boss.call("KAAU", kaau, vtest::enciphered).reader());
        EXPECT_TRUE(a.ok);
        EXPECT_EQ(a.text, "0:success");
        vtest::WireWriter lee;
        lee.text("lee").text("Lee").text("lee-pw");
        EXPECT_EQ(read(boss.call("KAAU", lee, vtest::enciphered).reader()).text, "0:success");

        vtest::WireClient kim(server.port());
        login = applianceLogin(kim, "kim", "kim-pw");
        ASSERT_TRUE(login.answered);
        EXPECT_EQ(login.resultText, "success");
        EXPECT_EQ(login.isAdministrator, "0");
        // An ordinary user lists nobody.
        a = read(kim.call("KAUI", {}, vtest::enciphered).reader());
        EXPECT_EQ(a.text, "5:Administrator only can do this");

        vtest::WireReader in = boss.call("KAUI", {}, vtest::enciphered).reader();
        a = vtest::wireAnswerHead(in);
        EXPECT_EQ(a.text, "0:success");
        EXPECT_EQ(in.text(),
                  "{\"users\":[{\"name\":\"Kim \\u0026 Co\",\"user_id\":\"kim\"},{\"name\":\"Lee\",\"user_id\":\"lee\"},"
                  "{\"name\":\"The Boss\",\"user_id\":\"boss\"}]}\n");

        // A removed user's open connection loses its login.
        vtest::WireClient leeConn(server.port());
        ASSERT_TRUE(applianceLogin(leeConn, "lee", "lee-pw").answered);
        vtest::WireWriter karu;
        karu.text("lee");
        EXPECT_EQ(read(boss.call("KARU", karu, vtest::enciphered).reader()).text, "0:success");
        EXPECT_FALSE(fs::exists(server.storageRoot() / ".private" / "lee"));
        ASSERT_TRUE(push.waitForRequests(1));
        EXPECT_EQ(push.requests().at(0).field("userId"), "lee");
        leeConn.send("L901", vtest::WireWriter().text("AA-BB").text("pc"));
        EXPECT_TRUE(leeConn.closedByServer());
        EXPECT_TRUE(server.waitForLog("The TR 'L901' not allowed to processing before the login"));
    }

    // After a restart the key is gone from memory; an ordinary user's login
    // brings it back from the copy wrapped under that user's password.
    vtest::RealServer again;
    startAppliance(again, push);
    vtest::WireClient kim(again.port());
    const vtest::WireLoginReply login = applianceLogin(kim, "kim", "kim-pw");
    ASSERT_TRUE(login.answered);
    EXPECT_EQ(login.resultText, "success");
    vtest::WireWriter kacp;
    kacp.text("kim-pw-2");
    EXPECT_EQ(read(kim.call("KACP", kacp, vtest::enciphered).reader()).text, "0:success");
    EXPECT_EQ(again.log().find("Can't recover the file encryption key"), std::string::npos) << again.log();
}

}  // namespace
