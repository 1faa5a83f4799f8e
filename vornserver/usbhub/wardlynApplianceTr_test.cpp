// The web-protection appliance's transactions: the device list, the size of a
// mount folder, and the mode with its access duration.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "testing/adminTables.h"
#include "testing/fakebin.h"
#include "testing/folderFlipper.h"
#include "testing/httpRecorder.h"
#include "testing/localServer.h"
#include "testing/outputTap.h"
#include "testing/realServer.h"
#include "testing/server.h"
#include "testing/serverTr.h"
#include "testing/tempdir.h"
#include "testing/testpool.h"
#include "testing/wireClient.h"
#include "vornserver/appliance/wardlynApplianceHub.h"
#include "vornserver/core/common.h"
#include "vornserver/protocol/session.h"
#include "vornserver/usbhub/trGetWardlynApplianceDevices.h"
#include "vornserver/usbhub/trGetWardlynApplianceDiskInfo.h"
#include "vornserver/usbhub/trGetWardlynApplianceInfo.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Counts overlapping hits as well, since the search resumes one character past the last one: "aa"
// is found twice in "aaa".
size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The last line of a file, "" for none.
std::string lastLine(const fs::path& file) {
    // A file that cannot be opened leaves the stream failed, so the loop does not run and "" comes
    // back.
    std::ifstream in(file);
    std::string line, last;
    while (std::getline(in, line)) last = line;
    return last;
}

// Compared letter for letter with the answers and the log, so it changes only together with the
// server's text.
const std::string refusal = "The server doesn't running as Wardlyn Appliance mode";
// The block counts are in units of 1024 bytes: a total of 1000 is expected as 1024000 bytes and
// 250 used as 256000.
const std::string dfOutput = "Filesystem 1K-blocks Used Available Use% Mounted on\n/dev/sdb1 1000 250 750 25% /m\n";

// Runs the transactions against a hub whose device folder is a scratch directory and whose disk
// programs are fakes. Configuration and hub live in the global common, so SetUp saves the one and
// TearDown takes both back; a test that wants a hub calls useHub first, and without it the
// transactions refuse.
class WardlynTrTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = vtest::serverEnv().storageRoot;
        // A full copy, taken before the first change below, so that TearDown can undo whatever a
        // test sets.
        saved_ = common.VornServerInfo;
        config::vornServer& c = common.VornServerInfo;
        c.PushInfo.ServerAddress = "127.0.0.1";
        // Push messages go to the recorder, which lets a test wait for the one a plugged device
        // causes.
        c.PushInfo.Port = rec.port();
        c.ServerInfo.WardlynMode = true;
        c.ServerInfo.WardlynApplianceMode = true;
        // Gives the access duration of 300 that expectInfoOnTheWire reads back.
        c.WardlynAppliance.setDefaults();
        // GWDA is enciphered with the session key, and a session made directly by the test has
        // been through no key exchange.
        s.securityKey = "abcdefghijklmnop";
        fakes.program("df", dfOutput);
        fakes.program("fdisk", "");
        fakes.program("mount", "");
        fakes.program("umount", "");
        fs::create_directories(dev / "disk/by-label");
    }
    void TearDown() override {
        // The hub goes while the scratch folder and the fake programs still stand: the fixture's
        // members are destroyed after TearDown.
        common.applianceHub.reset();
        common.VornServerInfo = saved_;
    }

    // The hub of this test, published as the running server's.
    std::shared_ptr<wardlynApplianceHub> useHub() {
        const wardlynHubPaths paths{dev.string(), (dev / "disk/by-label").string()};
        common.applianceHub = std::make_shared<wardlynApplianceHub>(common.db, root, paths);
        return common.applianceHub;
    }

    std::string root;
    session s;
    vtest::TempDir scratch;
    // Built from scratch, so it must stay declared after it: members are initialized in the order
    // of declaration.
    fs::path dev = scratch / "dev";
    vtest::FakeBin fakes;
    vtest::HttpRecorder rec;

