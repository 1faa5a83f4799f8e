// The appliance's setup end to end: the real program in kelm_appliance_mode
// finds its data disk (fake disk programs), and a client asks for the setup
// and the drive layout before its login, reads the report messages, then as
// the administrator changes the setup and drives the update program.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/adminTables.h"
#include "testing/fakebin.h"
#include "testing/httpRecorder.h"
#include "testing/realServer.h"
#include "testing/testpool.h"
#include "testing/wireClient.h"
#include "testing/wireLogin.h"

namespace {

namespace fs = std::filesystem;

// The search for the slash starts at index 1 to pass the leading one, so "/tmp/a/b" gives "/tmp".
// A path of a single component has no second slash: find returns npos and the whole path comes
// back.
std::string firstComponent(const std::string& path) { return path.substr(0, path.find('/', 1)); }

TEST(ApplianceSetupServer, SetupLayoutReportAndUpdateOverTheWire) {
    vtest::AdminTables admin(vesk::xsql::DB(vtest::openTestPool()));
    admin.addUser(vtest::applianceUser("boss", "bosspw", 0));
    vesk::xsql::DB db(vtest::openTestPool());
    vtest::HttpRecorder push;
    vtest::RealServer server;
    const std::string mountpoint = firstComponent(server.storageRoot().string());
    vtest::FakeBin fakes;
    // The fake df reports the disk as mounted on the first component of the storage root, so the
    // server at its start finds the data disk in place and has no need of blkid. The numbers 2000
    // and 500 are counted in blocks of 1024 bytes and return in the KAMI answer below.
    fakes.program("df", "Filesystem 1K-blocks Used Available Use% Mounted on\n/dev/sdb1 2000 500 1500 25% " +
                            mountpoint + "\n");
    const fs::path conf = server.confDir();
    vtest::writeFile(conf / "updateclient",
                     "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\" >> \"$(dirname \"$0\")/calls\"; done\n"
                     "[ \"$3\" = -updatecheck ] && echo '{\"updatable_files\": 1}' > \"$5\"\nexit 0\n");
    fs::permissions(conf / "updateclient", fs::perms::owner_all);
    server.set("server", "kelm_appliance_mode", "true");
    // The server posts to the recorder's port on this machine. The name "localhost" is chosen on
    // purpose: it would mean the client's own machine if it were handed on as it stands, so the
    // KAGG answer must carry another address.
    server.set("push", "port", std::to_string(push.port()));
    server.set("push", "server_address", "localhost");
    // This mountpoint is what KAMI later passes to df, and private_size is counted in GiB.
    server.addElement("<kelm_appliance mountpoint=\"/storage\" private_size=\"10\"/>");
    server.start();
    // The checks after this line look at what the start has done, so they wait until the log shows
    // that it got this far.
    EXPECT_TRUE(server.waitForLog("Loaded the resource.xml"));
    EXPECT_TRUE(fs::is_directory(server.storageRoot() / ".shared"));
    EXPECT_TRUE(fakes.calls("blkid").empty()) << "the data disk is on its mount point";
    // The first df call is the one of the server's start, which lists the file systems. The call
    // KAMI makes names the mountpoint instead.
    EXPECT_EQ(fakes.calls("df").at(0).args, std::vector<std::string>{"-h"});

    // Before any login: the setup (the push server as the client reaches it)
    // and the drive layout.
    vtest::WireClient c(server.port());
    // The key must be agreed first, because the KAGG, KAMI and KAGS calls on this connection are
    // sent enciphered.
    c.exchangeKey();
    // The reader hands out the fields in the order they were sent, with no names to go by. Each
    // read moves on to the next field, so leaving one out or swapping two would shift all the
    // checks after it.
    vtest::WireReader in = c.call("KAGG", {}, vtest::enciphered).reader();
    EXPECT_TRUE(in.boolean());
    EXPECT_EQ(in.text(), "0:success");
    EXPECT_EQ(in.text(), "");                 // serverName
    EXPECT_FALSE(in.boolean());               // preparingStorage
    EXPECT_FALSE(in.boolean());               // setAdministrator
    EXPECT_FALSE(in.boolean());               // fileEncryption
    EXPECT_FALSE(in.boolean());               // backupEnabled
    EXPECT_FALSE(in.boolean());               // restoreEnabled
    EXPECT_TRUE(in.boolean());                // updateEnabled
    EXPECT_FALSE(in.boolean());               // pushEnabled (the appliance's posts go out all the same)
    EXPECT_EQ(in.text(), "127.0.0.1");        // "localhost": our side of the connection
    // This is the port told to clients, which is a different setting from the recorder's port that
    // the server posts to.
    EXPECT_EQ(in.int16(), 10099);
    EXPECT_EQ(in.text(), "KELM");
    EXPECT_FALSE(in.boolean());               // storageNotReady
    // The build values change with the build, so only their lengths are checked. A stamp such as
    // 2026-12-15.04:00:00 has 19 characters.
    EXPECT_EQ(in.text().size(), 19u);         // buildstamp
    EXPECT_EQ(in.text().size(), 40u);         // githash

    vtest::WireWriter kami;
    // The request holds the language, where 1 asks for the English labels, and the user id, which
    // is needed for the private folder's path because nobody has logged in yet.
    kami.int16(1).text("boss");
    in = c.call("KAMI", kami, vtest::enciphered).reader();
    EXPECT_TRUE(in.boolean());
    EXPECT_EQ(in.text(), "success");
    EXPECT_EQ(in.text(), ".shared");
    EXPECT_EQ(in.text(), "/");
    EXPECT_EQ(in.text(), "Shared");
    // df counts in 1K blocks and the answer in bytes: 2000 * 1024 = 2048000 in size and 500 * 1024
    // = 512000 in use.
    EXPECT_EQ(in.int64(), 2000 * 1024);
    EXPECT_EQ(in.int64(), 500 * 1024);
    EXPECT_EQ(in.text(), ".private/boss");
    EXPECT_EQ(in.text(), "Private");
    // The private size comes from private_size="10" and not from df: 10 GiB is 10737418240 bytes.
    EXPECT_EQ(in.int64(), int64_t{10} << 30);
    EXPECT_EQ(fakes.calls("df").back().args, std::vector<std::string>{"/storage"});

    // The row goes straight into the database that the server also reads. This first KARP comes
    // from a connection without a login, so the row must survive it and still be there for the
    // administrator further down.
    ASSERT_FALSE(db.Exec("insert into report(kind, message, local_message, registered_at) values(1, 'm', 'l', "
                         "'2026-12-01 09:00:00')")
                     .err);
    in = c.call("KARP").reader();
    EXPECT_TRUE(in.boolean());
    EXPECT_EQ(in.text(), "success");
    EXPECT_NE(in.text().find("\"message\":\"m\""), std::string::npos);

    // Without a login the changes are refused.
    vtest::WireWriter kags;
    // The same request is sent twice, first without a login and then as the administrator, so the
    // login alone makes the difference between the two answers.
    kags.text("Front desk").boolean(true);
    in = c.call("KAGS", kags, vtest::enciphered).reader();
    EXPECT_FALSE(in.boolean());
    EXPECT_EQ(in.text(), "4:Login first");
    in = c.call("KAST", vtest::WireWriter().int16(1)).reader();
    EXPECT_FALSE(in.boolean());
    EXPECT_EQ(in.text(), "4:Login first");

    // The login belongs to the connection, so the administrator gets a new one.
    vtest::WireClient boss(server.port());
    const vtest::WireLoginReply login =
        vtest::wireLogin(boss, {.id = "boss", .password = "bosspw", .appliance = true});
    ASSERT_TRUE(login.answered);
    ASSERT_EQ(login.result, "1") << login.resultText;
    in = boss.call("KAGS", kags, vtest::enciphered).reader();
    EXPECT_TRUE(in.boolean());
    EXPECT_EQ(in.text(), "0:success");
    // The broadcast is awaited because the answer to the client does not prove that the post has
    // arrived yet. It arrives although KAGG answered pushEnabled as off.
    ASSERT_TRUE(push.waitForRequests(1));
    EXPECT_EQ(push.requests().at(0).path, "/broadcast");
    in = boss.call("KAST", vtest::WireWriter().int16(3)).reader();
    EXPECT_TRUE(in.boolean());
    EXPECT_EQ(in.text(), "0:success");
    // The administrator's reading removes the message.
    in = boss.call("KARP").reader();
    EXPECT_TRUE(in.boolean());
    // This read passes over the result text, so that the next one gets the report itself.
    in.text();
    EXPECT_NE(in.text().find("\"message\":\"m\""), std::string::npos);
    auto [rows, err] = db.Query("select count(*) from report");
    ASSERT_FALSE(err) << err.text();
    ASSERT_TRUE(rows.Next());
    EXPECT_EQ(rows.Int64At(0), 0);

    // The script puts no mark between calls, so the checks look for neighbouring lines. Position 0
    // shows that -validate was the first argument ever recorded, ahead of the update check of KAGG
    // and the -reset that KAST 3 asked for.
    const std::string calls = vtest::readFile(conf / "calls");
    EXPECT_EQ(calls.find("-validate\n"), 0u) << calls;
    EXPECT_NE(calls.find("-updatecheck\n-out\n" + conf.string() + "/updatable.out\n"), std::string::npos) << calls;
    EXPECT_NE(calls.find(conf.string() + "\n-reset\n"), std::string::npos) << calls;
}

// KAGG needs no login: however many arrive together, one update check runs
// and every caller gets its answer.
TEST(ApplianceSetupServer, ConcurrentSetupQuestionsShareOneUpdateCheck) {
    vtest::HttpRecorder push;
    vtest::RealServer server;
    const fs::path conf = server.confDir();
    // The check waits for the file "go" beside it (at most a minute), so every
    // question arrives while it runs.
    vtest::writeFile(conf / "updateclient",
                     "#!/bin/sh\nd=\"$(dirname \"$0\")\"\n[ \"$3\" = -updatecheck ] || exit 0\n"
                     "echo check >> \"$d/checks\"\n"
                     "i=0; while [ ! -f \"$d/go\" ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i+1)); done\n"
                     "echo '{\"updatable_files\": 2}' > \"$5\"\nexit 0\n");
    fs::permissions(conf / "updateclient", fs::perms::owner_all);
    server.set("server", "kelm_appliance_mode", "true");
    server.set("push", "port", std::to_string(push.port()));
    server.start();

    constexpr int callers = 40;
    std::vector<std::unique_ptr<vtest::WireClient>> clients;
    // The connections are made and their keys agreed before any thread starts, so the threads have
    // nothing left to do but ask.
    for (int i = 0; i < callers; ++i) {
        clients.push_back(std::make_unique<vtest::WireClient>(server.port()));
        clients.back()->exchangeKey();
    }
    // The vector has its full size from the start and each thread writes only its own element, so
    // the threads need no lock.
    std::vector<std::string> answers(callers);
    std::vector<std::thread> asking;
    for (int i = 0; i < callers; ++i) {
        asking.emplace_back([&, i] {
            try {
                vtest::WireReader in = clients[i]->call("KAGG", {}, vtest::enciphered).reader();
                const bool ok = in.boolean();
                const std::string text = in.text();
                in.text();                                     // serverName
                for (int flag = 0; flag < 5; ++flag) in.boolean();  // preparingStorage .. restoreEnabled
                const bool updatable = in.boolean();
                answers[i] = (ok ? "1 " : "0 ") + text + (updatable ? " updatable" : "");
            } catch (const std::exception& e) {
                // An exception that left the thread function would end the whole test program.
                // Kept as the answer, it fails the comparison below and shows its text.
                answers[i] = e.what();
            }
        });
    }
    // All but the first wait for the first one's check.
    const std::string joined = "An update check through the updateclient is running already; this one shares its result";
    // These 15 seconds are well under the script's own limit of 6000 * 0.01 = 60 seconds, so the
    // check is still held when the wait gives up.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // Counts how often the log holds the line of a caller that joined a running check. With 40
    // callers, one runs the check and 39 must log it.
    auto count = [&] {
        const std::string log = server.log();
        size_t n = 0;
        for (size_t at = log.find(joined); at != std::string::npos; at = log.find(joined, at + 1)) ++n;
        return n;
    };
    while (count() < callers - 1 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // This is an EXPECT and not an ASSERT, because the test must go on to write "go" and join the
    // threads. Returning here would destroy threads that can still be joined, which ends the
    // program.
    EXPECT_EQ(count(), static_cast<size_t>(callers - 1)) << server.log();
    vtest::writeFile(conf / "go", "");
    for (auto& t : asking) t.join();
    for (const std::string& a : answers) EXPECT_EQ(a, "1 0:success updatable");
    // The script adds one line per check, so a single line proves that the 40 answers came from
    // one run.
    EXPECT_EQ(vtest::readFile(conf / "checks"), "check\n");

    // A question after it starts a check of its own.
    vtest::WireReader in = clients[0]->call("KAGG", {}, vtest::enciphered).reader();
    // The file "go" is still there, so this second check ends at once and adds the second line.
    EXPECT_TRUE(in.boolean());
    EXPECT_EQ(vtest::readFile(conf / "checks"), "check\ncheck\n");
}

}  // namespace
