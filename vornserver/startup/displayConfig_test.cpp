/*
 * Runs displayConfig() on a prepared configuration, captures what it prints to stdout, and checks
 * both the report and the settings it changes. Input and results pass through the process-wide
 * `common` object, which run() fills again before the call, so that settings forced in one run do
 * not reach the next. The tests start from baseConfig() or a bare configuration, alter a few
 * fields, and examine the returned Report. Checks on `common` have to come after run(), because
 * displayConfig() changes the copy held there and the caller's configuration keeps its own values.
 */
#include "vornserver/startup/displayConfig.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "vornserver/core/common.h"
#include "vornserver/appliance/lcdControl.h"
#include "vornserver/protection/noentry.h"

namespace vorn {

using namespace config;
namespace {

// Every section as a present but empty element gives it, with the shared state in process.
vornServer baseConfig() {
    vornServer c;
    c.ServerInfo.setDefaults();
    c.ServersideEncryption.setDefaults();
    c.StatisticInfo.setDefaults();
    c.KelmSInfo.setDefaults();
    c.DPOInfo.setDefaults();
    c.WebServerInfo.setDefaults();
    c.VornHQInfo.setDefaults();
    // With the in-process mode off, displayConfig() also demands a server address and a port, so
    // the headquarters cases switch this back to false.
    c.VornHQInfo.InProc = true;
    c.DatabaseInfo.setDefaults();
    c.PushInfo.setDefaults();
    c.LogInfo.setDefaults();
    c.IndexingInfo.setDefaults();
    c.WardlynAppliance.setDefaults();
    c.KelmAppliance.setDefaults();
    c.KelmWendal.setDefaults();
    c.Imaging.setDefaults();
    c.ImagingJournaling.setDefaults();
    c.NoEntry.setDefaults();
    c.LCD.setDefaults();
    c.Collect.setDefaults();
    return c;
}

// The outcome of one run: the result of displayConfig() and its log lines in printed order. Tests
// compare `lines` as a whole when order matters and use has() or mentions() when it does not.
struct Report {
    bool ok = false;
    std::vector<std::string> lines;  // "LEVEL:text", time and source position left out

