#include "vornserver/startup/startup.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fmt/printf.h>
#include <thread>
#include <vector>

#include "vesk/base/clock.h"
#include "vesk/base/failure.h"
#include "vesk/cmdline/cmdline.h"
#include "vesk/database/pool.h"
#include "vesk/database/xsql.h"
#include "vesk/files/files.h"
#include "vesk/log/log.h"
#include "vesk/process/process.h"
#include "vesk/props/props.h"
#include "vesk/resources/resources.h"
#include "vesk/util/path.h"
#include "vesk/web/web.h"
#include "vesk/xml/xml.h"
#include "vornserver/appliance/kelmApplianceStart.h"
#include "vornserver/appliance/lcdDisplay.h"
#include "vornserver/appliance/updateClient.h"
#include "vornserver/appliance/wardlynApplianceHub.h"
#include "vornserver/appliancebackup/globalFactoryReset.h"
#include "vornserver/aqspace/aqspace.h"
#include "vornserver/background/foldersize.h"
#include "vornserver/codetable/trTable.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/core/loggers.h"
#include "vornserver/crypto/cmdCrypto.h"
#include "vornserver/crypto/fileCipher.h"
#include "vornserver/hq/hqcall.h"
#include "vornserver/imaging/imagingCommon.h"
#include "vornserver/protection/noentry.h"
#include "vornserver/schema/schema.h"
#include "vornserver/search/fileSearchIndex.h"
#include "vornserver/startup/batchJobs.h"
#include "vornserver/startup/displayConfig.h"
#include "vornserver/startup/fileKey.h"
#include "vornserver/startup/listener.h"
#include "vornserver/startup/optionProcess.h"
#include "vornserver/startup/stopSignals.h"
#include "vornserver/startup/webOptions.h"
#include "vornserver/state/globalSync.h"
#include "vornserver/state/loading.h"
#include "vornserver/state/userNames.h"
#include "vornserver/takeout/takeoutRequest.h"
#include "vornserver/takeout/trRegisterRequestTakeoutDocument.h"
#include "vornserver/web/webDocs.h"
#include "vornserver/web/webSession.h"

