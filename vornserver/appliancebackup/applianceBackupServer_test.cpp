// The backup, status, restore and reset codes end to end: the real program in
// kelm_appliance_mode, driven over the wire by its administrator, another
// user and a connection that never logged in.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testing/adminTables.h"
#include "testing/fakebin.h"
#include "testing/httpRecorder.h"
#include "testing/realServer.h"
#include "testing/testpool.h"
#include "testing/wireClient.h"
#include "testing/wireFiles.h"
#include "testing/wireLogin.h"

namespace {

namespace fs = std::filesystem;

// The appliance flag is part of the login request; the answer is returned whole so that callers
// can check its text.
vtest::WireLoginReply applianceLogin(vtest::WireClient& c, const std::string& id, const std::string& password) {
    vtest::WireLoginRequest r;
    r.id = id;
    r.password = password;
    r.appliance = true;
    return vtest::wireLogin(c, r);
}

// Folds a KABS answer into one string for comparing. A refusal has no fields after its text, so it
// is returned at once. Otherwise the fields are read in wire order, status, last result, last
// error, with the first two taken into locals so that the order does not hang on how the final
// expression is evaluated.
std::string statusText(vtest::WireClient& c) {
    vtest::WireReader in = c.call("KABS").reader();
    const vtest::WireAnswer a = vtest::wireAnswerHead(in);
    if (!a.ok) return a.text;
    const int16_t status = in.int16();
    const std::string last = in.boolText();
    return a.text + " " + std::to_string(status) + " " + last + " '" + in.text() + "'";
}

// Starts `server` as the small appliance posting to `push`.
void startAppliance(vtest::RealServer& server, const vtest::HttpRecorder& push) {
    // Settings have to be in place before start. The push port leads the server's broadcasts to
    // the recorder.
    server.set("server", "kelm_appliance_mode", "true");
    server.set("push", "port", std::to_string(push.port()));
    server.start();
}

TEST(ApplianceBackupServer, TheAdministratorAsksAndResetsTheAppliance) {
    vtest::AdminTables admin(vesk::xsql::DB(vtest::openTestPool()));
    vtest::HttpRecorder push;
    vtest::RealServer server;
    startAppliance(server, push);

    // This connection exchanges a key but never logs in. It stays open for the whole test, because
    // the last step sends the same first set-up over it again.
    vtest::WireClient setup(server.port());
    setup.exchangeKey();
    vtest::WireWriter kasa;
    kasa.text("boss").text("The Boss").text("boss-pw").text("box-1").boolean(false);
    vtest::WireReader in = setup.call("KASA", kasa, vtest::enciphered).reader();
    ASSERT_EQ(vtest::wireAnswerHead(in).text, "0:success");
    vtest::WireClient boss(server.port());
    ASSERT_EQ(applianceLogin(boss, "boss", "boss-pw").resultText, "success");
    // kim is added by the administrator as an ordinary user, which is why the codes answer her
    // with "5:" further down.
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
    // A fresh appliance reports status 2, no backup running, then 0 for the last result and an
    // empty last error.
    EXPECT_EQ(statusText(boss), "0:success 2 0 ''");

    in = boss.call("KABK", vtest::WireWriter().boolean(true)).reader();
    EXPECT_EQ(vtest::wireAnswerHead(in).text, "6:There is no backup storage");
    in = boss.call("KARS", vtest::WireWriter().int16(1)).reader();
    EXPECT_EQ(vtest::wireAnswerHead(in).text, "6.There is no restore storage");
    // The refused restore has to leave the disk as it was; the folder for backup devices must not
    // appear just because someone asked.
    EXPECT_FALSE(fs::exists(server.storageRoot() / ".backup_restore"));

    // A file two levels down shows that the reset removes whole trees and not just files lying
    // directly in the shared folder.
    fs::create_directories(server.storageRoot() / ".shared" / "docs");
    vtest::writeFile(server.storageRoot() / ".shared" / "docs" / "a.txt", "a");
    in = kim.call("KAR1", {}, vtest::enciphered).reader();
    EXPECT_EQ(vtest::wireAnswerHead(in).text, "5:Administrator only can do this");
    in = boss.call("KAR1", {}, vtest::enciphered).reader();
    const vtest::WireAnswer reset = vtest::wireAnswerHead(in);
    EXPECT_TRUE(reset.ok);
    EXPECT_EQ(reset.text, "0:success");
    // The shared folder itself is still there after the reset, and empty.
    EXPECT_TRUE(fs::is_directory(server.storageRoot() / ".shared"));
    EXPECT_TRUE(fs::is_empty(server.storageRoot() / ".shared"));
    // Other posts may reach the recorder too, so any matching broadcast counts, wherever it stands
    // among them.
    auto resetBroadcast = [&] {
        for (const vtest::HttpRequest& r : push.requests()) {
            if (r.path == "/broadcast" && r.field("message").find("\"kelm_appliance_reset\"") != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    // The broadcast need not have arrived when the client gets its answer, so it is awaited for up
    // to 10 seconds.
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
    // The account is gone with the user table. The exact refusal text is left open; what matters
    // is that the old login no longer works.
    EXPECT_NE(applianceLogin(again, "boss", "boss-pw").resultText, "success");
    in = setup.call("KASA", kasa, vtest::enciphered).reader();
    EXPECT_EQ(vtest::wireAnswerHead(in).text, "0:success");
}

// The change log cannot be written: the file is made and the client answered
// as the file layer decided; only the incremental backup misses the change.
TEST(ApplianceBackupServer, AChangeLogThatCannotBeWrittenStillAnswersTheClient) {
    vesk::xsql::DB db(vtest::openTestPool());
    vtest::AdminTables admin(db);
    admin.addUser(vtest::applianceUser("kim", "kim-pw", 1));
    vtest::HttpRecorder push;
    vtest::RealServer server;
    startAppliance(server, push);
    vtest::WireClient kim(server.port());
    ASSERT_EQ(applianceLogin(kim, "kim", "kim-pw").resultText, "success");
    vtest::WireFiles files(kim, vtest::registerWireSession(kim, "AA-BB-74", "kim-pc"));
    // With the table in place this creation is recorded normally. Its row is the proof at the end
    // that recording worked before the table went away.
    const vtest::WireAnswer before = files.create("/.shared/before.txt");
    ASSERT_TRUE(before.ok) << before.text << server.log();

    // Renaming the table makes the server's writes to it fail but keeps the rows already there,
    // which dropping it would not.
    ASSERT_FALSE(db.Exec("rename table pending_backup to pending_backup_away").err);
    const vtest::WireAnswer made = files.create("/.shared/after.txt");
    // The table comes back before the results are checked, so a failed check on the answer does
    // not leave it renamed.
    ASSERT_FALSE(db.Exec("rename table pending_backup_away to pending_backup").err);
    EXPECT_TRUE(made.ok) << made.text << server.log();
    EXPECT_TRUE(fs::exists(server.storageRoot() / ".shared" / "after.txt"));
    EXPECT_TRUE(server.waitForLog("Can't record the change 1 of the path '/.shared/after.txt' for the incremental "
                                  "backup."))
        << server.log();
    // The connection goes on.
    const vtest::WireAnswer again = files.create("/.shared/again.txt");
    EXPECT_TRUE(again.ok) << again.text;
    auto [rows, err] = db.Query("select path from pending_backup order by path");
    ASSERT_FALSE(err) << err.text();
    std::vector<std::string> paths;
    while (rows.Next()) paths.push_back(rows.StringAt(0));
    // after.txt is missing, since a change that could not be recorded is not made up for later.
    // The files on either side of it are there, in the order of their paths.
    EXPECT_EQ(paths, (std::vector<std::string>{"/.shared/again.txt", "/.shared/before.txt"}));
}

// Two resets asked together: the second waits for the first and shares its
// success; no rm of one trips over the other's.
TEST(ApplianceBackupServer, TwoResetsAtOnceBothSucceed) {
    vtest::AdminTables admin(vesk::xsql::DB(vtest::openTestPool()));
    admin.addUser(vtest::applianceUser("boss", "boss-pw", 0));
    vtest::HttpRecorder push;
    vtest::FakeBin bin;
    // rm waits for the file "go" in its folder (at most a minute), then removes.
    bin.program("rm", "");
    // At most 6000 rounds of 0.01 seconds make the minute. The removal then goes to /bin/rm by its
    // full path, so the fake does not call itself.
    bin.hook("rm", "i=0; while [ ! -f \"$dir/go\" ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i+1)); done\n"
                   "exec /bin/rm \"$@\"");
    vtest::RealServer server;
    startAppliance(server, push);
    fs::create_directories(server.storageRoot() / ".private" / "kim");
    vtest::writeFile(server.storageRoot() / ".private" / "kim" / "p.txt", "p");

    vtest::WireClient first(server.port());
    vtest::WireClient second(server.port());
    ASSERT_EQ(applianceLogin(first, "boss", "boss-pw").resultText, "success");
    ASSERT_EQ(applianceLogin(second, "boss", "boss-pw").resultText, "success");
    std::string firstAnswer;
    std::string secondAnswer;
    // Each request blocks until its reset has ended, so both need their own thread while this one
    // controls rm.
    std::thread a([&] {
        vtest::WireReader in = first.call("KAR1", {}, vtest::enciphered).reader();
        firstAnswer = vtest::wireAnswerHead(in).text;
    });
    // The first reset is now held inside rm. Asking the second one earlier could let it begin
    // first, or start before the other was running.
    ASSERT_TRUE(bin.waitForCalls("rm", 1));
    std::thread b([&] {
        vtest::WireReader in = second.call("KAR1", {}, vtest::enciphered).reader();
        secondAnswer = vtest::wireAnswerHead(in).text;
    });
    // The log line shows that the second request has met the running reset. Only then may rm go
    // on, or the first could finish before the two overlap.
    EXPECT_TRUE(server.waitForLog("A factory reset is running already")) << server.log();
    vtest::writeFile(bin.dir() / "go", "");
    // The answers are written by the threads, so they may be read only after both joins.
    a.join();
    b.join();
    EXPECT_EQ(firstAnswer, "0:success");
    EXPECT_EQ(secondAnswer, "0:success");
    // One reset ran: the shared and the private folders, once each.
    EXPECT_EQ(bin.calls("rm").size(), 2u);
    EXPECT_TRUE(fs::is_empty(server.storageRoot() / ".private"));
    EXPECT_EQ(server.log().find("Factory reset failed!"), std::string::npos);
    EXPECT_EQ(server.log().find("Can't reset the server"), std::string::npos);
}

}  // namespace
