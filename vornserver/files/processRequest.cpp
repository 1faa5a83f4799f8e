/*
 * Runs copy, move, remove and compress jobs on detached threads and reports their progress as push
 * messages. The command picks the member function to run, and start, notify, error and finish
 * messages go through postPush under the job's user ID. Path helpers keep resolved paths inside
 * the storage root and turn server paths into the drive-letter paths those messages carry. A count
 * of running jobs, guarded by one mutex, lets a caller wait until none is left.
 */
#include "vornserver/files/processRequest.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/printf.h>
#include <nlohmann/json.hpp>

#include "vesk/base/failure.h"
#include "vesk/base/io.h"
#include "vesk/base/stack.h"
#include "vesk/files/files.h"
#include "vesk/json/json.h"
#include "vesk/util/path.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/core/loggers.h"
#include "vornserver/core/util.h"
#include "vornserver/hq/sharedState.h"
#include "vornserver/files/requestParams.h"
#include "vornserver/notify/notification.h"

namespace vorn {
namespace {

// Running jobs, so that tests and shutdown can wait for them.
std::mutex jobsSync;
std::condition_variable jobsIdle;
// Raised before a job's thread is created and lowered after its work has ended, failed or not, so
// zero means no job is at work.
int64_t runningJobs = 0;  // under jobsSync

const std::string& storageRoot() { return common.VornServerInfo.ServerInfo.ServicePath; }

// The message head every push of a job carries.
nlohmann::json message(const processRequest& job, const char* responseType) {
    return {{"command", job.command},
            {"instance_id", job.instanceID},
            {"internal_push", true},
            {"response_type", responseType}};
}

// `drive` + ":" unless it holds one, joined with the part of `path` after
// `prefix`.
std::string clientPathUnder(const std::string& drive, const std::string& prefix, const std::string& path) {
    // substr throws when its start lies beyond the end of the string. Equal lengths pass and leave
    // an empty remainder, which stands for the drive's own root.
    if (path.size() < prefix.size())
        checkErr(vesk::fail(fmt::format("The path '{}' is shorter than its drive's folder '{}'", path, prefix)));
    const std::string letter = drive.find(':') != std::string::npos ? drive : drive + ":";
    // For drive "P", prefix "/srv/A" and path "/srv/A/docs/x.txt", the letter becomes "P:" and the
    // part joined to it is "/docs/x.txt".
    return vesk::JoinPath(letter, path.substr(prefix.size()));
}

}  // namespace

processRequest newProcessRequest(const std::string& userID, const std::string& corporationID,
                                 const std::string& folderID, const std::string& orgID,
                                 const std::string& clientAddress, const std::string& command,
                                 const std::string& instanceID, const std::string& param) {
    processRequest job;
    job.command = command;
    job.instanceID = instanceID;
    job.param = param;
    const auto& push = common.VornServerInfo.PushInfo;
    job.pushURL = fmt::sprintf("http://%s:%d/push", push.ServerAddress, push.Port);
    job.userID = userID;
    job.corporationID = corporationID;
    job.folderID = folderID;
    job.orgID = orgID;
    job.clientAddress = clientAddress;
    return job;
}

// An empty result means the path was refused, so callers must test for it before using the path.
std::string getPhysicalPath(const std::string& basePath, const std::string& path, bool caseSensitive) {
    // Joined before cleaning, so ".." elements that climb above the root are
    // seen rather than cut off at "/".
    auto confined = vesk::ConfinePath(storageRoot(), basePath + "/" + path);
    if (confined.err) return {};
    if (!caseSensitive) return confined.value;
    // The case-corrected spelling is held to the same rule.
    auto corrected = vesk::ConfineFullPath(storageRoot(), caseSensitivePath(confined.value));
    return corrected.err ? std::string() : corrected.value;
}

namespace {

// measureTargetFolder of the entry `name` of the folder open on `folder`,
// named `path`, lying at `real`.
int32_t measureAt(int folder, const std::string& name, const std::string& path, const std::string& real,
                  bool includeDirectory, const measureFilter& leftOut) {
    // The filter is asked before the entry is examined, so leaving out a folder drops everything
    // beneath it from the count as well.
    if (leftOut && leftOut(path, real)) return 0;
    struct stat st {};
    // A symbolic link is examined itself and not followed, so a link to a folder counts as one
    // entry and cannot lead the walk elsewhere or into a loop. An entry that is gone by now counts
    // as nothing.
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
    if (!S_ISDIR(st.st_mode)) return 1;
    const vesk::UniqueFd sub = vesk::files::OpenFolderAt(folder, name);
    if (!sub) checkErr(vesk::fail(fmt::format("open {}: {}", path, vesk::io::ErrnoText(errno))));
    auto names = vesk::files::ReadNamesAt(sub.get());
    checkErr(names.err);
    // Entries are judged where their folder lies now; where that cannot be
    // told, they are judged as unknown.
    std::string where;
    // Only the filter needs the real location, so the lookup is spared when there is none.
    if (leftOut) {
        auto opened = vesk::OpenedPath(storageRoot(), sub.get());
        if (opened.ok()) where = std::move(opened.value);
    }
    // A folder holding two files and an empty subfolder gives 4 with includeDirectory and 2
    // without.
    int32_t count = includeDirectory ? 1 : 0;
    for (const std::string& entry : names.value) {
        // Entries are reached through the open descriptor, while the joined path serves the filter
        // and error texts. Each level keeps its descriptor open until its children are counted, so
        // deep trees hold one per level.
        count += measureAt(sub.get(), entry, vesk::JoinPath(path, entry), where.empty() ? "" : vesk::JoinPath(where, entry),
                           includeDirectory, leftOut);
    }
    return count;
}

}  // namespace

int32_t measureTargetFolder(const vesk::HeldPath& held, const std::string& path, bool includeDirectory,
                            const measureFilter& leftOut) {
    if (!held.folder) return 0;
    return measureAt(held.folder.get(), held.name, path, held.real, includeDirectory, leftOut);
}

void processRequest::sendPushStart(int64_t count) {
    auto m = message(*this, "start");
    m["count"] = count;
    checkErr(postPush(userID, m));
}

void processRequest::sendPushNotify(const std::string& path, const std::string& destPath) {
    auto m = message(*this, "notify");
    m["path"] = path;
    m["dest_path"] = destPath.empty() ? "." : destPath;
    checkErr(postPush(userID, m));
}

void processRequest::sendPushNotifyError(const std::string& path, const std::string& destPath, int errorCode,
                                         const std::string& text) {
    auto m = message(*this, "error");
    m["path"] = path;
    m["dest_path"] = destPath.empty() ? "." : destPath;
    m["error_code"] = errorCode;
    m["message"] = text;
    checkErr(postPush(userID, m));
}

// Hands `success` back unchanged, so a job can send its last message and return its result in one
// statement.
bool processRequest::sendPushFinish(bool success, int errorCode, const std::string& path, const std::string& text) {
    auto m = message(*this, "finish");
    m["error_code"] = errorCode;
    m["path"] = path;
    m["result"] = success;
    m["message"] = text;
    checkErr(postPush(userID, m));
    return success;
}

std::string requestNotify::getClientPath(const std::string& path) const {
    return clientPathUnder(driveLetter, prefixPath, path);
}

std::string requestNotify::getClientTargetPath(const std::string& path) const {
    // An empty target stays empty and is later sent as "."; converting it would fail the length
    // check against a nonempty prefix.
    if (path.empty()) return {};
    return clientPathUnder(targetDriveLetter, targetPrefixPath, path);
}

void requestNotify::notify(const std::string& path, const std::string& targetPath, bool convertPath) {
    if (convertPath) {
        base->sendPushNotify(getClientPath(path), getClientTargetPath(targetPath));
    } else {
        base->sendPushNotify(path, targetPath);
    }
}

// Both paths are converted here without a choice, so callers pass server paths, unlike notify with
// convertPath false.
void requestNotify::notifyError(const std::string& path, const std::string& targetPath, int errorCode,
                                const std::string& text) {
    base->sendPushNotifyError(getClientPath(path), getClientTargetPath(targetPath), errorCode, text);
}

// The lock check and the commit run inside the same write hold. Code 3 means the callback never
// ran, and 4 means the destination is locked and is not a coauthor file. When `commit` itself
// returns false, neither refusal field is written.
bool requestNotify::commitCopy(const std::string& destPath, const std::function<bool()>& commit) {
    const std::string& userID = base->userID;
    int refused = 0;
    bool judged = false;
    const bool held = underWriteHold(userID, destPath, [&] {
        judged = true;
        if (isLockedPath(destPath, userID) && !isCoauthorFile(destPath)) {
            refused = 4;
            return false;
        }
        return commit();
    });
    if (!judged) refused = 3;  // another user holds it
    if (refused != 0) {
        refusedCode = refused;
        refusedPath = destPath;
    }
    return held;
}

requestNotify newNotify(processRequest* base, const std::string& driveLetter, const std::string& targetDriveLetter,
                        const std::string& basePath, const std::string& targetBasePath) {
    requestNotify n = newNotifyEx(base, driveLetter, basePath);
    n.targetDriveLetter = targetDriveLetter;
    n.targetBasePath = targetBasePath;
    n.targetPrefixPath = vesk::JoinPath(storageRoot(), targetBasePath);
    return n;
}

// Fills the source side only; newNotify adds the target side on top. The notifier keeps just the
// pointer to the job, so the job must outlive it.
requestNotify newNotifyEx(processRequest* base, const std::string& driveLetter, const std::string& basePath) {
    requestNotify n;
    n.base = base;
    n.driveLetter = driveLetter;
    n.basePath = basePath;
    n.prefixPath = vesk::JoinPath(storageRoot(), basePath);
    return n;
}

// False means the command is unknown and nothing was started. True says only that the thread was
// launched, since the job's own result is dropped there and its outcome travels by push message.
bool startProcessRequest(processRequest job) {
    bool (processRequest::*entry)() = nullptr;
    if (job.command == "copy") entry = &processRequest::copy;
    if (job.command == "move") entry = &processRequest::move;
    if (job.command == "remove") entry = &processRequest::remove;
    if (job.command == "compress") entry = &processRequest::compress;
    if (!entry) return false;
    {
        std::lock_guard lock(jobsSync);
        // Counting here and not inside the thread means that a wait begun right after this
        // function returns already sees the job.
        ++runningJobs;
    }
    // The thread owns its job, so nothing of the caller's has to stay alive. An exception leaving
    // a thread would terminate the process, which is why the handlers catch everything.
    std::thread([job = std::move(job), entry]() mutable {
        // The guard: the failure value, then the stack; no finish message.
        try {
            (job.*entry)();
        } catch (const std::exception& e) {
            criticallog.Printf("%s", e.what());
            criticallog.Printf("%s", vesk::StackText());
        } catch (...) {
            criticallog.Printf("The general request job '%s' failed", job.command);
            criticallog.Printf("%s", vesk::StackText());
        }
        std::lock_guard lock(jobsSync);
        if (--runningJobs == 0) jobsIdle.notify_all();
    }).detach();
    return true;
}

// Returns at once when nothing runs, and otherwise blocks without a time limit. Jobs started
// during the wait prolong it.
void waitForProcessRequests() {
    std::unique_lock lock(jobsSync);
    jobsIdle.wait(lock, [] { return runningJobs == 0; });
}

}  // namespace vorn