private:
    config::vornServer saved_;
};

TEST_F(WardlynTrTest, WithoutAHubTheFamilyRefuses) {
    vtest::OutputTap tap;
    trGetWardlynApplianceDevices devices;
    ASSERT_TRUE(vtest::runTr(devices, s, "GWDS", {}));
    EXPECT_EQ(devices.result.v, "0");
    // The brackets are empty because this session has no user.
    EXPECT_EQ(devices.resultText.v, "User[]: " + refusal);
    EXPECT_EQ(devices.devices.v, "");

    trGetWardlynApplianceDiskInfo disk;
    ASSERT_TRUE(vtest::runTr(disk, s, "GWDI", {vtest::text("zizadezedo_sdb1")}));
    EXPECT_EQ(disk.result.v, "0");
    EXPECT_EQ(disk.resultText.v, "User[]: " + refusal);
    EXPECT_EQ(disk.diskSize.v, 0);
    // The refusal comes before any measuring, so df is not even started.
    EXPECT_TRUE(fakes.calls("df").empty());

    // The probe every client sends: the bare text, and no log line.
    trGetWardlynApplianceInfo info;
    ASSERT_TRUE(vtest::runTr(info, s, "GWDA", {vtest::text("zizadezedo_sdb1")}));
    EXPECT_EQ(info.result.v, "0");
    EXPECT_EQ(info.resultText.v, refusal);
    EXPECT_EQ(info.wardlynApplianceMode.v, "0");

    // Buffered output would be missing from the tapped text and make the counts below too low.
    std::fflush(stdout);
    const std::string log = tap.text();
    EXPECT_EQ(occurrences(log, "User[]: " + refusal), 2u) << log;
    // The bare text is also part of the two prefixed lines, so it is found twice as well; a line
    // logged by GWDA would make it three.
    EXPECT_EQ(occurrences(log, refusal), 2u) << log;
}

TEST_F(WardlynTrTest, TheDeviceListIsTheHubsOwn) {
    auto hub = useHub();
    trGetWardlynApplianceDevices none;
    ASSERT_TRUE(vtest::runTr(none, s, "GWDS", {}));
    EXPECT_EQ(none.result.v, "1");
    EXPECT_EQ(none.resultText.v, "success");
    // With nothing plugged in the answer is still a complete JSON document, with an empty array
    // and a closing newline.
    EXPECT_EQ(none.devices.v, "{\"devices\":[]}\n");

    vtest::writeFile(dev / "sdb1", "");
    // The link is resolved from its own folder, so two steps up lead to dev/sdb1. The label holds
    // characters that the JSON answer has to escape.
    fs::create_symlink("../../sdb1", dev / "disk/by-label/<USB & \"1\">");
    // One detection pass, run by the test itself, so the list does not depend on the timing of a
    // background loop.
    hub->detectDevicePlugsOnce();
    ASSERT_TRUE(rec.waitForRequests(1));
    trGetWardlynApplianceDevices one;
    ASSERT_TRUE(vtest::runTr(one, s, "GWDS", {}));
    EXPECT_EQ(one.result.v, "1");
    EXPECT_EQ(one.devices.v, hub->newDevices());
    EXPECT_EQ(one.devices.v,
              "{\"devices\":[{\"label\":\"\\u003cUSB \\u0026 \\\"1\\\"\\u003e\",\"path\":\"zizadezedo_sdb1\"}]}\n");
}

