#include "vornserver/appliancebackup/globalFactoryReset.h"

#include <exception>
#include <mutex>

#include "vesk/base/sharedRun.h"
#include "vesk/files/files.h"
#include "vesk/process/process.h"
#include "vesk/props/props.h"
#include "vesk/util/path.h"
#include "vornserver/appliance/kelmApplianceLog.h"
#include "vornserver/appliance/lcdDisplay.h"
#include "vornserver/core/common.h"
#include "vornserver/core/loggers.h"
#include "vornserver/imaging/imagingCommon.h"
#include "vornserver/protocol/session.h"

namespace vorn {
namespace {

factoryResetResult failed(const std::string& answer, const std::string& logText) {
    errlog.Printf("%s", logText);
    showOnScreen("Factory reset failed!", lcdRed);
    return {false, answer};
}

// "rm -rf <folder>", then the folder made again (errors ignored); the error of rm.
vesk::Error emptyFolder(const std::string& folder) {
    auto removed = vesk::process::run(vesk::process::Command{"rm", {"-rf", folder}}, {.captureStderr = true});
    if (removed.err) {
        std::string text = removed.err.text();
        if (!removed.value.err.empty()) text += ": " + removed.value.err;
        return vesk::fail(text);
    }
    (void)vesk::files::MkdirAll(folder, 0766);
    return {};
}

// A journaling folder from the configuration is removed only when it names a
// folder of its own: never "", "/" or a path relative to wherever we run.
vesk::Error emptyJournalingFolder(const std::string& folder) {
    if (folder.empty() || folder[0] != '/' || vesk::CleanPath(folder) == "/") {
        return vesk::fail("The path '" + folder + "' is no folder that may be removed");
    }
    return emptyFolder(folder);
}

bool run(const char* statement) { return !common.db.Exec(statement).err; }

// Nobody is left: every connection has to log in again.
void logoutEveryone() {
    std::lock_guard lock(sessionsSync);
    for (auto& [key, s] : sessions) {
        std::lock_guard own(s->sessionSync);
        s->logined = false;
        s->kelmApplianceAdministrator = false;
    }
}

factoryResetResult resetOnce() {
    showOnScreen("Factory resetting...", lcdRed);
    const std::string root = common.VornServerInfo.ServerInfo.ServicePath;
    // The appliance's shared folder by its fixed name: the record's copy is
    // empty until start-up has reported the configuration, and an empty name
    // would have the whole storage root removed.
    if (vesk::Error err = emptyFolder(vesk::JoinPath(root, ".shared"))) {
        return failed("3:Can't remove shared folders",
                      "Can't reset the server because failed to remove shared folders! " + err.text());
    }
    if (vesk::Error err = emptyFolder(vesk::JoinPath(root, ".private"))) {
        return failed("3:Can't remove private folders",
                      "Can't reset the server because failed to remove private folders! " + err.text());
    }
    bool propsEmptied = run("truncate table global_props");
    if (propsEmptied) {
        try {
            common.props->Reset();
        } catch (const std::exception&) {
            propsEmptied = false;  // the store reported it already
        }
    }
    if (!propsEmptied) {
        return failed("3:Can't remove records in the table 'global_props'",
                      "Can't reset the server because failed to remove records in the table 'global_props'");
    }
    if (!run("truncate table user_info")) {
        return failed("3:Can't remove records in the table 'user_info'",
                      "Can't reset the server because failed to remove records in the table 'user_info'");
    }
    // Files written under the old key would be unreadable once the process
    // restarts, and no user is left whose login could bring it back.
    common.fileEncryptKey.set("");
    common.encryptFile.store(nullptr);
    logoutEveryone();
    try {
        kelmApplianceResetLogging();
    } catch (const std::exception&) {
        return failed("3:Can't remove records in the table 'pending backup",
                      "Can't reset the server because failed to remove records in the table 'pending_backup'");
    }
    if (common.VornServerInfo.Imaging.Enable) {
        try {
            stopImagingMonitoring();
            imagingMonitoring();
        } catch (const std::exception& e) {
            errlog.Printf("Can't restart the imaging monitors. %s", e.what());
        }
        if (!run("truncate table imaging_journaling")) {
            return failed("3:Can't remove records in the table 'imaging_journaling'",
                          "Can't reset the server because failed to remove records in the table 'imaging_journaling'");
        }
        if (!run("update imaging_journaling_master set total_size = 0, files = 0")) {
            return failed(
                "3:Can't reset records in the table 'imaging_journaling_master'",
                "Can't reset the server because failed to reset records in the table 'imaing_journaling_master'");
        }
        const config::imagingJournaling& journaling = common.VornServerInfo.ImagingJournaling;
        if (vesk::Error err = emptyJournalingFolder(journaling.Path)) {
            return failed("3:Can't remove the journaling folders",
                          "Can't reset the server because failed to remove the journaling folders! " + err.text());
        }
        if (vesk::Error err = emptyJournalingFolder(journaling.ThumbnailPath)) {
            return failed(
                "3:Can't remove the journaling thumbnail folders",
                "Can't reset the server because failed to remove the journaling thumbnail folders! " + err.text());
        }
    }
    showOnScreen("Device has resetted", lcdRed);
    return {true, ""};
}

}  // namespace

factoryResetResult globalFactoryReset() {
    // One reset at a time in the process: two at once (two KAR1, or one and a
    // reset stick) would have their rm runs trip over each other's removals
    // and report a failed step for a reset that the other one completes. A
    // reset asked while one runs is that one: its caller gets its result.
    static vesk::SharedRun<factoryResetResult> resets;
    return resets.run(resetOnce, [] {
        infolog.Printf("A factory reset is running already; this one waits for its end and shares its result");
    }, {false, "3:Can't reset the server"});
}

}  // namespace vorn