namespace vorn {

namespace {

// A step's verdict: go on, or end the process with this status.
struct outcome {
    bool goOn = true;
    int status = exitDone;
};
constexpr outcome goOn{};
outcome end(int status) { return {false, status}; }

void print(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// A configured path: as written when it begins with "/", else under the
// configuration folder.
std::string underConfig(const std::string& path) {
    return path.starts_with("/") ? path : vesk::JoinPath(common.configPath, path);
}

// Closes the pool on every way out of start-up once the handle exists.
struct poolCloser {
    ~poolCloser() {
        if (common.db.PoolHandle()) common.db.Close();
    }
};

outcome commandLine(const vesk::CmdLine& cmd, const buildInfo& build) {
    if (cmd.ExistsArg("-config")) {
        common.configPath = cmd.Get("-config");
    } else if (cmd.ExistsArg("-version")) {
        print(fmt::sprintf("Git Commit Hash: %s\nUTC Build Time: %s\n", build.githash, build.buildstamp));
        return end(exitDone);
    }
    if (cmd.ExistsArg("-updatelog")) {
        displayUpdateLog();
        return end(exitDone);
    }
    return goOn;
}

// Returns the configuration file's path, "" when it cannot be read. `named`:
// the command line gave the folder.
std::string loadConfiguration(bool named) {
    // Moved in whole: assigning the literal trips a false overlap warning of GCC 12 at -O2.
    if (common.configPath.empty()) common.configPath = std::string(".");
    std::string file = vesk::JoinPath(common.configPath, "vornserver.conf");
    if (vesk::Error err = vesk::LoadXML(file, "vorn_server", common.VornServerInfo)) {
        print(err.text() + "\n");
        // Every action but -version and -updatelog reads the configuration first, -help included.
        if (!named) {
            print("Name the configuration folder with -config <folder>: without it the working directory is read\n");
        }
        return "";
    }
    return file;
}

void initLog() {
    const auto& info = common.VornServerInfo;
    const auto& server = info.ServerInfo;
    bool noKeepAnyLog = server.WardlynApplianceMode || server.KelmApplianceMode || server.KelmWendalMode;
    vesk::InitLog(underConfig(info.LogInfo.Path), vesk::EnableInfoLog | vesk::EnableWarnLog,
                  static_cast<int>(info.LogInfo.KeepDays), noKeepAnyLog);
}

outcome loadResources() {
    if (vesk::Error err = vesk::resources::Load(vesk::JoinPath(common.configPath, "resource.xml"))) {
        errlog.Printf("Can't load a resource XML. %s", err.text());
        return end(exitStartupFailed);
    }
    infolog.Println("Loaded the resource.xml");
    vesk::resources::SetLanguage(vesk::resources::LangKorean);
    return goOn;
}

outcome loadLockPolicy() {
    const std::string& configured = common.VornServerInfo.ServerInfo.LockPolicy;
    if (configured.empty()) return goOn;
    if (vesk::Error err = vesk::LoadXML(underConfig(configured), "LockPolicy", common.LockPolicyInfo)) {
        errlog.Println(err.text());
        return end(exitStartupFailed);
    }
    return goOn;
}

// A connection string that cannot be opened ends start-up at once: the
// handle would be unusable, and waiting would not mend the string. Neither the
// string nor the parser's text (which may quote a part of it) is shown.
outcome openDatabase() {
    const auto& d = common.VornServerInfo.DatabaseInfo;
    common.dbConnString = fmt::sprintf("%s:%s@%s/%s?parseTime=true&loc=Local&maxOpenConns=%d", d.User, d.Password,
                                       d.Protocol, d.DSN, std::max(d.MaxConnections, 0));
    auto opened = vesk::xsql::Pool::Open(common.dbConnString);
    if (opened.err) {
        infolog.Println("Can't connect with Database, we will wait little time to be connected");
        return end(exitStartupFailed);
    }
    opened.value->SetConnMaxLifetime(std::chrono::hours(4));
    common.db = vesk::xsql::DB(opened.value);
    return goOn;
}

// The pool makes its first connection here rather than deep inside the schema
// check, so that a database that cannot be reached ends start-up with one line
// naming where it was sought and the attributes that say so, not with a stack
// text. The password is never shown.
outcome reachDatabase(const std::string& configFile) {
    auto [rec, err] = common.db.QueryCol("select 1");
    if (!err) return goOn;
    const auto& d = common.VornServerInfo.DatabaseInfo;
    const vesk::xsql::ConnSettings& s = common.db.PoolHandle()->Settings();
    const std::string where =
        s.unixSocket ? "the socket " + s.socket : fmt::sprintf("%s port %d", s.host, static_cast<int>(s.port));
    errlog.Printf("Can't connect with Database on %s as the user '%s' to the database '%s' (database protocol=\"%s\", "
                  "user and dsn in %s). %s",
                  where, d.User, d.DSN, d.Protocol, configFile, err.text());
    return end(exitStartupFailed);
}

outcome sharedState() {
    if (common.VornServerInfo.VornHQInfo.InProc) {
        initHqGlobal();
        hqLoadingLockFiles();
        hqLoadingCoauthorFiles();
        hqLoadingHoldFiles();
        hqLoadingFileHandleSeed();
    } else {
        // A pool that cannot be made is raised and ends start-up.
        initVornHQConnectionPool();
    }
    return goOn;
}

void settingsStore(const std::string& configFile) {
    common.props = vesk::props::New(common.db);
    common.props->SetString("configuration_file", configFile).Flush();
}

// One of the two one-shot conversions: refused in kelm_appliance_mode and
// without server-side encryption; either way start-up then ends, with
// success only when the tool converted all it was asked to.
outcome offlineAction(const vesk::CmdLine& cmd, bool decrypting, const char* applianceRefusal,
                      const char* noEncryptionRefusal) {
    if (common.VornServerInfo.ServerInfo.KelmApplianceMode) {
        errlog.Println(applianceRefusal);
    } else if (!common.VornServerInfo.ServersideEncryption.UseServersideEncryption) {
        errlog.Println(noEncryptionRefusal);
    } else {
        cmdCrypto tool = newCmdCrypto();
        const vesk::Error err = decrypting ? tool.decryptFiles(cmd) : tool.encryptFiles(cmd);
        if (!err) return end(exitDone);
        errlog.Println(err.text());
    }
    return end(exitStartupFailed);
}

outcome offlineActions(const vesk::CmdLine& cmd) {
    if (cmd.ExistsArg("-decrypt")) {
        return offlineAction(cmd, true,
                             "The -decrypt parameter can be used only when the server running not a KelmAppliance mode",
                             "The -decrypt parameter can be used only the server supports the server-side encryption");
    }
    if (cmd.ExistsArg("-encrypt")) {
        return offlineAction(cmd, false,
                             "The -encrypt parameter can be used only when the server running not a KelmAppliance mode",
                             "The -encrypt parameter can be used only when the server supports the server-side "
                             "encryption");
    }
    return goOn;
}

void makeFolders() {
    const auto& server = common.VornServerInfo.ServerInfo;
    if (server.KelmApplianceMode || server.KelmWendalMode) return;
    // Failures are left to show where the folders are used.
    for (const std::string& dir : {server.RevisionPath, common.VornServerInfo.KelmSInfo.TakeoutArchivePath}) {
        if (!dir.empty()) (void)vesk::files::MkdirAll(dir, 0766);
    }
    // Client-local takeout documents wait here for their request; without it every upload fails.
    const std::string& archive = common.VornServerInfo.KelmSInfo.TakeoutArchivePath;
    if (!archive.empty()) (void)vesk::files::MkdirAll(vesk::JoinPath(archive, takeoutDomesticTempFolder), 0766);
}

// Temporary siblings (of uploads, conversions and copies) that a crash left
// beside their targets are removed off the start-up's path. Servers sharing the storage through
// headquarters may be writing theirs right now: there only a day-old one is
// surely left over.
void removeStaleTemporaries() {
    const std::string root = common.VornServerInfo.ServerInfo.ServicePath;
    if (root.empty()) return;
    auto before = vesk::Clock::current().now();
    if (!common.VornServerInfo.VornHQInfo.InProc) before -= std::chrono::hours(24);
    std::thread([root, before] {
        const size_t removed = vesk::files::RemoveTemporarySiblings(root, before);
        if (removed > 0) infolog.Printf("Removed %d unfinished temporary files left by an earlier run", removed);
    }).detach();
}

// Archive copies that a request killed with its process made, and no request
// row names, are removed off the start-up's path. A request of this or of
// another server may be copying right now: only a day-old copy is surely left
// over. The sweep reads the database, so it is one of the tasks stopped before
// the pool closes.
void removeStaleTakeoutCopies(std::vector<std::jthread>& tasks) {
    const auto& server = common.VornServerInfo.ServerInfo;
    if (server.KelmApplianceMode || server.KelmWendalMode) return;
    const auto before = vesk::Clock::current().now() - std::chrono::hours(24);
    tasks.emplace_back([before](std::stop_token stop) {
        const size_t removed = removeStaleArchiveCopies(before, stop);
        if (removed > 0) infolog.Printf("Removed %d takeout archive copies that no request names", removed);
    });
}

// Starts the background services. The tasks that can stop are handed to
// `tasks`: when start-up ends (the listener gives up), they are stopped and
// joined there before the database pool closes under them.
void startServices(std::vector<std::jthread>& tasks, const buildInfo& build) {
    const auto& info = common.VornServerInfo;
    const auto& server = info.ServerInfo;
    if (server.WardlynApplianceMode) {
        common.applianceHub = createWardlynApplianceHub();
    }
    if (server.KelmApplianceMode) {
        common.ldisp = newLcdDisp(build.buildstamp);
        common.ldisp->backlight(info.LCD.Backlight);
        common.ldisp->showMain();
        // The device watcher polls on a start-up task, so it stops before the
        // database pool and the settings store close under it.
        auto usb = initKelmAppliance(tasks, {.factoryReset = [] { (void)globalFactoryReset(); }});
        if (usb) tasks.emplace_back([usb](std::stop_token stop) { usb->detectDevicePlugs(stop); });
        // Last of the appliance's start: the monitors need the storage it prepares.
        if (info.Imaging.Enable) tasks.emplace_back(imagingService);
    }
    // The no-entry remover runs in every mode, for rows left from earlier runs too.
    if (common.noenrty) {
        tasks.emplace_back([rules = common.noenrty](std::stop_token stop) { rules->doExecute(stop); });
    }
    common.aqspace = aqspace::New(common.db, server.EffectSecondsWhenReduceTrash);
    if (!server.KelmWendalMode) {
        int port = static_cast<int>(info.WebServerInfo.Port);
        vesk::web::ServiceOptions options = webServiceOptions(info.WebServerInfo);
        options.uploads = webUploadRule;
        std::thread([port, options] { vesk::web::NewWeb(port, docHandler, newWebSession, options); }).detach();
    }
    // The daily batch runs for the life of the process: the server never stops it.
    std::thread([] { dailyBatch(serverBatchJobs()); }).detach();
}

// The appliance's update check: its failure is logged and start-up goes on.
void validateUpdateClient() {
    if (vesk::Error err = runUpdateClient({"-validate"})) errlog.Printf("Can't validate for updateclient. %s", err.text());
}

int run(int argc, const char* const* argv, const buildInfo& build) {
    initCommon();
    common.buildstamp = build.buildstamp;
    common.githash = build.githash;
    print("VornServer. Teskora Server Core Engine.\n\n");
    vesk::CmdLine cmd = vesk::NewCmdLine(argc, argv, "-");
    if (outcome o = commandLine(cmd, build); !o.goOn) return o.status;

    std::string configFile = loadConfiguration(cmd.ExistsArg("-config"));
    if (configFile.empty()) return exitStartupFailed;
    initLog();
    logStopSignals();
    ignoreFileSizeSignal();
    if (outcome o = loadResources(); !o.goOn) return o.status;
    if (outcome o = loadLockPolicy(); !o.goOn) return o.status;

    poolCloser closePool;
    if (outcome o = openDatabase(); !o.goOn) return o.status;
    if (outcome o = reachDatabase(configFile); !o.goOn) return o.status;
    // Without its tables the server runs without a search index.
    common.search = createNewFileSearch(common.db);
    if (!checkMissingTables()) return exitStartupFailed;
    loadUserNames();
    if (std::optional<int> status = optionProcess(cmd)) return *status;
    if (!displayConfig()) return exitStartupFailed;
    if (outcome o = sharedState(); !o.goOn) return o.status;
    settingsStore(configFile);
    const auto& server = common.VornServerInfo.ServerInfo;
    if (server.SecureMode) loadSurveillancePrograms();
    if (!setupFileEncryptionKey()) return exitStartupFailed;
    // With the key known the container exists before any file is touched; in
    // kelm_appliance_mode the administrator's login builds it.
    if (common.VornServerInfo.ServersideEncryption.UseServersideEncryption && !server.KelmApplianceMode) {
        buildEncryptFile();
    }
    if (outcome o = offlineActions(cmd); !o.goOn) return o.status;

    fsMaxChannels.store(server.UpdateFolderSizePoolSize);
    makeFolders();
    removeStaleTemporaries();
    // Declared after the pool's closer: stopped and joined before it closes.
    std::vector<std::jthread> services;
    removeStaleTakeoutCopies(services);
    startServices(services, build);
    if (server.KelmApplianceMode) validateUpdateClient();

    const int status = listener(server.Port, serverCodeTable());
    if (common.applianceHub) common.applianceHub->release();
    return status;
}

}  // namespace

int startServer(int argc, const char* const* argv, const buildInfo& build) {
    try {
        return run(argc, argv, build);
    } catch (const vesk::Failure&) {
        // checkErr and the database layer have reported it already.
        return exitStartupFailed;
    } catch (const std::exception& e) {
        criticallog.Println(e.what());
        return exitStartupFailed;
    }
}

}  // namespace vorn