TEST_F(WardlynTrTest, DiskInfoMeasuresOnlyFoldersUnderTheRoot) {
    useHub();
    // df gets "." as its argument, which does not tell the folder; the hook therefore notes the
    // working directory, with links resolved.
    fakes.hook("df", R"(pwd -P >> "$dir/df.where")");
    fs::create_directories(root + "/zizadezedo_sdb1");
    fs::create_symlink("/etc", root + "/zizadezedo_out");
    // A mountpoint is taken below the storage root with or without a leading slash, and an empty
    // one is the root itself. Dots that stay inside are followed; a path or link that leads out is
    // not measured.
    const struct {
        std::string mountpoint;
        std::string measured;  // "" when df must not run
    } cases[] = {
        {"zizadezedo_sdb1", root + "/zizadezedo_sdb1"},
        {"/zizadezedo_sdb1", root + "/zizadezedo_sdb1"},
        {"", root},
        {"/", root},
        {"zizadezedo_sdb1/../zizadezedo_sdb1", root + "/zizadezedo_sdb1"},
        {"zizadezedo_sdb1/../zizadezedo_sdc1", ""},  // no such folder
        {"../../etc", ""},
        {"/../etc", ""},
        {"zizadezedo_out", ""},
        {"zizadezedo_out/passwd", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mountpoint);
        // The recorded calls add up over the cases, so each case is judged by the difference.
        const size_t before = fakes.calls("df").size();
        trGetWardlynApplianceDiskInfo disk;
        ASSERT_TRUE(vtest::runTr(disk, s, "GWDI", {vtest::text(c.mountpoint)}));
        // The answer is a success even when nothing was measured; just the zero sizes tell the
        // client.
        EXPECT_EQ(disk.result.v, "1");
        EXPECT_EQ(disk.resultText.v, "success");
        if (c.measured.empty()) {
            EXPECT_EQ(fakes.calls("df").size(), before);
            EXPECT_EQ(disk.diskSize.v, 0);
            EXPECT_EQ(disk.diskUsed.v, 0);
        } else {
            ASSERT_EQ(fakes.calls("df").size(), before + 1);
            EXPECT_EQ(fakes.calls("df").back().args, Args{"."});
            // Compared in canonical form, since pwd -P resolves links and the path of the storage
            // root may contain some.
            EXPECT_EQ(lastLine(fakes.dir() / "df.where"), fs::canonical(c.measured).string());
            EXPECT_EQ(disk.diskSize.v, 1024000);
            EXPECT_EQ(disk.diskUsed.v, 256000);
        }
    }
    // A folder df cannot measure is 0 bytes, and still an answer.
    fakes.program("df", "", 1);
    trGetWardlynApplianceDiskInfo missing;
    ASSERT_TRUE(vtest::runTr(missing, s, "GWDI", {vtest::text("zizadezedo_sdz9")}));
    EXPECT_EQ(missing.result.v, "1");
    EXPECT_EQ(missing.diskSize.v, 0);
}

