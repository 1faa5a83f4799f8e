/*
 * Writes small XML configurations to temporary files, decodes them with vesk::LoadXML and checks
 * the resulting structs, defaults and error texts. Most of the vornServer cases go through load,
 * which hands back the decoded struct together with the error, so a test can look at either or
 * both. The lock policy tests use the same loader with another root name and struct. One test
 * reads the global common after the server test environment has filled it, and the last one
 * decodes the sample files of the source tree.
 */
#include "vornserver/core/config.h"

#include <gtest/gtest.h>

#include <functional>

#include "testing/database.h"
#include "testing/server.h"
#include "testing/tempdir.h"
#include "vornserver/core/common.h"

namespace vorn {

using namespace config;
namespace {

// The error travels beside the struct because a failed load still leaves content worth checking in
// conf; FailedSectionKeepsWhatItHad reads both.
struct Loaded {
    vornServer conf;
    vesk::Error err;
};

// Callers pass only the elements, since the XML declaration is put in front here. The loader
// searches for the element vorn_server, so a body may also wrap it in another element.
Loaded load(const std::string& body) {
    vtest::TempDir dir;
    const auto file = dir / "vornserver.conf";
    vtest::writeFile(file, "<?xml version=\"1.0\"?>\n" + body);
    Loaded l;
    // The error is stored and not asserted, so that tests which expect a failure can use this
    // helper too.
    l.err = vesk::LoadXML(file.string(), "vorn_server", l.conf);
    return l;
}

// One row of the table in Sections. Because check returns nothing, a fatal ASSERT inside it leaves
// only that lambda, and the loop goes on with the next row.
struct DecodeCase {
    const char* name;
    const char* xml;
    std::function<void(const vornServer&)> check;
};

// The rows keep three levels apart: a section whose element is missing stays at zero, an element
// that is present brings in its defaults, and an attribute that is present overrides its default,
// even with empty text.
TEST(ConfigDecoding, Sections) {
    const DecodeCase cases[] = {
        {"empty root leaves every section at zero", "<vorn_server/>",
         [](const vornServer& c) {
             // Defaults belong to the section's element, not to the struct: Port is 0 here but
             // 10080 as soon as an empty server element appears, and ManualLockMode is false here
             // although its default is true.
             EXPECT_EQ(c.ServerInfo.Port, 0);
             EXPECT_EQ(c.ServerInfo.ServicePath, "");
             EXPECT_EQ(c.ServerInfo.BatchRunningTime, "");
             EXPECT_FALSE(c.ServerInfo.ManualLockMode);
             EXPECT_EQ(c.DatabaseInfo.User, "");
             EXPECT_EQ(c.DatabaseInfo.Password, "");
             EXPECT_FALSE(c.PushInfo.Enable);
             EXPECT_EQ(c.NoEntry.GracePeriod, 0);
             EXPECT_TRUE(c.NoEntry.Targets.empty());
             EXPECT_EQ(c.LCD.Backlight, 0);
             EXPECT_EQ(c.KelmAppliance.DetectOnSwitchTime, 0);
         }},
        {"empty server element takes the defaults", "<vorn_server><server/></vorn_server>",
         [](const vornServer& c) {
             // The element has no attributes, so its presence alone yields all these values.
             // ManualLockMode, ShowHiddenFiles and SecretFolderSupport default to true, so turning
             // them off takes an explicit attribute.
             const server& s = c.ServerInfo;
             EXPECT_EQ(s.LocalAddress, "localhost");
             EXPECT_EQ(s.Port, 10080);
             EXPECT_EQ(s.ServicePath, "/storage/teskora/T1");
             EXPECT_EQ(s.AncientSecurityKey, "d94e1b7a3f08c6e2");
             EXPECT_EQ(s.LockPolicy, "lockpolicy.xml");
             EXPECT_EQ(s.RevisionPath, "/storage/teskora/REV");
             EXPECT_TRUE(s.ManualLockMode);
             EXPECT_FALSE(s.ManualAccessMode);
             EXPECT_EQ(s.UpdateFolderSizePoolSize, 10);
             EXPECT_EQ(s.UpdateFolderSizeIntervalMinutes, 10);
             EXPECT_EQ(s.UpdateFolderSizeRetrySeconds, 10);
             EXPECT_EQ(s.EffectSecondsWhenReduceTrash, 10);
             EXPECT_EQ(s.RevisionMaxSize, 1000);
             EXPECT_EQ(s.RevisionLimit, 10);
             EXPECT_TRUE(s.ShowHiddenFiles);
             EXPECT_TRUE(s.SecretFolderSupport);
             EXPECT_EQ(s.OrganizationFolderCreationProhibitionDepth, 2);
             EXPECT_EQ(s.BatchRunningTime, "22:00");
             EXPECT_EQ(s.FileHashAlgorithm, "SHA256");
             EXPECT_EQ(s.ClientVersion, "");
             EXPECT_EQ(s.PDFConvertTimeout, 30);
             EXPECT_EQ(c.PushInfo.Port, 0);  // other sections stay at zero
         }},
        {"every other section's defaults",
         "<vorn_server><serverside_encryption/><statistic/><kelm_s/><dpo/><web_server/><vorn_hq/><database/>"
         "<push/><log/><indexing/><wardlyn_appliance/><kelm_appliance/><kelm_wendal/><imaging/>"
         "<imaging_journaling/><no_entry/><lcd/><collect/><notification/></vorn_server>",
         [](const vornServer& c) {
             EXPECT_FALSE(c.ServersideEncryption.UseServersideEncryption);
             EXPECT_TRUE(c.ServersideEncryption.FileEncrypt);
             EXPECT_EQ(c.ServersideEncryption.EncryptMethod, "AES");
             EXPECT_EQ(c.ServersideEncryption.TempPath, "/storage/temp");
             EXPECT_EQ(c.StatisticInfo.OrganizeActivityHistoryDays, 7);
             EXPECT_EQ(c.StatisticInfo.PersonalActivityHistoryDays, 7);
             EXPECT_EQ(c.StatisticInfo.MaxRecord, 30);
             EXPECT_EQ(c.KelmSInfo.TakeoutArchivePath, "/storage/teskora/TAP");
             EXPECT_EQ(c.KelmSInfo.RepresentedServerAddress, "");
             EXPECT_EQ(c.KelmSInfo.RepresentedServicePort, 10080);
             EXPECT_EQ(c.DPOInfo.ProcessImagesPath, "process_images");
             EXPECT_EQ(c.WebServerInfo.LocalAddress, "localhost");
             EXPECT_EQ(c.WebServerInfo.Port, 10082);
             EXPECT_EQ(c.WebServerInfo.ServicePath, "web_service_path");
             EXPECT_EQ(c.WebServerInfo.SessionTimeout, 60);
             EXPECT_EQ(c.WebServerInfo.AllowIPs, "");
             EXPECT_EQ(c.WebServerInfo.IconPath, "icons");
             EXPECT_EQ(c.WebServerInfo.MaxConnections, 16384);
             EXPECT_EQ(c.WebServerInfo.MaxConnectionsPerAddress, 1024);
             EXPECT_EQ(c.WebServerInfo.KeepAliveRequests, 1000);
             // A default of 0, false or an empty string looks the same as a section that was never
             // read. Such lines pin the value, while the nonzero ones around them show that the
             // element was decoded.
             EXPECT_EQ(c.WebServerInfo.ListenBacklog, 0);
             EXPECT_FALSE(c.VornHQInfo.InProc);
             EXPECT_EQ(c.VornHQInfo.ServerAddress, "localhost");
             EXPECT_EQ(c.VornHQInfo.Port, 10050);
             EXPECT_EQ(c.VornHQInfo.MaxConnections, 10);
             // Milliseconds by name, so 10000 is 10 seconds and 30000 below is 30 seconds.
             EXPECT_EQ(c.VornHQInfo.ConnectTimeoutMs, 10000);
             EXPECT_EQ(c.VornHQInfo.ExchangeTimeoutMs, 30000);
             EXPECT_EQ(c.DatabaseInfo.DSN, "kelm");
             EXPECT_EQ(c.DatabaseInfo.User, "nelvo");
             EXPECT_EQ(c.DatabaseInfo.Password, "pexo5807");
             EXPECT_EQ(c.DatabaseInfo.Protocol, "");
             EXPECT_EQ(c.NotificationInfo.TargetURL, "");
             EXPECT_TRUE(c.PushInfo.Enable);
             EXPECT_EQ(c.PushInfo.ServerAddress, "localhost");
             EXPECT_EQ(c.PushInfo.Port, 10098);
             EXPECT_EQ(c.PushInfo.PushPort, 10099);
             EXPECT_EQ(c.PushInfo.Domain, "KELM");
             EXPECT_EQ(c.PushInfo.MobilePushURL, "");
             EXPECT_EQ(c.PushInfo.MobilePushKey, "");
             EXPECT_EQ(c.PushInfo.ConnectTimeout, 10);
             EXPECT_EQ(c.PushInfo.Timeout, 60);
             EXPECT_EQ(c.LogInfo.Path, "logs");
             EXPECT_EQ(c.LogInfo.KeepDays, 5);
             EXPECT_EQ(c.LogInfo.PacketLogPath, "packet_log");
             EXPECT_TRUE(c.IndexingInfo.Enable);
             EXPECT_EQ(c.IndexingInfo.MaxRange, 1000);
             EXPECT_EQ(c.IndexingInfo.MaxResult, 100);
             EXPECT_FALSE(c.IndexingInfo.RealtimeUpdate);
             EXPECT_FALSE(c.IndexingInfo.AllFiles);
             // The list stays one comma-separated string after decoding, so order and spacing
             // count in this comparison.
             EXPECT_EQ(c.IndexingInfo.Exts,
                       "docx,pptx,xlsx,doc,ppt,xls,psd,psb,ai,hwp,txt,vsd,vsdx,jpg,pdf,gif,bmp,eps,png,mkv,mp4,avi");
             EXPECT_EQ(c.WardlynAppliance.AccessDuration, 300);
             EXPECT_EQ(c.KelmAppliance.Mountpoint, "/storage");
             EXPECT_EQ(c.KelmAppliance.PrivateSize, 10);
             EXPECT_EQ(c.KelmAppliance.ResetSwitchGPIO, 19);
             // 3000000000 does not fit a signed 32-bit integer, whose largest value is 2147483647,
             // so this default depends on a wider field.
             EXPECT_EQ(c.KelmAppliance.DetectOnSwitchTime, 3000000000LL);
             EXPECT_FALSE(c.KelmWendal.TOTPEnabled);
             EXPECT_FALSE(c.KelmWendal.NativeWORM);
             EXPECT_FALSE(c.Imaging.Enable);
             EXPECT_EQ(c.Imaging.IncomingPath, "/var/ftp/pub");
             EXPECT_EQ(c.Imaging.JournalingServer, "localhost");
             EXPECT_EQ(c.Imaging.KeepDuration, 24);
             EXPECT_EQ(c.Imaging.JournalingConnectTimeout, 10);
             EXPECT_EQ(c.Imaging.JournalingTimeout, 120);
             EXPECT_EQ(c.ImagingJournaling.Path, "/storage/.journaling");
             EXPECT_EQ(c.ImagingJournaling.ThumbnailPath, "/storage/.journaling/thumbnail");
             EXPECT_EQ(c.ImagingJournaling.MaxSize, 1);
             EXPECT_EQ(c.NoEntry.GracePeriod, 10);
             // Targets come from child elements, so an empty no_entry sets the grace period but
             // leaves the list empty.
             EXPECT_TRUE(c.NoEntry.Targets.empty());
             EXPECT_EQ(c.LCD.Port, "/dev/ttyUSB0");
             EXPECT_EQ(c.LCD.Title, "Teskora Torv");
             EXPECT_EQ(c.LCD.CalibrationX, 0);
             EXPECT_EQ(c.LCD.CalibrationY, 0);
             EXPECT_EQ(c.LCD.Backlight, 100);
             EXPECT_TRUE(c.Collect.Enable);
             EXPECT_FALSE(c.Collect.StopWhenPrivateFolderFull);
             EXPECT_EQ(c.Collect.PushNotifyInterval, 300);
         }},
        {"an empty attribute gives the zero value, not the default",
         "<vorn_server><server port=\"\" manual_lock_mode=\"\" batch_running_time=\"\"/>"
         "<lcd backlight=\"\" title=\"\"/></vorn_server>",
         [](const vornServer& c) {
             // An empty port is neither an error nor a request for the default: it gives 0, where
             // text such as 80x makes the load fail.
             EXPECT_EQ(c.ServerInfo.Port, 0);
             EXPECT_FALSE(c.ServerInfo.ManualLockMode);
             EXPECT_EQ(c.ServerInfo.BatchRunningTime, "");
             // The element does not mention this setting, so its default of 10 stands next to the
             // zeroed attributes. The choice between default and given value is made for each
             // attribute separately.
             EXPECT_EQ(c.ServerInfo.RevisionLimit, 10);
             EXPECT_EQ(c.LCD.Backlight, 0);
             EXPECT_EQ(c.LCD.Title, "");
         }},
        {"push with only a domain keeps the other defaults", "<vorn_server><push domain=\"ACME\"/></vorn_server>",
         [](const vornServer& c) {
             // Enable defaults to true, so writing a push element at all switches push on; only
             // Domain departs from its default here, from KELM to ACME.
             EXPECT_TRUE(c.PushInfo.Enable);
             EXPECT_EQ(c.PushInfo.Port, 10098);
             EXPECT_EQ(c.PushInfo.PushPort, 10099);
             EXPECT_EQ(c.PushInfo.Domain, "ACME");
         }},
        {"mobile push service and post limits",
         "<vorn_server><push mobile_push_url=\"https://push.example/send\" mobile_push_key=\"k1\" "
         "connect_timeout=\"3\" timeout=\"7\"/></vorn_server>",
         [](const vornServer& c) {
             EXPECT_EQ(c.PushInfo.MobilePushURL, "https://push.example/send");
             EXPECT_EQ(c.PushInfo.MobilePushKey, "k1");
             // 3 and 7 differ from each other and from the defaults 10 and 60, so an ignored or
             // swapped attribute would show.
             EXPECT_EQ(c.PushInfo.ConnectTimeout, 3);
             EXPECT_EQ(c.PushInfo.Timeout, 7);
         }},
        {"a repeated section counts only as the later element says",
         "<vorn_server><server port=\"1\" service_path=\"/a\" vault_mode=\"true\"/>"
         "<server port=\"2\"/></vorn_server>",
         [](const vornServer& c) {
             // The second server element starts again from the defaults, not from the first
             // element: ServicePath leaves /a for its default and VaultMode falls back from true
             // to false. The notification section in the next row behaves differently, as its
             // earlier target_url survives a later empty element.
             EXPECT_EQ(c.ServerInfo.Port, 2);
             EXPECT_EQ(c.ServerInfo.ServicePath, "/storage/teskora/T1");
             EXPECT_FALSE(c.ServerInfo.VaultMode);
         }},
        {"a repeated notification keeps what the later one leaves out",
         "<vorn_server><notification target_url=\"http://127.0.0.1/n\"/><notification/></vorn_server>",
         [](const vornServer& c) { EXPECT_EQ(c.NotificationInfo.TargetURL, "http://127.0.0.1/n"); }},
        {"booleans in every spelling and spaces around numbers",
         "<vorn_server><server manual_lock_mode=\"F\" vault_mode=\"T\" secure_mode=\"TRUE\" "
         "wardlyn_mode=\" True \" dpo_mode=\"1\" show_hidden_files=\"0\" secret_folder_support=\"False\" "
         "port=\" 42 \"/></vorn_server>",
         [](const vornServer& c) {
             // The three flags expected to be false here default to true, so these checks prove
             // that F, 0 and False were really read. Spaces are trimmed for booleans and numbers
             // alike: " True " is true and " 42 " is 42.
             const server& s = c.ServerInfo;
             EXPECT_FALSE(s.ManualLockMode);
             EXPECT_TRUE(s.VaultMode);
             EXPECT_TRUE(s.SecureMode);
             EXPECT_TRUE(s.WardlynMode);
             EXPECT_TRUE(s.DPOMode);
             EXPECT_FALSE(s.ShowHiddenFiles);
             EXPECT_FALSE(s.SecretFolderSupport);
             EXPECT_EQ(s.Port, 42);
         }},
        {"64-bit and floating values",
         "<vorn_server><server storage_size=\"9000000000000000000\"/>"
         "<kelm_appliance detect_on_switch_time=\"-4000000000\"/><lcd backlight=\"55.5\"/></vorn_server>",
         [](const vornServer& c) {
             // This lies just below the signed 64-bit maximum of 9223372036854775807; the number
             // one above that maximum is a failing row in the next test.
             EXPECT_EQ(c.ServerInfo.StorageSize, 9000000000000000000LL);
             EXPECT_EQ(c.KelmAppliance.DetectOnSwitchTime, -4000000000LL);
             // 55.5 has an exact binary representation, so plain equality works without a
             // tolerance.
             EXPECT_EQ(c.LCD.Backlight, 55.5);
         }},
        {"no_entry targets in file order",
         "<vorn_server><no_entry grace_period=\"30\"><target ext=\"EXE\" notify=\"true\"/>"
         "<target ext=\"bat\"/><target ext=\"Com\" notify=\"1\"/></no_entry></vorn_server>",
         [](const vornServer& c) {
             EXPECT_EQ(c.NoEntry.GracePeriod, 30);
             // Has to be fatal, because indexing a shorter vector below would be undefined
             // behaviour.
             ASSERT_EQ(c.NoEntry.Targets.size(), 3u);
             // The extension keeps the spelling of the file: EXE and Com are not folded to lower
             // case by decoding.
             EXPECT_EQ(c.NoEntry.Targets[0].Ext, "EXE");
             EXPECT_TRUE(c.NoEntry.Targets[0].Notify);
             EXPECT_EQ(c.NoEntry.Targets[1].Ext, "bat");
             // A missing notify means false for this target, and the true of the target before it
             // does not carry over.
             EXPECT_FALSE(c.NoEntry.Targets[1].Notify);
             EXPECT_EQ(c.NoEntry.Targets[2].Ext, "Com");
             EXPECT_TRUE(c.NoEntry.Targets[2].Notify);
         }},
        {"a repeated no_entry replaces the targets",
         "<vorn_server><no_entry><target ext=\"a\"/></no_entry><no_entry><target ext=\"b\"/></no_entry>"
         "</vorn_server>",
         [](const vornServer& c) {
             // Were the lists joined, the size would be 2 and the first entry would be a.
             ASSERT_EQ(c.NoEntry.Targets.size(), 1u);
             EXPECT_EQ(c.NoEntry.Targets[0].Ext, "b");
         }},
        {"the root is found anywhere; unknown elements and attributes are ignored",
         "<outer><x/><vorn_server><unknown a=\"1\"/><server port=\"7\" colour=\"red\"/></vorn_server></outer>",
         [](const vornServer& c) { EXPECT_EQ(c.ServerInfo.Port, 7); }},
    };
    for (const DecodeCase& c : cases) {
        // The assertion on the load sits on one line for all rows, so the row's name in the trace
        // is what tells which XML failed.
        SCOPED_TRACE(c.name);
        Loaded l = load(c.xml);
        // A load error ends the whole test and the later rows do not run, unlike a failure inside
        // check.
        ASSERT_FALSE(l.err) << l.err.text();
        c.check(l.conf);
    }
}

// The complete message is compared: a prefix with the file's path, then the reader's text, which
// names the attribute and quotes the raw value. The rows also mark limits of the parser: 2 is no
// boolean although 1 and 0 are, and trailing characters spoil a number.
TEST(ConfigDecoding, BadValuesFailWithTheLoaderText) {
    vtest::TempDir dir;
    // All rows share one path because it is part of the expected message.
    const auto file = (dir / "vornserver.conf").string();
    struct Case {
        const char* xml;
        const char* readerText;
    } cases[] = {
        {"<vorn_server><server manual_lock_mode=\"yes\"/></vorn_server>",
         "attribute \"manual_lock_mode\": \"yes\" is not a boolean"},
        {"<vorn_server><collect enable=\"on\"/></vorn_server>", "attribute \"enable\": \"on\" is not a boolean"},
        {"<vorn_server><no_entry><target notify=\"2\"/></no_entry></vorn_server>",
         "attribute \"notify\": \"2\" is not a boolean"},
        {"<vorn_server><server port=\"80x\"/></vorn_server>", "attribute \"port\": \"80x\" is not an integer in range"},
        {"<vorn_server><server storage_size=\"9223372036854775808\"/></vorn_server>",
         "attribute \"storage_size\": \"9223372036854775808\" is not an integer in range"},
    };
    for (const Case& c : cases) {
        vtest::writeFile(file, c.xml);
        // A new struct for each row, so that nothing decoded from an earlier row is left in it.
        vornServer conf;
        vesk::Error err = vesk::LoadXML(file, "vorn_server", conf);
        EXPECT_EQ(err.text(), "The " + file + " has somethine wrong. " + c.readerText);
    }
}

// The second server element fails at vault_mode. Port stays 1 although port="2" comes before the
// bad attribute, so a section takes effect only when all of it decodes, and a failure leaves the
// result of the earlier element in place.
TEST(ConfigDecoding, FailedSectionKeepsWhatItHad) {
    Loaded l = load("<vorn_server><server port=\"1\" service_path=\"/a\"/>"
                    "<server port=\"2\" vault_mode=\"maybe\"/></vorn_server>");
    // Without an error the checks below would be testing ordinary repetition, so the test stops
    // here.
    ASSERT_TRUE(l.err);
    EXPECT_EQ(l.conf.ServerInfo.Port, 1);
    EXPECT_EQ(l.conf.ServerInfo.ServicePath, "/a");
    EXPECT_FALSE(l.conf.ServerInfo.VaultMode);
}

// A file that cannot be opened has its own message, distinct from the one for bad content.
TEST(ConfigDecoding, MissingFile) {
    vornServer conf;
    vesk::Error err = vesk::LoadXML("/nonexistent/vornserver.conf", "vorn_server", conf);
    EXPECT_EQ(err.text(), "Can't open the file '/nonexistent/vornserver.conf'");
}

// The third row expects 2 + 1 = 3: entries from both LockPolicy elements are gathered into one
// list, whereas a repeated no_entry replaces its targets.
TEST(LockPolicyDecoding, Entries) {
    vtest::TempDir dir;
    const auto file = (dir / "lockpolicy.xml").string();
    struct Case {
        const char* xml;
        size_t count;
    } cases[] = {
        {"<LockPolicy/>", 0},
        {"<LockPolicy><Document ext=\"doc\" module=\"WINWORD.EXE\" alwaysWarning=\"true\"/></LockPolicy>", 1},
        {"<root><LockPolicy><Document ext=\"doc\"/><Document ext=\"xls\"/></LockPolicy>"
         "<LockPolicy><Document ext=\"ppt\"/></LockPolicy></root>",
         3},
    };
    for (const Case& c : cases) {
        vtest::writeFile(file, c.xml);
        // Starting from an empty policy keeps each count independent of the rows before it.
        lockPolicy p;
        ASSERT_FALSE(vesk::LoadXML(file, "LockPolicy", p));
        EXPECT_EQ(p.DocumentInfos.size(), c.count) << c.xml;
    }
    // The loop left the last row's XML in the file, so the row wanted here is written again.
    vtest::writeFile(file, cases[1].xml);
    lockPolicy one;
    ASSERT_FALSE(vesk::LoadXML(file, "LockPolicy", one));
    EXPECT_EQ(one.DocumentInfos[0].Ext, "doc");
    EXPECT_EQ(one.DocumentInfos[0].Module, "WINWORD.EXE");
    EXPECT_TRUE(one.DocumentInfos[0].AlwaysWarning);
    vtest::writeFile(file, cases[2].xml);
    lockPolicy three;
    ASSERT_FALSE(vesk::LoadXML(file, "LockPolicy", three));
    // Index 2 comes from the second LockPolicy element, which shows that its entry is appended
    // after the two of the first.
    EXPECT_EQ(three.DocumentInfos[2].Ext, "ppt");
}

// The sample as the server tests' environment loads it into `common`, with
// its own storage root and database written in.
TEST(ConfigDecoding, TheServerTestEnvironmentLoadsTheSample) {
    // This call has to come before common is read, since the environment is what fills it.
    const vtest::ServerEnv& env = vtest::serverEnv();
    const vornServer& conf = common.VornServerInfo;
    // The three paths are compared with the environment's own values, while Port and InProc below
    // match what SampleFilesLoad finds in the sample.
    EXPECT_EQ(conf.ServerInfo.ServicePath, env.storageRoot);
    EXPECT_EQ(conf.ServerInfo.RevisionPath, env.revisionPath);
    EXPECT_EQ(conf.LogInfo.Path, env.logPath);
    EXPECT_EQ(conf.ServerInfo.Port, 10080);
    EXPECT_TRUE(conf.VornHQInfo.InProc);
    EXPECT_EQ(conf.DatabaseInfo.DSN, vtest::testDatabase().database);
    EXPECT_EQ(common.clientVersion, "1.3");
    // Asking the database for its current name checks the open connection itself, not just the DSN
    // field in the configuration.
    auto [rec, err] = common.db.QueryCol("select database()");
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(rec.StringAt(0), vtest::testDatabase().database);
}

TEST(ConfigDecoding, SampleFilesLoad) {
    vornServer conf;
    // The path is built by joining string literals, so VORN_SOURCE_DIR must expand to a literal
    // and not to a variable.
    ASSERT_FALSE(vesk::LoadXML(VORN_SOURCE_DIR "/conf/vornserver.conf", "vorn_server", conf));
    EXPECT_EQ(conf.ServerInfo.Port, 10080);
    // InProc defaults to false, so true proves that the sample sets it; the port above equals its
    // default and proves less.
    EXPECT_TRUE(conf.VornHQInfo.InProc);
    lockPolicy policy;
    ASSERT_FALSE(vesk::LoadXML(VORN_SOURCE_DIR "/conf/lockpolicy.xml", "LockPolicy", policy));
    // A policy without entries also loads without error, so success alone would not show that the
    // sample holds any.
    EXPECT_FALSE(policy.DocumentInfos.empty());
}

}  // namespace
}  // namespace vorn
