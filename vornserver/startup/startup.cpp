#include "vornserver/startup/startup.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fmt/printf.h>
#include <memory>
#include <mutex>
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
#include "vornserver/core/instanceProof.h"
#include "vornserver/core/loggers.h"
#include "vornserver/core/util.h"
#include "vornserver/crypto/cmdCrypto.h"
#include "vornserver/crypto/fileCipher.h"
#include "vornserver/hq/hqcall.h"
#include "vornserver/imaging/imagingCommon.h"
#include "vornserver/protection/noentry.h"
#include "vornserver/protocol/logOnDB.h"
#include "vornserver/schema/schema.h"
#include "vornserver/search/fileSearchIndex.h"
#include "vornserver/storage/freeze.h"
#include "vornserver/startup/batchJobs.h"
#include "vornserver/startup/displayConfig.h"
#include "vornserver/startup/fileKey.h"
#include "vornserver/startup/instanceLock.h"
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

// -version prints the version only, also beside -config: asking a program
// its version must never start it, least of all as a second server of a
// configuration that runs already.
outcome commandLine(const vesk::CmdLine& cmd, const buildInfo& build) {
    if (cmd.ExistsArg("-version")) {
        print(fmt::sprintf("Git Commit Hash: %s\nUTC Build Time: %s\n", build.githash, build.buildstamp));
        return end(exitDone);
    }
    if (cmd.ExistsArg("-config")) common.configPath = cmd.Get("-config");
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

// Temporary siblings (of conversions, and of uploads and copies where the
// file system has no unnamed files) that a crash left beside their targets
// are removed: only those a record of an ended run of this server or of its
// offline tool names, whatever their age, never a file merely named like one,
// and none in a frozen folder or the WORM store. A running server's records
// are locked, so what it writes now is never taken.
void removeStaleTemporaries() {
    const auto& conf = common.VornServerInfo;
    auto records = temporaryRecordsFolder();
    if (records.err) {
        errlog.Printf("Can't record the temporary files of this run. %s", records.err.text());
        return;
    }
    if (vesk::Error err = vesk::files::RecordTemporariesUnder(records.value)) {
        errlog.Printf("Can't record the temporary files of this run. %s", err.text());
        return;
    }
    const std::string root = vesk::CleanPath(conf.ServerInfo.ServicePath);
    const auto mayRemove = [&](const std::string& path) {
        if (!conf.ServerInfo.KelmWendalMode || !vesk::PathWithin(root, vesk::CleanPath(path))) return true;
        if (conf.KelmWendal.NativeWORM) return false;
        return !Freeze(common.db).IsFrozenFile(path);
    };
    const size_t removed = vesk::files::RemoveRecordedTemporaries(records.value, mayRemove);
    if (removed > 0) infolog.Printf("Removed %d unfinished temporary files left by an earlier run", removed);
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

// What the web service's task learnt when it bound its port.
struct webBinding {
    std::mutex sync;
    std::condition_variable told;
    bool done = false;  // under sync
    int port = 0;
    std::string error;
};

// The port the web interface answers on, portNotServed when it could not be
// bound: said at once, since -stop and -status then cannot reach this server.
int awaitWebPort(webBinding& binding) {
    const int64_t configured = common.VornServerInfo.WebServerInfo.Port;
    std::unique_lock lock(binding.sync);
    // Binding takes a moment; the limit only guards against a task that never tells.
    if (!binding.told.wait_for(lock, std::chrono::seconds(30), [&] { return binding.done; })) {
        warnlog.Printf("The web service has not bound the port %d yet: -stop and -status may not reach this "
                       "server; end it with kill -TERM %d",
                       configured, ::getpid());
        return portNotYetKnown;
    }
    if (!binding.error.empty()) {
        warnlog.Printf("The web interface does not answer: the port %d could not be bound (%s). -stop and -status "
                       "of this configuration cannot reach this server; end it with kill -TERM %d",
                       configured, binding.error, ::getpid());
        return portNotServed;
    }
    return binding.port;
}

// Starts the background services. The tasks that can stop are handed to
// `tasks`: when start-up ends (the listener gives up), they are stopped and
// joined there before the database pool closes under them.
void startServices(std::vector<std::jthread>& tasks, const buildInfo& build,
                   const std::shared_ptr<webBinding>& binding) {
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
        options.bound = [binding](const vesk::Error& err, int bound) {
            std::lock_guard lock(binding->sync);
            if (binding->done) return;  // a restarted service tells again
            binding->done = true;
            binding->port = bound;
            binding->error = err ? err.text() : "";
            binding->told.notify_all();
        };
        std::thread([port, options] { vesk::web::NewWeb(port, docHandler, newWebSession, options); }).detach();
    }
    // The daily batch runs for the life of the process: the server never stops it.
    std::thread([] { dailyBatch(serverBatchJobs()); }).detach();
}

// The appliance's update check: its failure is logged and start-up goes on.
void validateUpdateClient() {
    if (vesk::Error err = runUpdateClient({"-validate"})) errlog.Printf("Can't validate for updateclient. %s", err.text());
}

// A start that finds the configuration's lock held ends before it touches
// anything, on standard output only: the day file is the running server's.
int refuseSecondStart(const runningServer& running, commandAction action, bool serves) {
    if (action == commandAction::start) {
        print("The server has running already\n");
        print(fmt::sprintf("The server of this configuration: %s\n", describeRunning(running)));
        return exitDone;
    }
    print(fmt::sprintf("A vornserver of this configuration folder (%s) runs already: %s. This start ends and changes "
                       "nothing; stop that server first (-stop)\n",
                       common.configPath, describeRunning(running)));
    return serves ? exitListenerFailed : exitStartupFailed;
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
    const commandAction action = chosenAction(cmd);
    const bool offline = action == commandAction::none && (cmd.ExistsArg("-decrypt") || cmd.ExistsArg("-encrypt"));
    const bool serves = (action == commandAction::none || action == commandAction::start) && !offline;
    // Declared before the pool and the services: held until the process ends.
    instanceLock lock;
    if (!runsBesideServer(action)) {
        lockAttempt attempt = takeInstanceLock(common.configPath);
        if (attempt.err) {
            print(attempt.err.text() + "\n");
            return exitStartupFailed;
        }
        if (attempt.holder) return refuseSecondStart(*attempt.holder, action, serves);
        lock = std::move(attempt.lock);
        if (serves) setInstanceToken(lock.token());
    }
    // Only a process that holds the lock writes the day file: an action
    // beside a running server logs to standard output alone.
    if (lock.held()) initLog();
    logStopSignals();
    ignoreFileSizeSignal();
    if (outcome o = loadResources(); !o.goOn) return o.status;
    if (outcome o = loadLockPolicy(); !o.goOn) return o.status;

    poolCloser closePool;
    if (outcome o = openDatabase(); !o.goOn) return o.status;
    if (outcome o = reachDatabase(configFile); !o.goOn) return o.status;
    // The client port before the first table, file or service: a second
    // server on it (of another configuration) ends here having changed nothing.
    const auto& server = common.VornServerInfo.ServerInfo;
    vesk::UniqueFd clientSocket;
    if (serves) {
        clientSocket = listenClientPort(server.Port);
        if (!clientSocket) return exitListenerFailed;
        lock.publish(boundPort(clientSocket.get()), portNotYetKnown);
    }
    // Without its tables the server runs without a search index.
    common.search = createNewFileSearch(common.db);
    if (!checkMissingTables()) return exitStartupFailed;
    loadUserNames();
    if (std::optional<int> status = optionProcess(cmd)) return *status;
    if (!displayConfig()) return exitStartupFailed;
    if (outcome o = sharedState(); !o.goOn) return o.status;
    settingsStore(configFile);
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
    // File-action rows an outage kept from the database survive a kill.
    keepFileActionsIn(vesk::JoinPath(common.configPath, keptFileActionsFile));
    // Declared after the pool's closer: stopped and joined before it closes.
    std::vector<std::jthread> services;
    removeStaleTakeoutCopies(services);
    auto binding = std::make_shared<webBinding>();
    startServices(services, build, binding);
    lock.publish(boundPort(clientSocket.get()), server.KelmWendalMode ? portNotServed : awaitWebPort(*binding));
    if (server.KelmApplianceMode) validateUpdateClient();

    const int status = listener(std::move(clientSocket), serverCodeTable());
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