// A folder the user may not enter is measured as nothing, also when a link
// of his leads to it, and so is one whose folder turns into such a link while
// the request works: df runs only in the folder judged.
TEST_F(WardlynTrTest, DiskInfoMeasuresOnlyAFolderTheUserMayEnter) {
    useHub();
    fakes.hook("df", R"(pwd -P >> "$dir/df.where")");
    // The process id keeps these folders apart from those of another test process on the same
    // storage root.
    const std::string base = "/usb_" + std::to_string(::getpid());
    fs::create_directories(root + base + "/SECRET_usb/zizadezedo_sdb1");
    fs::create_directories(root + base + "/mid/zizadezedo_sdb1");
    // Both links lead to the secret folder: this one is later swapped with mid, while lnk stays in
    // place for the fixed cases.
    fs::create_directory_symlink("SECRET_usb", root + base + "/flip");
    fs::create_directory_symlink("SECRET_usb", root + base + "/lnk");
    vtest::secretFolderTables(common.db);
    ASSERT_FALSE(common.db.Exec("insert into secret_folder_master(id, orgid, path) values(1, 'O1', ?)",
                                root + base + "/SECRET_usb")
                     .err);
    // The folder is open to "other" alone, so "probe", set below in the same organization, is shut
    // out.
    ASSERT_FALSE(common.db.Exec("insert into secret_folder_users(id, userid) values(1, 'other')").err);
    s.orgID = "O1";
    s.userID = "probe";
    // Uses EXPECT_TRUE because ASSERT_TRUE returns without a value and would not compile in a
    // lambda that returns the size.
    const auto measure = [&](const std::string& mountpoint) {
        trGetWardlynApplianceDiskInfo disk;
        EXPECT_TRUE(vtest::runTr(disk, s, "GWDI", {vtest::text(mountpoint)}));
        EXPECT_EQ(disk.result.v, "1");
        return disk.diskSize.v;
    };
    for (const std::string& named : {base + "/SECRET_usb/zizadezedo_sdb1", base + "/lnk/zizadezedo_sdb1"}) {
        SCOPED_TRACE(named);
        EXPECT_EQ(measure(named), 0);
        // Holds for both names because no df has run yet in this test; the measurement of his own
        // folder has to come after the loop.
        EXPECT_TRUE(fakes.calls("df").empty());
    }
    EXPECT_EQ(measure(base + "/mid/zizadezedo_sdb1"), 1024000);  // his own

    const std::string secret = fs::canonical(root + base + "/SECRET_usb/zizadezedo_sdb1").string();
    // Swaps the real folder mid with the link flip, so the one path leads now to his own folder
    // and now to the secret one.
    vtest::FolderFlipper flipper(root + base + "/mid", root + base + "/flip");
    flipper.start();
    int own = 0;
    // Each round that is his starts df: few rounds keep the test short.
    for (int round = 0; round < 40 && !HasFailure(); ++round) {
        SCOPED_TRACE(round);
        // Zero is a valid answer here: the round met the link, or a swap in the middle of its
        // work.
        if (measure(base + "/mid/zizadezedo_sdb1") != 0) ++own;
        // A round that starts no df leaves the line of an earlier one, which may not be the secret
        // folder either.
        EXPECT_NE(lastLine(fakes.dir() / "df.where"), secret);
    }
    // Stopped before the folders are removed, or the swaps would go on under remove_all.
    flipper.stop();
    // More swaps than rounds, so the folder really kept changing while the requests ran.
    EXPECT_GT(flipper.swaps(), 40);
    EXPECT_GT(own, 0);  // the control: his own folder is measured while it is his
    vtest::secretFolderTables(common.db);
    // remove_all deletes the links themselves and does not follow them.
    fs::remove_all(root + base);
}

TEST_F(WardlynTrTest, InfoTellsTheModeTheTotalAndTheAccessDuration) {
    useHub();
    // The mode is reported as configured, so with a hub in place even false comes with a
    // successful result. In the last row 65536 + 7 leaves 7 in the low 16 bits, and a folder
    // outside the root has a total of 0 while the other fields are still filled.
    const struct {
        bool mode;
        int64_t duration;
        int16_t wire;
        std::string mountpoint;
        int64_t total;
    } cases[] = {
        {true, 300, 300, "zizadezedo_sdb1", 1024000},
        {false, 45, 45, "", 1024000},
        {true, 65536 + 7, 7, "../etc", 0},  // the clients read 16 bits
    };
    for (const auto& c : cases) {
        common.VornServerInfo.ServerInfo.WardlynApplianceMode = c.mode;
        common.VornServerInfo.WardlynAppliance.AccessDuration = c.duration;
        trGetWardlynApplianceInfo info;
        ASSERT_TRUE(vtest::runTr(info, s, "GWDA", {vtest::text(c.mountpoint)}));
        EXPECT_EQ(info.result.v, "1");
        EXPECT_EQ(info.resultText.v, "success");
        EXPECT_EQ(info.wardlynApplianceMode.v, c.mode ? "1" : "0");
        EXPECT_EQ(info.diskSize.v, c.total);
        EXPECT_EQ(info.accessDuration.v, c.wire);
    }
}

