#pragma once
// The small appliance's imaging monitors: scanners drop files into one
// incoming folder per appliance user (`<imaging incoming_path>/<user>`, owned by
// the system user "ftp", which the outside FTP service writes as). One monitor
// per user polls that folder every 300 ms, takes every file that no process
// holds open any more, stores it encrypted with the shared container in the
// user's private folder (`<service_path>/.private/<user>/<user>_<ns><ext>`), has
// the journaling service journal the plain file, removes the incoming file,
// and tells the LCD and the user's clients.
//
// The incoming folders belong to whoever delivers the scans, so nothing there
// is trusted: entries are examined without following links, links, devices,
// pipes and sockets are skipped, and a file is opened through its folders
// without following a link at any step. A user ID is used only when it is one
// path component, so no folder outside `incoming_path` and
// `<service_path>/.private` is ever made or removed.
//
// Lock order: checkIncomingsSync (registry changes, held while monitors are
// stopped and joined), then syncImaging (one journaling upload at a time);
// the monitors never take checkIncomingsSync.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "vesk/base/error.h"

namespace vorn {

// The numeric ids of the system user the incoming folders are given to.
struct ftpIds {
    uid_t uid = 0;
    gid_t gid = 0;
};

// Where the ids of "ftp" come from: the system's user database unless a test
// puts its own (nullptr restores the system's).
void useFtpUserLookup(std::function<vesk::Result<ftpIds>()> lookup);

// The program asked whether a file is still open ("fuser" unless a test names
// another, such as one that does not exist).
void useFuserProgram(std::string program);

// Whether `user` can name a folder of its own: one path component, not "."
// or "..", no NUL.
bool validImagingUser(const std::string& user);

// The extension of a stored copy: everything from the last "." of the file's
// own name, dot included; "" when the name has none.
std::string imagingExtension(const std::string& path);

// One user's monitor.
class checkIncoming {
public:
    checkIncoming(std::string user, std::string checkPath);
    ~checkIncoming();  // stops the task and waits for it
    checkIncoming(const checkIncoming&) = delete;
    checkIncoming& operator=(const checkIncoming&) = delete;

    const std::string user;
    const std::string checkPath;  // the user's incoming folder

    // Starts `monitoring` on a task of its own.
    void start();
    // The monitor ends at its next check; a file being processed is finished.
    void requestStop();
    bool stopRequested() const { return stop_.stop_requested(); }
    // Waits for the task to end (nothing when it never started).
    void join();

    // The task body: polls `checkPath` every 300 ms through vesk::Clock while
    // the shared container exists, until a stop is requested.
    void monitoring();
    // Scans `folder` (its subfolders first where they come), queues every
    // free regular file, then works the queue off.
    void monitoringDir(const std::string& folder);
    // No process holds `path` open: `fuser` ended with status 1 and printed
    // nothing. Any other outcome counts as busy.
    bool isFileFree(const std::string& path);
    // Stores, journals and removes every queued file; one LCD line and one
    // push for the batch.
    void processing();

    // A file found by the scan, with what its status showed.
    struct job {
        int64_t size = 0;
        dev_t dev = 0;
        ino_t ino = 0;
    };
    vesk::Error processFile(const std::string& path, const job& found);
    // Has the journaling service journal `content`, the plain file of `path`.
    vesk::Error journaling(const std::string& path, const std::string& ext, const std::string& content);

private:
    std::map<std::string, job> jobs;  // full path -> what the scan saw; only the monitor's task touches it
    std::stop_source stop_;
    std::thread task_;
};

// The process-wide registry of monitors.
struct imagingRecord {
    std::map<std::string, std::shared_ptr<checkIncoming>> checkIncomings;  // user ID -> monitor
    std::mutex checkIncomingsSync;  // guards checkIncomings and serialises every change of it
    std::mutex syncImaging;         // one journaling upload at a time across all monitors
};

extern imagingRecord imaging;

// With imaging enabled: stops the monitors of an earlier call, makes every
// appliance user's missing incoming folder (given to "ftp"), and starts one
// monitor per user. A failed "ftp" look-up or user query is raised through
// checkErr.
void imagingMonitoring();

// Stops every monitor, waits for them and leaves the registry empty.
void stopImagingMonitoring();

// With imaging enabled: makes the user's incoming folder when missing, gives
// it to "ftp", and starts a monitor for the user (replacing one running).
void imagingAddUser(const std::string& newUser);

// With imaging enabled: stops the user's monitor and removes the incoming
// folder with everything in it.
void imagingRemoveUser(const std::string& user);

// The start-up task: imagingMonitoring (a failure is logged as critical and
// leaves imaging off), then, when start-up ends, stopImagingMonitoring.
void imagingService(std::stop_token stop);

}  // namespace vorn
