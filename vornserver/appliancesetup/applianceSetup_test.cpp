/*
 * Runs the appliance's setup requests KAGG, KAGS, KAST, KARP and KAMI inside the test process,
 * without a network client. A test prepares the global `common`, the settings store and a scripted
 * update program, hands a request and a session to the handler through `run`, then compares the
 * answer, the handler's public fields and the traces left behind. Those traces are the script's
 * recorded calls, the posts at the push recorder, the log and the database. Because the handlers
 * read `common`, the fixture saves the parts it restores before it changes them and puts them back
 * after each test.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <limits>
#include <tuple>
#include <memory>
#include <string>
#include <vector>

#include "testing/fakebin.h"
#include "testing/httpRecorder.h"
#include "testing/lcdRecorder.h"
#include "testing/outputTap.h"
#include "testing/server.h"
#include "testing/serverTr.h"
#include "testing/tempdir.h"
#include "vesk/base/clock.h"
#include "vesk/database/zone_testing.h"
#include "vesk/props/props.h"
#include "vornserver/appliancesetup/trKelmApplianceGetGlobalSetup.h"
#include "vornserver/appliancesetup/trKelmApplianceGetReport.h"
#include "vornserver/appliancesetup/trKelmApplianceGlobalSetup.h"
#include "vornserver/appliancesetup/trKelmApplianceMountInfo.h"
#include "vornserver/appliancesetup/trKelmApplianceSetUpdate.h"
#include "vornserver/applianceusers/applianceAnswer_testing.h"
#include "vornserver/core/common.h"
#include "vornserver/protocol/session.h"
#include "vornserver/schema/schema.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

using namespace appliancetest;

// The appliance's mode with its settings store on the test database, a
// configuration folder of its own holding a scripted update program, the
// recorder as the push server and the screen recorder.
class ApplianceSetupTest : public ::testing::Test {
protected:
    // The copies must be taken before the first assignment below, or TearDown would put the test's
    // own values back. The tables are checked before the store is made on the database and the
    // report rows are deleted.
    void SetUp() override {
        vtest::serverEnv();
        savedInfo_ = common.VornServerInfo;
        savedProps_ = common.props;
        savedConfigPath_ = common.configPath;
        savedBuild_ = {common.buildstamp, common.githash};
        config::vornServer& info = common.VornServerInfo;
        info.ServerInfo.KelmApplianceMode = true;
        info.Imaging.Enable = false;
        info.PushInfo.Enable = true;
        info.PushInfo.ServerAddress = "127.0.0.1";
        // Port is where the server posts, here the recorder. PushPort is the number KAGG tells the
        // client, so the two differ on purpose.
        info.PushInfo.Port = push.port();
        info.PushInfo.PushPort = 10099;
        info.PushInfo.Domain = "KELM";
        info.KelmAppliance.Mountpoint = "/storage";
        info.KelmAppliance.PrivateSize = 10;
        // The limit is in seconds; the test with the hanging program steps a clock up to exactly
        // this value.
        info.KelmAppliance.UpdateClientTimeout = 30;
        common.configPath = conf.str();
        common.kelmApplianceSharedFolder = ".shared";
        common.buildstamp = "2026-12-15.04:00:00";
        common.githash = std::string(40, 'a');
        ASSERT_TRUE(checkMissingTables());
        common.props = vesk::props::New(common.db);
        // The database outlives a single test, so the settings and the report rows an earlier one
        // left are cleared here.
        common.props->Reset();
        ASSERT_FALSE(common.db.Exec("delete from report").err);
    }
    void TearDown() override {
        common.VornServerInfo = savedInfo_;
        common.props = savedProps_;
        common.configPath = savedConfigPath_;
        common.buildstamp = savedBuild_.first;
        common.githash = savedBuild_.second;
    }

    // The update program: it records its arguments (one a line, a call ended
    // by "--") in `calls` of its folder, then runs `body`.
    void updateClient(const std::string& body, const fs::path& dir = {}) {
        const fs::path where = dir.empty() ? conf.path() : dir;
        vtest::writeFile(where / "updateclient",
                         "#!/bin/sh\nd=$(dirname \"$0\")\nfor a in \"$@\"; do echo \"$a\" >> \"$d/calls\"; done\n"
                         "echo -- >> \"$d/calls\"\n" +
                             body + "\n");
        fs::permissions(where / "updateclient", fs::perms::owner_all);
    }
    Lines updateCalls(const fs::path& dir = {}) const {
        const fs::path file = (dir.empty() ? conf.path() : dir) / "calls";
        // No file means the program has not run, and the empty list is how tests prove that a
        // refused request started nothing.
        if (!fs::exists(file)) return {};
        Lines out;
        std::string text = vtest::readFile(file), line;
        // A line counts once its newline has come, so text after the last newline would be
        // dropped. The script ends each line with echo, which writes one.
        for (char c : text) {
            if (c != '\n') {
                line += c;
                continue;
            }
            out.push_back(line);
            line.clear();
        }
        return out;
    }

    // Without a login the second argument has no effect. The local address carries a port, as KAGG
    // must cut that off when it answers with this address in place of "localhost".
    static std::unique_ptr<session> connection(bool logined, bool administrator) {
        auto s = logined ? loggedIn(administrator ? "boss" : "kim", administrator) : appliancetest::anonymous();
        s->localAddress = "192.0.2.7:10080";
        return s;
    }
    static std::unique_ptr<session> administrator() { return connection(true, true); }
    static std::unique_ptr<session> anonymous() { return connection(false, false); }

    vtest::TempDir conf;
    vtest::HttpRecorder push;
    vtest::ScopedLcdRecorder screen;

private:
    config::vornServer savedInfo_;
    // Holding the earlier store here keeps it alive while `common` points to the test's own.
    std::shared_ptr<vesk::props::Props> savedProps_;
    std::string savedConfigPath_;
    std::pair<std::string, std::string> savedBuild_;
};

// ---- KAGG

TEST_F(ApplianceSetupTest, GlobalSetupReportsTheStoreThePushServerAndTheBuild) {
    updateClient("echo '{\"updatable_files\": 2}' > \"$5\"");
    // The settings differ from the defaults in each flag. The one backup and restore storage
    // setting turns on two of them, backupEnabled and restoreEnabled.
    common.props->SetString("kelm_appliance_server_name", "Front desk")
        .SetBool("kelm_appliance_preparing_harddisk", true)
        .SetBool("kelm_appliance_administrator_assigned", true)
        .SetBool("file_encryption", true)
        .SetString("kelm_appliance_backup_restore_storage", "/dev/sdb1")
        .SetBool("kelm_appliance_storage_not_ready", true)
        .Flush();
    auto s = anonymous();
    trKelmApplianceGetGlobalSetup t;
    EXPECT_EQ(run(t, *s, "KAGG", {}), ok());
    // The order matters to the scripts of these tests: with -config and the folder in front, the
    // answer file is the fifth argument.
    EXPECT_EQ(updateCalls(), (Lines{"-config", conf.str(), "-updatecheck", "-out", conf.str() + "/updatable.out", "--"}));
    EXPECT_EQ(t.serverName.v, "Front desk");
    // The flags hold the text "1" or "0" and not a bool, so they can be compared as one list.
    const Lines flags = {t.preparingStorage.v, t.setAdministrator.v, t.fileEncryption.v, t.backupEnabled.v,
                         t.restoreEnabled.v,   t.updateEnabled.v,    t.pushEnabled.v,    t.storageNotReady.v};
    EXPECT_EQ(flags, (Lines{"1", "1", "1", "1", "1", "1", "1", "1"}));
    EXPECT_EQ(t.pushServerAddress.v, "127.0.0.1");
    EXPECT_EQ(t.pushServerPort.v, 10099);
    EXPECT_EQ(t.pushDomain.v, "KELM");
    EXPECT_EQ(t.buildstamp.v, "2026-12-15.04:00:00");
    EXPECT_EQ(t.githash.v, std::string(40, 'a'));
    // The answer file stays.
    EXPECT_TRUE(fs::exists(conf.path() / "updatable.out"));
}

TEST_F(ApplianceSetupTest, GlobalSetupOnAFreshStoreAnswersEveryFlagOff) {
    updateClient("echo '{\"updatable_files\": 0}' > \"$5\"");
    // The fixture turns push on, so it is turned off here to see that flag off as well. The other
    // flags are off because the store was reset and the script counts 0 files.
    common.VornServerInfo.PushInfo.Enable = false;
    auto s = anonymous();
    trKelmApplianceGetGlobalSetup t;
    EXPECT_EQ(run(t, *s, "KAGG", {}), ok());
    EXPECT_EQ(t.serverName.v, "");
    const Lines flags = {t.preparingStorage.v, t.setAdministrator.v, t.fileEncryption.v, t.backupEnabled.v,
                         t.restoreEnabled.v,   t.updateEnabled.v,    t.pushEnabled.v,    t.storageNotReady.v};
    EXPECT_EQ(flags, Lines(8, "0"));
}

// Whatever goes wrong with the check, KAGG itself must answer with success: a client needs the
// setup even when the update program is broken. The trouble shows in the log, and the flag follows
// from the answer file.
TEST_F(ApplianceSetupTest, GlobalSetupUpdateCheck) {
    const std::string out = conf.str() + "/updatable.out";
    struct Case {
        const char* name;
        std::string script;
        std::string updateEnabled;
        std::string logged;
    };
    // The cases share one folder, so each finds the answer file of the case before it. That is why
    // the case without a file has to remove it first. The quoted "2" is valid JSON but not a
    // number, and is handled like a file that is no JSON at all.
    const Case cases[] = {
        {"two updatable files", "echo '{\"updatable_files\": 2}' > \"$5\"", "1", ""},
        {"none", "echo '{\"updatable_files\": 0}' > \"$5\"", "0", ""},
        {"no answer file", "rm -f \"$5\"",
         "0", "Can't read the output file '" + out + "' of updateclient. open " + out},
        {"no JSON", "echo 'updatable' > \"$5\"", "0",
         "Can't read a file '" + out + "' as JSON format that the output file of updateclient. "},
        {"not a number", "echo '{\"updatable_files\": \"2\"}' > \"$5\"", "0",
         "Can't read a file '" + out + "' as JSON format that the output file of updateclient. "},
        // A failed check is logged; the answer an earlier run left is read.
        {"a failed check", "echo '{\"updatable_files\": 3}' > \"$5\"; exit 1", "1",
         "Can't check updatable through the updateclient. exit status 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        updateClient(c.script);
        // A new tap for each case keeps the messages of earlier cases out of the search.
        vtest::OutputTap tap;
        auto s = anonymous();
        trKelmApplianceGetGlobalSetup t;
        EXPECT_EQ(run(t, *s, "KAGG", {}), ok());
        EXPECT_EQ(t.updateEnabled.v, c.updateEnabled);
        // An empty text means the log is not checked; it does not demand that nothing was logged.
        if (!c.logged.empty()) {
            EXPECT_NE(tap.text().find(c.logged), std::string::npos) << tap.text();
        }
    }
    // A missing program is a failed check.
    fs::remove(conf.path() / "updateclient");
    // The last case left a count of 3 in the answer file. Since a failed check still reads an old
    // answer, the flag would be "1" if the file stayed.
    fs::remove(out);
    vtest::OutputTap tap;
    auto s = anonymous();
    trKelmApplianceGetGlobalSetup t;
    EXPECT_EQ(run(t, *s, "KAGG", {}), ok());
    EXPECT_EQ(t.updateEnabled.v, "0");
    EXPECT_NE(tap.text().find("Can't check updatable through the updateclient. "), std::string::npos);
}

TEST_F(ApplianceSetupTest, GlobalSetupOutsideTheApplianceRunsNothing) {
    updateClient("exit 0");
    common.VornServerInfo.ServerInfo.KelmApplianceMode = false;
    // Even an administrator is refused, which shows that the mode decides here and not the rights.
    auto s = administrator();
    trKelmApplianceGetGlobalSetup t;
    EXPECT_EQ(run(t, *s, "KAGG", {}), refused("1:The system not compatible with the client"));
    EXPECT_EQ(updateCalls(), Lines{});
}

TEST_F(ApplianceSetupTest, ThePushAddressAsTheClientReachesIt) {
    const struct {
        std::string configured, local, want;
    } cases[] = {
        {"", "192.0.2.7:10080", "192.0.2.7"},
        {"localhost", "192.0.2.7:10080", "192.0.2.7"},
        {"push.example", "192.0.2.7:10080", "push.example"},
        {"10.0.0.9", "192.0.2.7:10080", "10.0.0.9"},
        {"localhost", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(kelmAppliancePushAddress(c.configured, c.local), c.want) << c.configured;

    // The same rule is now seen through the whole request, with the local address that the fixture
    // gave the session.
    updateClient("exit 0");
    common.VornServerInfo.PushInfo.ServerAddress = "localhost";
    auto s = anonymous();
    trKelmApplianceGetGlobalSetup t;
    EXPECT_EQ(run(t, *s, "KAGG", {}), ok());
    EXPECT_EQ(t.pushServerAddress.v, "192.0.2.7");
}

// A program that never ends is killed at the limit; the client still gets its answer.
TEST_F(ApplianceSetupTest, AHangingUpdateProgramIsKilledAtTheLimit) {
    // The script would run for 600 real seconds, far past the limit, so it can end in time only by
    // being killed.
    updateClient("echo $$ > \"$d/pid\"; sleep 600 & wait");
    // The limit is measured on this clock, so its 30 seconds pass as fast as the test advances
    // them.
    auto clock = std::make_shared<vesk::TestClock>(std::chrono::system_clock::now());
    vesk::ScopedClock scoped(clock);
    vtest::OutputTap tap;
    auto s = anonymous();
    trKelmApplianceGetGlobalSetup t;
    // The request blocks until the program ends or is killed, so it runs on a thread of its own
    // while this one moves the clock.
    auto pending = std::async(std::launch::async, [&] { return run(t, *s, "KAGG", {}); });
    // The clock may move only once the request is waiting on it. Advanced earlier, the 29 seconds
    // would pass before the limit began to count and the steps below would fall short of it.
    ASSERT_TRUE(clock->waitForSleepers(1));
    // At 29 of 30 seconds the request must still be waiting; the 20 milliseconds of real time give
    // a kill that came too early the chance to show.
    clock->advance(std::chrono::seconds(29));
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    // 29 + 1 reaches the limit exactly. What remains, the kill and the answer, takes real time,
    // for which the next line allows ten seconds.
    clock->advance(std::chrono::seconds(1));
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(pending.get(), ok());
    EXPECT_EQ(t.updateEnabled.v, "0");
    EXPECT_NE(tap.text().find("Can't check updatable through the updateclient. timed out after the limit"),
              std::string::npos);
}

// ---- KAGS

TEST_F(ApplianceSetupTest, GlobalSetupChangeIsStoredAndBroadcast) {
    auto s = administrator();
    // The second round overwrites the first with an empty name and the flag off, so clearing a
    // setting is covered as well as making one.
    for (const auto& [name, encryption, stored] :
         {std::tuple{std::string("Front desk"), true, std::string("true")}, {std::string(""), false, "false"}}) {
        trKelmApplianceGlobalSetup t;
        EXPECT_EQ(run(t, *s, "KAGS", {vtest::text(name), vtest::flag(encryption)}), ok());
        // A new store is made from the database, so it shows what was written and not what the
        // handler's own store holds in memory. The default "absent" tells a stored empty name from
        // a key that is missing.
        auto fresh = vesk::props::New(common.db);
        EXPECT_EQ(fresh->StringEx("kelm_appliance_server_name", "absent"), name);
        EXPECT_EQ(fresh->StringEx("file_encryption", ""), stored);
    }
    // Two rounds make two broadcasts; they are awaited, as an answer does not show that its post
    // has arrived.
    ASSERT_TRUE(push.waitForRequests(2));
    const auto r = push.requests();
    EXPECT_EQ(r[0].path, "/broadcast");
    EXPECT_EQ(r[0].field("message"),
              "{\"arg\":\"\",\"command\":\"kelm_appliance_change_global_setup\",\"internal_push\":false}\n");
    EXPECT_EQ(screen.lines().back(), (vtest::LcdLine{"info", "Device configure changed", lcdGreen}));

    // KAGG answers what KAGS stored, the empty name too.
    updateClient("exit 0");
    trKelmApplianceGetGlobalSetup g;
    EXPECT_EQ(run(g, *s, "KAGG", {}), ok());
    EXPECT_EQ(g.serverName.v, "");
    EXPECT_EQ(g.fileEncryption.v, "0");
}

TEST_F(ApplianceSetupTest, GlobalSetupChangeRefusalsStoreNothingButFlush) {
    // The array holds the sessions themselves, which cannot be copied, so the loop below must take
    // its cases by reference.
    const struct {
        const char* name;
        bool appliance;
        std::unique_ptr<session> s;
        std::string text;
    } cases[] = {
        {"not an appliance", false, administrator(), "1:The system not compatible with the client"},
        {"no login", true, anonymous(), "4:Login first"},
        {"an ordinary user", true, connection(true, false), "5:Administrator only can do this"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        common.VornServerInfo.ServerInfo.KelmApplianceMode = c.appliance;
        // A change made before and not written yet: the refusal's flush writes it.
        common.props->SetString("pending_" + std::string(c.appliance ? "a" : "b") + c.text.substr(0, 1), "x");
        trKelmApplianceGlobalSetup t;
        EXPECT_EQ(run(t, *c.s, "KAGS", {vtest::text("Renamed"), vtest::flag(true)}), refused(c.text));
        auto fresh = vesk::props::New(common.db);
        // The pending change is written but the refused name must not be, so the name is looked up
        // in a store made from the database.
        EXPECT_FALSE(fresh->Exists("kelm_appliance_server_name"));
        // This is the proof of the flush: the change set above would still count as modified
        // without it.
        EXPECT_FALSE(common.props->Modified());
    }
    EXPECT_TRUE(push.requests().empty());
}

TEST_F(ApplianceSetupTest, GlobalSetupChangeAnswersWithThePushServerDown) {
    // The broadcast is only a notice to other clients. When it cannot be sent, the change stays
    // stored, the administrator still gets success and the failure goes to the log.
    push.refuse();
    vtest::OutputTap tap;
    auto s = administrator();
    trKelmApplianceGlobalSetup t;
    EXPECT_EQ(run(t, *s, "KAGS", {vtest::text("Front desk"), vtest::flag(false)}), ok());
    EXPECT_EQ(vesk::props::New(common.db)->StringEx("kelm_appliance_server_name", ""), "Front desk");
    EXPECT_NE(tap.text().find("Can't post 'kelm_appliance_change_global_setup' to the push server."), std::string::npos)
        << tap.text();
}

// ---- KAST

TEST_F(ApplianceSetupTest, SetUpdateRunsTheProgramByItsMode) {
    // Each mode has its own argument and its own failure text in the log, and runs below with a
    // program that succeeds and one that fails.
    const struct {
        int16_t set;
        std::string argument, failure;
    } modes[] = {
        {1, "-instant", "Can't execute the updateclient to set instant update. exit status 1"},
        {2, "-autoupdate", "Can't execute the updateclient to set auto update. exit status 1"},
        {3, "-reset", "Can't execute the updateclient to reset update. exit status 1"},
    };
    auto s = administrator();
    for (const auto& m : modes) {
        for (int status : {0, 1}) {
            SCOPED_TRACE(m.argument + " exit " + std::to_string(status));
            // The script appends to `calls`, so the record of the round before must go for the
            // comparison of the whole list to hold.
            fs::remove(conf.path() / "calls");
            updateClient("exit " + std::to_string(status));
            vtest::OutputTap tap;
            trKelmApplianceSetUpdate t;
            const answer a = run(t, *s, "KAST", {vtest::i16(m.set)});
            EXPECT_EQ(updateCalls(), (Lines{"-config", conf.str(), m.argument, "--"}));
            if (status == 0) {
                EXPECT_EQ(a, ok());
                EXPECT_EQ(tap.text().find("Can't execute"), std::string::npos);
            } else {
                // The client gets the same general text for each failing mode; the mode and the
                // exit status are found in the log.
                EXPECT_EQ(a, refused("3:Subsystem error"));
                EXPECT_NE(tap.text().find(m.failure), std::string::npos) << tap.text();
            }
        }
    }
    fs::remove(conf.path() / "calls");
    vtest::OutputTap tap;
    trKelmApplianceSetUpdate t;
    // 4 lies just above the known modes 1 to 3. It is refused before any program starts, which the
    // empty call list confirms, so the file was removed above.
    EXPECT_EQ(run(t, *s, "KAST", {vtest::i16(4)}), refused("7:Can't recognized the update type"));
    EXPECT_EQ(updateCalls(), Lines{});
    EXPECT_NE(tap.text().find("Can't recognized the update type 4"), std::string::npos);
}

TEST_F(ApplianceSetupTest, SetUpdateChecksModeLoginAndAdministrator) {
    updateClient("exit 0");
    auto anon = anonymous();
    auto user = connection(true, false);
    // The three refusals also show the order of the checks. The last request comes from an
    // ordinary user outside the appliance mode and gets refusal 1 and not 5, so the mode is
    // checked before the rights.
    trKelmApplianceSetUpdate a, b, c;
    EXPECT_EQ(run(a, *anon, "KAST", {vtest::i16(1)}), refused("4:Login first"));
    EXPECT_EQ(run(b, *user, "KAST", {vtest::i16(1)}), refused("5:Administrator only can do this"));
    common.VornServerInfo.ServerInfo.KelmApplianceMode = false;
    EXPECT_EQ(run(c, *user, "KAST", {vtest::i16(1)}), refused("1:The system not compatible with the client"));
    EXPECT_EQ(updateCalls(), Lines{});
}

// With the configuration folder ".", the program of the working folder runs.
TEST_F(ApplianceSetupTest, TheWorkingFolderStandsForDot) {
    vtest::TempDir work;
    // KAST passes three arguments, so $5 is empty and the script writes nothing; KAGG passes five
    // and gets its answer file. Both ways end with status 0.
    updateClient("[ -z \"$5\" ] || echo '{\"updatable_files\": 1}' > \"$5\"", work.path());
    // The working folder belongs to the whole process. It is changed only around the two requests
    // and set back before the checks, so that a failing check cannot leave later tests in a folder
    // that is deleted with `work`.
    const fs::path old = fs::current_path();
    fs::current_path(work.path());
    common.configPath = ".";
    auto s = administrator();
    trKelmApplianceSetUpdate t;
    const answer a = run(t, *s, "KAST", {vtest::i16(2)});
    trKelmApplianceGetGlobalSetup g;
    const answer b = run(g, *s, "KAGG", {});
    fs::current_path(old);
    EXPECT_EQ(a, ok());
    EXPECT_EQ(b, ok());
    EXPECT_EQ(g.updateEnabled.v, "1");
    // For "." the answer file is passed as the bare name updatable.out, without the folder in
    // front that the other tests see. The script was started in the working folder, so the file
    // lands beside it.
    EXPECT_EQ(updateCalls(work.path()),
              (Lines{"-config", ".", "-autoupdate", "--", "-config", ".", "-updatecheck", "-out", "updatable.out", "--"}));
}

// ---- KARP

class ReportTest : public ApplianceSetupTest {
protected:
    void SetUp() override {
        // The base must come first, since it makes sure that the table exists before its column is
        // altered.
        ApplianceSetupTest::SetUp();
        // The administration side may keep fractions of a second.
        ASSERT_FALSE(common.db.Exec("alter table report modify registered_at datetime(6) not null").err);
    }
    void TearDown() override {
        // The column returns to whole seconds, so tests outside this fixture find the table as it
        // was before.
        ASSERT_FALSE(common.db.Exec("alter table report modify registered_at datetime not null").err);
        ApplianceSetupTest::TearDown();
    }
    // The id is given and not left to the database, so that a test can set the order of the ids
    // against the order of the times. A failed insert ends this helper only, and the test goes on
    // with the failure recorded.
    static void add(int64_t id, const std::string& message, const std::string& local, const std::string& at) {
        auto err = common.db
                       .Exec("insert into report(id, kind, message, local_message, registered_at) values(?, 1, ?, ?, ?)",
                             id, message, local, at)
                       .err;
        ASSERT_FALSE(err) << err.text();
    }
    static std::vector<int64_t> ids() {
        auto [rows, err] = common.db.Query("select id from report order by id");
        EXPECT_FALSE(err) << err.text();
        std::vector<int64_t> out;
        while (rows.Next()) out.push_back(rows.Int64At(0));
        return out;
    }
    // Any kind of session must get success here. The helper returns the report as the raw JSON
    // text, so the tests can compare its order, escapes and final newline.
    static std::string report(session& s) {
        trKelmApplianceGetReport t;
        EXPECT_EQ(run(t, s, "KARP", {}), (answer{true, "1", "success"}));
        return t.report.v;
    }

    // The times in the report carry the local zone, so it is fixed here. The expected +0900 KST
    // would otherwise depend on the machine.
    vtest::ScopedZone zone{"Asia/Seoul"};
};

TEST_F(ReportTest, AnonymousReadingsKeepTheMessagesAnAdministratorsRemovesThem) {
    // Ids out of time order: the newest message has the smallest id.
    add(7, "Backup done <ok> & fine", "백업 완료", "2026-12-01 09:30:00");
    // The quarter second survives because the fixture widened the column; the report prints it as
    // .25 without trailing zeros.
    add(3, "Disk almost full", "디스크 부족", "2026-12-02 10:00:00.25");
    add(9, "First", "처음", "2026-11-30 23:59:59");
    const std::string want =
        "{\"messages\":["
        "{\"local_message\":\"처음\",\"message\":\"First\",\"registered_at\":\"2026-11-30 23:59:59 +0900 KST\"},"
        "{\"local_message\":\"백업 완료\",\"message\":\"Backup done \\u003cok\\u003e \\u0026 fine\","
        "\"registered_at\":\"2026-12-01 09:30:00 +0900 KST\"},"
        "{\"local_message\":\"디스크 부족\",\"message\":\"Disk almost full\","
        "\"registered_at\":\"2026-12-02 10:00:00.25 +0900 KST\"}]}\n";
    // A reading without a login and one by an ordinary user get the full report but leave the
    // rows, so both are checked before the administrator's.
    auto anon = anonymous();
    EXPECT_EQ(report(*anon), want);
    EXPECT_EQ(ids(), (std::vector<int64_t>{3, 7, 9}));
    auto user = connection(true, false);
    EXPECT_EQ(report(*user), want);
    EXPECT_EQ(ids(), (std::vector<int64_t>{3, 7, 9}));

    auto admin = administrator();
    EXPECT_EQ(report(*admin), want);
    EXPECT_EQ(ids(), std::vector<int64_t>{});
    // The second reading finds an empty table and answers an empty list, still with success.
    EXPECT_EQ(report(*admin), "{\"messages\":[]}\n");
}

// Only the messages answered go: a message with a higher id that came after
// the reading's time order stays for the next reading.
TEST_F(ReportTest, AnAdministratorsReadingRemovesExactlyWhatItAnswered) {
    // By time the order is 5, 8, 2, so the last message answered has the lowest id. Removing rows
    // up to the id of the last one answered would take only id 2 and leave 5 and 8 behind.
    add(5, "old", "old", "2026-12-01 09:00:00");
    add(2, "newest by time", "newest", "2026-12-03 09:00:00");
    add(8, "middle", "middle", "2026-12-02 09:00:00");
    auto admin = administrator();
    const std::string first = report(*admin);
    EXPECT_NE(first.find("\"message\":\"middle\""), std::string::npos);
    EXPECT_EQ(ids(), std::vector<int64_t>{});
    // Id 4 lies below 5 and 8, which have been answered already. It must still be reported, so a
    // reading cannot go by the highest id seen so far.
    add(4, "after", "after", "2026-12-04 09:00:00");
    const std::string second = report(*admin);
    EXPECT_NE(second.find("\"message\":\"after\""), std::string::npos);
    EXPECT_EQ(second.find("\"message\":\"old\""), std::string::npos);
}

// With no rows the list is written as [] and not as null, so a client can always walk through it.
TEST_F(ReportTest, AnEmptyTable) {
    auto admin = administrator();
    EXPECT_EQ(report(*admin), "{\"messages\":[]}\n");
    common.VornServerInfo.ServerInfo.KelmApplianceMode = false;  // no mode check
    auto anon = anonymous();
    EXPECT_EQ(report(*anon), "{\"messages\":[]}\n");
}

// ---- KAMI

TEST_F(ApplianceSetupTest, MountInfoByLanguageAndImaging) {
    vtest::FakeBin fakes;
    // The fake gives the same output whatever df is asked, so the argument is checked separately
    // after the loop.
    fakes.program("df", "Filesystem 1K-blocks Used Available Use% Mounted on\n/dev/sdb1 1000 250 750 25% /storage\n");
    // Language 1 gives the English labels and 0 the Korean ones. With imaging on, the paths and
    // the label of the shared folder are empty and the private label changes.
    const struct {
        int16_t language;
        bool imaging;
        Lines want;  // shared path, base path, shared label, private label
    } cases[] = {
        {1, false, {".shared", "/", "Shared", "Private"}},
        {0, false, {".shared", "/", "공유", "개인"}},
        {1, true, {"", "", "", "Imaging Kelm"}},
        {0, true, {"", "", "", "이미징켈름"}},
    };
    auto anon = anonymous();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.language) + (c.imaging ? " imaging" : ""));
        common.VornServerInfo.Imaging.Enable = c.imaging;
        trKelmApplianceMountInfo t;
        // The session has no login, so the user name for the private path can come only from the
        // request.
        EXPECT_EQ(run(t, *anon, "KAMI", {vtest::i16(c.language), vtest::text("kim")}), (answer{true, "1", "success"}));
        EXPECT_EQ((Lines{t.sharedFolderPath.v, t.sharedFolderBasePath.v, t.sharedFolderLabel.v, t.privateFolderLabel.v}),
                  c.want);
        // The path and sizes do not depend on the language or on imaging, so they are checked
        // alike for each case. 1000 blocks make 1024000 bytes, 250 make 256000, and the private 10
        // GiB come from the setting.
        EXPECT_EQ(t.privateFolderPath.v, ".private/kim");
        EXPECT_EQ(t.sharedFolderSize.v, 1000 * 1024);
        EXPECT_EQ(t.sharedFolderUsedSize.v, 250 * 1024);
        EXPECT_EQ(t.privateFolderSize.v, int64_t{10} << 30);
    }
    EXPECT_EQ(fakes.calls("df").back().args, Lines{"/storage"});

    // df now prints nothing and ends with status 1. The shared sizes fall to 0 but the request
    // still succeeds, and the private size is unharmed because it is worked out from the setting:
    // 3 GiB is 3221225472 bytes.
    fakes.program("df", "", 1);
    common.VornServerInfo.KelmAppliance.PrivateSize = 3;
    trKelmApplianceMountInfo t;
    EXPECT_EQ(run(t, *anon, "KAMI", {vtest::i16(1), vtest::text("kim")}), (answer{true, "1", "success"}));
    EXPECT_EQ(t.sharedFolderSize.v, 0);
    EXPECT_EQ(t.sharedFolderUsedSize.v, 0);
    EXPECT_EQ(t.privateFolderSize.v, int64_t{3} << 30);
}

// One GiB is 2^30 bytes, so 2^40 of them would be 2^70, far more than the 63 bits an int64_t has
// for its value. The result stops at the largest or smallest value instead of wrapping round to a
// wrong size.
TEST(GibBytes, HeldAtTheRange) {
    EXPECT_EQ(gibBytes(10), int64_t{10} << 30);
    EXPECT_EQ(gibBytes(0), 0);
    EXPECT_EQ(gibBytes(int64_t{1} << 40), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(gibBytes(-(int64_t{1} << 40)), std::numeric_limits<int64_t>::min());
}

}  // namespace
}  // namespace vorn