// GWDS over the wire, with no partition mounted.
void expectNoDevicesOnTheWire(vtest::WireClient& c) {
    // The reader consumes the answer field by field, so the checks follow the order in which the
    // server writes them.
    vtest::WireReader list = c.call("GWDS").reader();
    EXPECT_EQ(list.boolText(), "1");
    EXPECT_EQ(list.text(), "success");
    EXPECT_EQ(list.text(), "{\"devices\":[]}\n");
    // Catches a field added at the end, which the reads above would not notice.
    EXPECT_TRUE(list.atEnd());
}

// GWDA over the wire (enciphered both ways) in the mode, with the default
// access duration and df's canned total.
void expectInfoOnTheWire(vtest::WireClient& c, const std::string& mountpoint) {
    vtest::WireWriter folder;
    folder.text(mountpoint);
    // Needs the key on both sides, so the caller must have run exchangeKey on this client.
    vtest::WireReader info = c.call("GWDA", folder, vtest::enciphered).reader();
    EXPECT_EQ(info.boolText(), "1");
    EXPECT_EQ(info.text(), "success");
    // The second flag is the mode; the first was the result.
    EXPECT_EQ(info.boolText(), "1");
    EXPECT_EQ(info.int64(), 1024000);
    EXPECT_EQ(info.int16(), 300);
    EXPECT_TRUE(info.atEnd());
}

// Clients ask before any login, over the wire.
TEST_F(WardlynTrTest, AnsweredBeforeALogin) {
    // The hub is published in common, where the local server finds it.
    useHub();
    vtest::LocalServer server;
    vtest::WireClient c(server.port());
    // Just the key exchange: no login follows, and the requests below are answered all the same.
    c.exchangeKey();

    expectNoDevicesOnTheWire(c);

    vtest::WireWriter folder;
    folder.text("zizadezedo_sdb1");
    vtest::WireReader disk = c.call("GWDI", folder).reader();
    EXPECT_EQ(disk.boolText(), "1");
    EXPECT_EQ(disk.text(), "success");
    // The total comes first, then the used bytes, both as 64-bit numbers.
    EXPECT_EQ(disk.int64(), 1024000);
    EXPECT_EQ(disk.int64(), 256000);

    expectInfoOnTheWire(c, "zizadezedo_sdb1");
    // The last df run belongs to the GWDA request just before.
    EXPECT_EQ(fakes.calls("df").back().args, Args{"."});  // run in the folder judged
}

// The real server in the mode makes its hub at start: the table of the
// appliance's own disks exists and is marked, and the family answers.
TEST(WardlynApplianceServer, StartsItsHubAndServesTheFamily) {
    // Declared before the server, so the fakes are in place when it starts and outlive it.
    vtest::FakeBin fakes;  // the real mount programs stay out of reach
    fakes.program("df", dfOutput);
    vtest::HttpRecorder rec;
    vtest::RealServer server;
    server.set("server", "wardlyn_mode", "true");
    server.set("server", "wardlyn_appliance_mode", "true");
    server.set("push", "enable", "true");
    server.set("push", "server_address", "127.0.0.1");
    server.set("push", "port", std::to_string(rec.port()));
    // All settings have to be made before start. The element is added empty, and the duration read
    // below is the default 300.
    server.addElement("<wardlyn_appliance/>");
    server.start();

    // Looks into the database the server has set up, as the table is not visible over the wire.
    vesk::xsql::DB db(vtest::openTestPool());
    auto [marker, err] = db.QueryCol("select count(*) from builtin_storages where name = 'tavik'");
    ASSERT_FALSE(err) << err.text();
    // Exactly one row: none would mean the marker was not written, two that it was written twice.
    EXPECT_EQ(marker.Int64At(0), 1);

    vtest::WireClient c(server.port());
    c.exchangeKey();
    expectNoDevicesOnTheWire(c);
    // An empty mountpoint asks for the storage root, so no partition folder is needed to get a
    // total.
    expectInfoOnTheWire(c, "");
    EXPECT_EQ(fakes.calls("df").back().args, Args{"."});  // run in the storage root
}

}  // namespace
}  // namespace vorn