    // Matches a whole line, level prefix and leading tab included: "INFO:\tPort = 10082" is found,
    // "Port = 10082" is not.
    bool has(const std::string& line) const {
        for (const std::string& l : lines) {
            if (l == line) return true;
        }
        return false;
    }
    // Matches a part anywhere in a line, which suits checks that something is absent. Keep the
    // part specific: "Server:" would also match inside a longer line.
    bool mentions(const std::string& part) const {
        for (const std::string& l : lines) {
            if (l.find(part) != std::string::npos) return true;
        }
        return false;
    }
};

// "ERROR:12:34:56 displayConfig.cpp:40: text" -> "ERROR:text"
std::string plainLine(const std::string& line) {
    // In the example above the colon is at index 5, so the level is "ERROR:". Adding 10 skips that
    // colon, the eight characters of the time and one blank, and the rest starts at
    // "displayConfig.cpp:40: text".
    const size_t colon = line.find(':');
    std::string level = line.substr(0, colon + 1);
    std::string rest = line.substr(colon + 10);
    // INFO and TRACE lines carry no source position, and their text may itself hold ": ", as "PDF
    // Converting timeout: 30 second(s)" does. Cutting them in the same way would lose the start of
    // the message.
    if (level != "INFO:" && level != "TRACE:") {
        // The colon before the line number has no blank after it, so the first ": " is the one
        // that ends the source position.
        const size_t pos = rest.find(": ");
        rest = rest.substr(pos + 2);
    }
    return level + rest;
}

// Puts the configuration and policy into `common`, runs displayConfig() and returns its output as
// plain lines. The lock policy is empty unless a test passes one.
Report run(const vornServer& conf, const lockPolicy& policy = {}) {
    common.VornServerInfo = conf;
    common.LockPolicyInfo = policy;
    // One case lets the configuration replace this with "2.0". Setting it again gives the later
    // runs the 1.3 that the default report expects.
    common.clientVersion = "1.3";
    // Cleared so that a pointer found after the call was set by this run and is not left over from
    // an earlier test.
    common.noenrty = nullptr;
    common.lcdcon = nullptr;
    common.kelmApplianceSharedFolder.clear();
    // googletest allows one stdout capture at a time, so this has to be paired with
    // GetCapturedStdout() before the next run starts.
    testing::internal::CaptureStdout();
    Report r;
    r.ok = displayConfig();
    const std::string out = testing::internal::GetCapturedStdout();
    size_t from = 0;
    while (from < out.size()) {
        size_t nl = out.find('\n', from);
        r.lines.push_back(plainLine(out.substr(from, nl - from)));
        from = nl + 1;
    }
    return r;
}

TEST(DisplayConfig, FullReportOfTheDefaults) {
    Report r = run(baseConfig());
    ASSERT_TRUE(r.ok);
    // Compared as a whole, so a line added to, removed from or moved within the default report has
    // to be changed here too. The level is part of the text, which means a message logged at
    // another level fails as well.
    const std::vector<std::string> want = {
        "INFO:The server running as Manual Lock Mode",
        "INFO:Server:",
        "INFO:\tService local address = localhost",
        "INFO:\tService port = 10080",
        "INFO:\tService path = /storage/teskora/T1",
        "INFO:\tAccept lowest client version = 1.3",
        "INFO:\tRevision path = /storage/teskora/REV",
        "INFO:\tRevision limit = 10",
        "INFO:\tRevision max size = 1000 GB",
        "INFO:\tShow Hidden Files = true",
        "INFO:\tSecret Folder Support = true",
        "INFO:\tFile image transferring as plained",
        "INFO:\tFile Hash Algorithm: SHA256",
        "INFO:\tOrganization folder creation prohibition enabled: false",
        "INFO:\tOrganization folder creation prohibition depth = 2",
        "INFO:\tMaximum threads for updating folders size = 10",
        "INFO:\tInterval for updating folders size = 10 minutes",
        "INFO:\tEffect acquisition size in 10 second(s) when remove objects in trash",
        "INFO:\tPDF Converting timeout: 30 second(s)",
        "INFO:Server side encryption:",
        "INFO:\tEnabled: false",
        "INFO:Web service:",
        "INFO:\tLocal address = localhost (called by -start, -stop and -status; the service listens on every "
        "interface)",
        "INFO:\tPort = 10082",
        "INFO:\tPath = web_service_path",
        "INFO:\tTimeout 60(secs)",
        "INFO:\tAllow IPs for request: ",
        "INFO:VornHQ:",
        "INFO:\tIN-PROC mode = true",
        "INFO:Database:",
        "INFO:\tDatabase name = kelm",
        "INFO:\tUID string = nelvo",
        "INFO:\tPWD string = ********",
        "INFO:Push service:",
        "INFO:\tEnabled: true",
        "INFO:\tDomain = KELM",
        "INFO:\tAddress = localhost",
        "INFO:\tPort = 10098",
        "INFO:\tPush port = 10099",
        "INFO:Collecting:",
        "INFO:\tEnabled: true",
        "INFO:\tStop when the private folder is full: false",
        "INFO:\tPush notify interval: 300 second(s)",
        "INFO:Log:",
        "INFO:\tPath = logs",
        "INFO:\tKeep days = 5 day(s)",
        "INFO:Indexing:",
        "INFO:\tMax search range for indexing = 1000",
        "INFO:\tMax search result records = 100",
        "INFO:\tExtensions for indexing: "
        "docx,pptx,xlsx,doc,ppt,xls,psd,psb,ai,hwp,txt,vsd,vsdx,jpg,pdf,gif,bmp,eps,png,mkv,mp4,avi",
        "INFO:Organization activity history:",
        "INFO:\tCollecting while 7 days",
        "INFO:\tCollecting maximum 30 records",
        "INFO:There is no rule for the NO ENTRY",
    };
    EXPECT_EQ(r.lines, want);
    // The object is made even when no rule is configured, with the default grace period of 10 and
    // no targets. The ASSERT ends the test before a null pointer would be followed.
    ASSERT_NE(common.noenrty, nullptr);
    EXPECT_EQ(common.noenrty->gracePeriod, 10);
    EXPECT_TRUE(common.noenrty->targets.empty());
}

TEST(DisplayConfig, SecretsNeverLogged) {
    // The report must show the same eight asterisks for both passwords, so the mask gives away
    // neither their text nor their length (11 and 8 characters).
    for (const char* password : {"s3cret-Pass", "pexo5807"}) {
        vornServer c = baseConfig();
        c.DatabaseInfo.Password = password;
        c.ServerInfo.AncientSecurityKey = "0123456789abcdef";
        c.ServerInfo.SecureMode = true;  // reports every section it can
        // Secure mode stops start-up without this address, and a report cut short would leave
        // later sections unchecked.
        c.KelmSInfo.RepresentedServerAddress = "127.0.0.1";
        c.ServersideEncryption.UseServersideEncryption = true;
        Report r = run(c);
        // Ends the test if the run stopped early, since the search below proves little on a
        // partial report.
        ASSERT_TRUE(r.ok);
        EXPECT_TRUE(r.has("INFO:\tPWD string = ********")) << password;
        // Searches each line and not just the password line, so a secret printed in an unrelated
        // section is found too.
        for (const std::string& l : r.lines) {
            EXPECT_EQ(l.find(password), std::string::npos) << l;
            EXPECT_EQ(l.find("0123456789abcdef"), std::string::npos) << l;
        }
    }
}

// One row of the table in ModeCombinations. `set` alters a fresh baseConfig(), `present` holds
// whole lines for has(), `absent` holds parts for mentions(), and `check` looks at `common` after
// the run and may be null.
struct ModeCase {
    const char* name;
    std::function<void(vornServer&)> set;
    bool ok;
    std::vector<std::string> present;  // lines that must be there
    std::vector<std::string> absent;   // texts no line may hold
    std::function<void()> check;       // the forced settings
};

// Reads the server settings as displayConfig() left them, with the forced modes applied, and not
// the configuration that the case built.
const server& srv() { return common.VornServerInfo.ServerInfo; }

TEST(DisplayConfig, ModeCombinations) {
    // The rows are independent of each other. A row that expects a stop often lists a later
    // heading as absent, which shows that the report ended before it.
    const ModeCase cases[] = {
        {"secure mode forces manual access; the lock line only when the lock mode is on",
         [](vornServer& c) {
             c.ServerInfo.SecureMode = true;
             // The defaults have manual lock on, so it is switched off here to show that secure
             // mode forces manual access but leaves the lock mode alone.
             c.ServerInfo.ManualLockMode = false;
             c.KelmSInfo.RepresentedServerAddress = "10.0.0.1";
         },
         true,
         {"INFO:The server running as Secure Mode", "INFO:Manual Access Mode activated automatically", "INFO:Kelm-S:",
          "INFO:\tRepresented server address = 10.0.0.1", "INFO:\tRepresented service port = 10080",
          "INFO:\tTakeout document alive path = /storage/teskora/TAP"},
         {"Manual Lock Mode"},
         [] {
             EXPECT_TRUE(srv().ManualAccessMode);
             EXPECT_FALSE(srv().ManualLockMode);
         }},
        {"secure mode without the represented server address stops",
         [](vornServer& c) { c.ServerInfo.SecureMode = true; }, false,
         {"INFO:The server running as Manual Lock Mode",
          "ERROR:The server can't running as Secure Mode without setup the represented server address, represented "
          "service port and takeout archive path!"},
         {"VornHQ:"}, [] { EXPECT_TRUE(srv().ManualAccessMode); }},
        {"secure mode without a represented port stops",
         [](vornServer& c) {
             // Address and archive path are both present, so port 0, which counts as not set, is
             // what stops the run.
             c.ServerInfo.SecureMode = true;
             c.KelmSInfo.RepresentedServerAddress = "h";
             c.KelmSInfo.RepresentedServicePort = 0;
         },
         false, {}, {}, nullptr},
        {"secure mode without a takeout archive path stops",
         [](vornServer& c) {
             // The address is given and the port keeps its default of 10080, which leaves the
             // empty archive path as the reason for the stop.
             c.ServerInfo.SecureMode = true;
             c.KelmSInfo.RepresentedServerAddress = "h";
             c.KelmSInfo.TakeoutArchivePath = "";
         },
         false, {}, {}, nullptr},
        {"manual access forces manual lock before the vault test",
         [](vornServer& c) {
             // Manual lock starts off and vault mode needs it. The run succeeds because manual
             // access switches the lock on before vault mode is tested; in the other order this
             // would stop like the next case.
             c.ServerInfo.ManualAccessMode = true;
             c.ServerInfo.ManualLockMode = false;
             c.ServerInfo.VaultMode = true;
         },
         true,
         {"INFO:The server running as Manual Access Mode", "INFO:Manual Lock Mode activated automatically",
          "INFO:The server running as Vault Mode"},
         {}, [] { EXPECT_TRUE(srv().ManualLockMode); }},
        {"vault mode without manual lock stops in the server section",
         [](vornServer& c) {
             // Manual access is off here, so nothing switches the lock on and the vault test stops
             // the run before the "Server:" heading.
             c.ServerInfo.VaultMode = true;
             c.ServerInfo.ManualLockMode = false;
         },
         false,
         {"INFO:The server running as Vault Mode",
          "ERROR:The server can't running as Vault Mode without Manual Lock Mode, please set both Vault Mode and "
          "Manual Lock Mode"},
         {"Server:"}, nullptr},
        {"edition mode with vault and no native WORM stops at the second vault test",
         [](vornServer& c) {
             // Manual lock is on by default, so the first vault test passes. The edition mode then
             // turns it off and the second test stops the run. The two messages differ in "The
             // server" and "The sever", and the case tells the tests apart by that spelling, so
             // keep both texts in step with displayConfig().
             c.ServerInfo.KelmWendalMode = true;
             c.ServerInfo.VaultMode = true;
         },
         false,
         {"INFO:The server running as Vault Mode", "INFO:The server running as Kelm Wendal Standard Mode",
          "ERROR:The sever can't running as Vault Mode without Manual Lock Mode, please set both Vault Mode and "
          "Manual Lock Mode"},
         {"The server can't running as Vault", "VornHQ:"}, [] { EXPECT_FALSE(srv().ManualLockMode); }},
        {"edition mode with native WORM turns the optional services off",
         [](vornServer& c) {
             // Starts from settings that native WORM has to override: manual lock goes from off to
             // on, while push, collecting, encryption and indexing go from on to off.
             c.ServerInfo.KelmWendalMode = true;
             c.ServerInfo.ManualLockMode = false;
             c.KelmWendal.NativeWORM = true;
             c.ServersideEncryption.UseServersideEncryption = true;
             // This method would be refused if encryption stayed on. That the run succeeds shows
             // encryption is switched off before the method is checked.
             c.ServersideEncryption.EncryptMethod = "bogus";
             // A configured target must be ignored in this mode: the no-entry object is still
             // made, but its target list stays empty and the section prints nothing.
             c.NoEntry.Targets.resize(1);
             c.NoEntry.Targets[0].Ext = "exe";
         },
         true,
         {"INFO:The server running as Kelm Wendal Native WORM mode", "INFO:Kelm Wendal:",
          "INFO:\tTOTP Enabled: false", "INFO:\tNative WORM: true", "INFO:Push service:", "INFO:\tEnabled: false"},
         {"Server side encryption:", "Web service:", "Indexing:", "Organization activity history:", "No Entry",
          "NO ENTRY", "Loaded the lock policies", "Revision", "File Hash Algorithm", "Manual Lock Mode"},
         [] {
             const vornServer& c = common.VornServerInfo;
             EXPECT_TRUE(srv().ManualLockMode);
             EXPECT_FALSE(c.PushInfo.Enable);
             EXPECT_FALSE(c.Collect.Enable);
             EXPECT_FALSE(c.ServersideEncryption.UseServersideEncryption);
             EXPECT_FALSE(c.IndexingInfo.Enable);
             ASSERT_NE(common.noenrty, nullptr);
             EXPECT_TRUE(common.noenrty->targets.empty());
         }},
        {"web-protection appliance without web-protection mode stops",
         [](vornServer& c) { c.ServerInfo.WardlynApplianceMode = true; }, false,
         {"ERROR:The Wardlyn APPLIANCE mode can't running without Wardlyn mode activated"}, {}, nullptr},
        {"small appliance with web-protection mode stops",
         [](vornServer& c) {
             c.ServerInfo.KelmApplianceMode = true;
             c.ServerInfo.WardlynMode = true;
         },
         false, {"ERROR:The Kelm APPLIANCE mode can't running with Wardlyn mode!"}, {}, nullptr},
        {"edition mode with web-protection mode stops",
         [](vornServer& c) {
             c.ServerInfo.KelmWendalMode = true;
             c.ServerInfo.WardlynMode = true;
         },
         false, {"ERROR:The Kelm WENDAL mode can't running with Wardlyn mode!"}, {}, nullptr},
        {"edition mode with the small appliance stops",
         [](vornServer& c) {
             // The appliance line is expected along with the error, as the mode is announced
             // before the combination is refused.
             c.ServerInfo.KelmWendalMode = true;
             c.ServerInfo.KelmApplianceMode = true;
         },
         false,
         {"INFO:The server running as Kelm APPLIANCE Mode",
          "ERROR:The Kelm WENDAL mode can't running with Kelm Appliance mode!"},
         {}, nullptr},
        {"edition mode with secure mode stops",
         [](vornServer& c) {
             // The represented server address is missing as well, which by itself stops secure
             // mode, yet the error expected is the one about the combination.
             c.ServerInfo.KelmWendalMode = true;
             c.ServerInfo.SecureMode = true;
         },
         false, {"ERROR:The Kelm WENDAL mode can't running with the Secure mode!"}, {}, nullptr},
        {"web-protection appliance warns and reports push off without stopping",
         [](vornServer& c) {
             // The appliance mode needs the plain Wardlyn mode beside it, or the run stops as in
             // an earlier case. Push being off is logged as CRITICAL but does not make
             // displayConfig() return false.
             c.ServerInfo.WardlynMode = true;
             c.ServerInfo.WardlynApplianceMode = true;
             c.PushInfo.Enable = false;
         },
         true,
         {"INFO:The server running as Wardlyn APPLIANCE Mode",
          "INFO:*** WARNING: Wardlyn APPLIANCE Mode allows access full storage folder by the client login with no "
          "password entry!!",
          "INFO:Wardlyn Appliance. Access duration = 300 seconds",
          "CRITICAL:Push Service must be enabled when the server running as WARDLYN APPLIANCE mode!"},
         {}, nullptr},
        {"web-protection mode alone", [](vornServer& c) { c.ServerInfo.WardlynMode = true; }, true,
         {"INFO:The server running as Wardlyn Mode"}, {"Wardlyn Appliance."}, nullptr},
        {"small appliance: shared folder, imaging, LCD and push checks go on",
         [](vornServer& c) {
             // Several settings are wrong at once, and each is logged while the run still returns
             // true. With imaging enabled the mode line reads "Imaging Kelm(SCAN TRAMVELL)" in
             // place of "Kelm APPLIANCE".
             c.ServerInfo.KelmApplianceMode = true;
             c.PushInfo.Enable = false;
             c.Imaging.Enable = true;
             // Gives the "Incoming path required" error. The absent text "Incoming path:" has a
             // colon, so it does not match that error.
             c.Imaging.IncomingPath = "";
             // X keeps its default and must not be reported; the changed Y must.
             c.LCD.CalibrationY = 3;
         },
         true,
         {"INFO:The server running as Imaging Kelm(SCAN TRAMVELL) mode",
          "CRITICAL:Push Service must be enabled when the server running as Kelm Appliance mode!",
          "INFO:Kelm Appliance:", "INFO:\tMountpoint = /storage", "INFO:\tPrivate folder size = 10",
          "INFO:\tReset switch GPIO = 19",
          "INFO:\tDetect on-switch time = 3000000000 nanoseconds(1/1000000000 secs)", "INFO:Imaging:",
          "INFO:\tEnabled: true", "ERROR:Incoming path required when the Imaging has enabled", "INFO:LCD:",
          "INFO:\tTitle: Teskora Torv", "INFO:\tPort: /dev/ttyUSB0", "INFO:\tCalibration Y: 3",
          "INFO:\tBacklight: 100%", "INFO:\tThis system has no extra LCD, so we will disable LCD functions"},
         {"Incoming path:", "Calibration X"},
         [] {
             // run() cleared the folder name, so ".shared" was set by this run. The LCD pointer
             // stays null although the LCD section was printed.
             EXPECT_EQ(common.kelmApplianceSharedFolder, ".shared");
             EXPECT_EQ(common.lcdcon, nullptr);
         }},
        {"small appliance with an empty LCD title opens no LCD",
         [](vornServer& c) {
             c.ServerInfo.KelmApplianceMode = true;
             // The empty title drops the whole LCD section, while the rest of the appliance report
             // goes on.
             c.LCD.Title = "";
         },
         true, {"INFO:The server running as Kelm APPLIANCE Mode", "INFO:Imaging:", "INFO:\tEnabled: false"},
         {"LCD:"}, nullptr},
        {"small appliance refuses the SEED method even with encryption off",
         [](vornServer& c) {
             c.ServerInfo.KelmApplianceMode = true;
             // Encryption is off by default, and the method is still checked on the appliance.
             // Outside it, the "bogus" case below shows that the method is ignored while
             // encryption is off.
             c.ServersideEncryption.EncryptMethod = "SEED";
         },
         false, {"ERROR:The encryption method 'SEED' can't be used with Kelm Appliance mode"},
         {"Loaded the lock policies"}, nullptr},
        {"a lower-case method with encryption on is refused",
         [](vornServer& c) {
             c.ServersideEncryption.UseServersideEncryption = true;
             // The names are compared with their case, so "aes" is not "AES". The run stops before
             // the "Encrypt method =" line.
             c.ServersideEncryption.EncryptMethod = "aes";
         },
         false,
         {"INFO:\tEnabled: true", "INFO:\tFile Encryption = true",
          "ERROR:An encrypt method of serverside_encryption required set one of 'AES' or 'SEED'"},
         {"Encrypt method ="}, nullptr},
        {"the method is not checked while encryption is off",
         [](vornServer& c) { c.ServersideEncryption.EncryptMethod = "bogus"; }, true, {}, {"Encrypt method"},
         nullptr},
        {"SEED with encryption on",
         [](vornServer& c) {
             // The same method that the appliance refuses is accepted here, and the method and
             // temporary file lines appear.
             c.ServersideEncryption.UseServersideEncryption = true;
             c.ServersideEncryption.EncryptMethod = "SEED";
         },
         true,
         {"INFO:\tEncrypt method = SEED", "INFO:\tTemporary file for en/decrypting = /storage/temp"}, {}, nullptr},
        {"an empty batch time stops", [](vornServer& c) { c.ServerInfo.BatchRunningTime = ""; }, false,
         {"CRITICAL:\tBatch running time doesn't provided!"}, {"File Hash Algorithm"}, nullptr},
        {"headquarters without an address stops",
         [](vornServer& c) {
             // The address is tested only outside the in-process mode, which baseConfig() turns
             // on. An empty address and port 0 give the same message, so each has its own case.
             c.VornHQInfo.InProc = false;
             c.VornHQInfo.ServerAddress = "";
         },
         false, {"ERROR:VornHQ Server address and it's port must be set before running VornServer"}, {}, nullptr},
        {"headquarters with port 0 stops",
         [](vornServer& c) {
             c.VornHQInfo.InProc = false;
             c.VornHQInfo.Port = 0;
         },
         false, {"ERROR:VornHQ Server address and it's port must be set before running VornServer"}, {}, nullptr},
        {"headquarters report",
         [](vornServer& c) { c.VornHQInfo.InProc = false; }, true,
         {"INFO:\tIN-PROC mode = false", "INFO:\tAddress = localhost", "INFO:\tPort = 10050",
          "INFO:\tMax connections to VornHQ = 10"},
         {}, nullptr},
        {"web port 0 leaves the web section out", [](vornServer& c) { c.WebServerInfo.Port = 0; }, true, {},
         {"Web service:"}, nullptr},
        {"client version replaces the lowest accepted one",
         [](vornServer& c) { c.ServerInfo.ClientVersion = "2.0"; }, true,
         {"INFO:\tAccept lowest client version = 2.0"}, {}, [] { EXPECT_EQ(common.clientVersion, "2.0"); }},
        {"report variants",
         [](vornServer& c) {
             // Changes values that pick another wording or drop a line: 0 keep days reads
             // "infinite", all-files indexing replaces the extension list, and collecting switched
             // off leaves out its private folder line.
             c.ServerInfo.RevisionPath = "";
             c.ServerInfo.RevisionLimit = 0;
             c.ServerInfo.RevisionMaxSize = 0;
             c.ServerInfo.EncryptFileImageTransfer = true;
             c.ServerInfo.CompanyName = "ACME";
             c.LogInfo.KeepDays = 0;
             c.IndexingInfo.AllFiles = true;
             c.Collect.Enable = false;
         },
         true,
         {"INFO:\tThe server has no revision path", "INFO:\tFile image transferring as encrypted",
          "INFO:\tCompany name = ACME", "INFO:\tKeep days = infinite", "INFO:\tIndexing for all files"},
         {"Revision limit", "Revision max size", "Extensions for indexing", "Stop when the private folder"},
         nullptr},
        {"indexing off has no lines", [](vornServer& c) { c.IndexingInfo.Enable = false; }, true, {},
         {"Indexing:", "Max search"}, nullptr},
        {"no-entry targets equal in lower case make one entry with the later flag",
         [](vornServer& c) {
             // Replaces the default of 10, so the check below shows that the configured period
             // reaches the no-entry object.
             c.NoEntry.GracePeriod = 30;
             c.NoEntry.Targets.resize(2);
             // Both targets are printed as configured, but the map is keyed in lower case. "EXE"
             // with true and then "exe" with false leave one entry, "exe", with false.
             c.NoEntry.Targets[0].Ext = "EXE";
             c.NoEntry.Targets[0].Notify = true;
             c.NoEntry.Targets[1].Ext = "exe";
             c.NoEntry.Targets[1].Notify = false;
         },
         true,
         {"INFO:No Entry:", "INFO:\tGrace period: 30 sec(s)", "INFO:\t\tTarget extension: EXE , Notify: true",
          "INFO:\t\tTarget extension: exe , Notify: false"},
         {"There is no rule"},
         [] {
             // Inside a lambda a failed ASSERT leaves only the lambda, which is enough to keep the
             // lines below from following a null pointer.
             ASSERT_NE(common.noenrty, nullptr);
             EXPECT_EQ(common.noenrty->gracePeriod, 30);
             ASSERT_EQ(common.noenrty->targets.size(), 1u);
             EXPECT_FALSE(common.noenrty->targets.at("exe"));
         }},
    };
    for (const ModeCase& c : cases) {
        // Adds the case name to each failure message in this pass, as the checks below share the
        // same source lines for all rows.
        SCOPED_TRACE(c.name);
        // Built anew for each row, so changes made by one case are not seen by the next.
        vornServer conf = baseConfig();
        c.set(conf);
        Report r = run(conf);
        EXPECT_EQ(r.ok, c.ok);
        for (const std::string& line : c.present) EXPECT_TRUE(r.has(line)) << line;
        for (const std::string& part : c.absent) EXPECT_FALSE(r.mentions(part)) << part;
        // Rows that pass nullptr hold an empty std::function, and calling one would throw
        // std::bad_function_call.
        if (c.check) c.check();
    }
}

TEST(DisplayConfig, MissingSectionsStillMakeTheNoEntryObject) {
    vornServer c;  // nothing but zero values
    // Needed for the run to succeed: without defaults the batch running time, for one, would be
    // empty, and that stops start-up.
    c.ServerInfo.setDefaults();
    // The headquarters section has no defaults here, so outside the in-process mode its empty
    // address would stop the run.
    c.VornHQInfo.InProc = true;
    Report r = run(c);
    EXPECT_TRUE(r.ok);
    ASSERT_NE(common.noenrty, nullptr);
    // The 10 seen in the default report comes from the section's setDefaults(), which was not
    // called here, so the period stays 0.
    EXPECT_EQ(common.noenrty->gracePeriod, 0);
    EXPECT_TRUE(r.has("INFO:There is no rule for the NO ENTRY"));
}

TEST(DisplayConfig, LockPolicyEntries) {
    lockPolicy p;
    p.DocumentInfos.resize(2);
    p.DocumentInfos[0].Ext = "doc";
    p.DocumentInfos[0].Module = "writer";
    p.DocumentInfos[0].AlwaysWarning = true;
    p.DocumentInfos[1].Ext = "xls";
    p.DocumentInfos[1].Module = "sheet";
    Report r = run(baseConfig(), p);
    ASSERT_TRUE(r.ok);
    // Guards the index arithmetic below: n is unsigned, so n - 3 would wrap round on a shorter
    // report.
    ASSERT_GE(r.lines.size(), 3u);
    const size_t n = r.lines.size();
    // Counted from the end because the policy list closes the report. Each entry shows extension,
    // module and the warning flag, which was left false for "xls".
    EXPECT_EQ(r.lines[n - 3], "INFO:Loaded the lock policies");
    EXPECT_EQ(r.lines[n - 2], "INFO:\tdoc : writer   true");
    EXPECT_EQ(r.lines[n - 1], "INFO:\txls : sheet   false");

    // The same policy is passed again, but the edition mode with native WORM must not report it.
    vornServer edition = baseConfig();
    edition.ServerInfo.KelmWendalMode = true;
    edition.KelmWendal.NativeWORM = true;
    Report quiet = run(edition, p);
    ASSERT_TRUE(quiet.ok);
    EXPECT_FALSE(quiet.mentions("lock policies"));
}

}  // namespace
}  // namespace vorn
