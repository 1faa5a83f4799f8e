#pragma once
// General request jobs: a copy, move, removal into the trash or compression
// over many paths, started by one request and run as a task of its own that
// outlives the connection. A job reports its start, progress and end to the
// push server, addressed to the user and carrying the client's instance ID.
//
// Every job runs under a guard: a failure raised anywhere (a parameter object
// that does not decode, a failed push post, a folder that cannot be listed
// while counting, a shared-state error) ends the job with a critical line and
// no finish message. Work already done stays done.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vesk/base/error.h"
#include "vornserver/storage/fileTree.h"

namespace vorn {

class processRequest {
public:
    std::string command;
    std::string instanceID;  // the client's own job identifier, echoed in every message
    std::string param;       // the JSON parameter object as received
    std::string pushURL;     // "http://<server_address>:<port>/push"
    std::string userID;
    std::string corporationID;
    std::string folderID;
    std::string orgID;
    std::string clientAddress;

    // The job entry points; each returns the success flag of its finish.
    bool copy();
    bool move();
    bool remove();
    bool compress();

    // The push messages; a failed post is raised.
    void sendPushStart(int64_t count);
    void sendPushNotify(const std::string& path, const std::string& destPath);
    void sendPushNotifyError(const std::string& path, const std::string& destPath, int errorCode,
                             const std::string& message);
    bool sendPushFinish(bool success, int errorCode, const std::string& path, const std::string& message);
};

processRequest newProcessRequest(const std::string& userID, const std::string& corporationID,
                                 const std::string& folderID, const std::string& orgID,
                                 const std::string& clientAddress, const std::string& command,
                                 const std::string& instanceID, const std::string& param);

// service_path joined with (basePath joined with path), cleaned; with
// `caseSensitive` passed through caseSensitivePath. Empty when the result
// would lie outside the storage root or lead out of it through a link.
std::string getPhysicalPath(const std::string& basePath, const std::string& path, bool caseSensitive);

// Asked of each entry a count meets, as named (`path`) and where it lies
// under the storage root (`real`, empty when that cannot be told): true
// leaves it out, with everything below it.
using measureFilter = std::function<bool(const std::string& path, const std::string& real)>;

// Files below the entry `held` holds where it was judged, named `path` (an
// entry that is no folder counts 1, a missing one or an invalid hold 0),
// folders counted too with `includeDirectory`. The walk goes through the
// folders it holds open, never by path: links count 1 and are never followed.
// A folder that cannot be listed is raised.
int32_t measureTargetFolder(const vesk::HeldPath& held, const std::string& path, bool includeDirectory,
                            const measureFilter& leftOut = {});

// The progress notifier of one job: maps server paths to the client's drive
// paths and posts the messages.
class requestNotify : public notifyInterface {
public:
    processRequest* base = nullptr;
    std::string driveLetter;
    std::string basePath;
    std::string targetDriveLetter;
    std::string targetBasePath;
    std::string prefixPath;        // service_path joined with basePath
    std::string targetPrefixPath;  // service_path joined with targetBasePath

    // "X:/a/b.txt" for the server path <prefixPath>/a/b.txt; a path shorter
    // than the prefix is raised.
    std::string getClientPath(const std::string& path) const;
    // The same on the target side; an empty path gives "".
    std::string getClientTargetPath(const std::string& path) const;

    void notify(const std::string& path, const std::string& targetPath, bool convertPath) override;
    void notifyError(const std::string& path, const std::string& targetPath, int errorCode,
                     const std::string& message) override;
    // The destination is judged again as the job judged it at its start,
    // under the hold an open for writing takes: held by another user (or
    // opened for writing by one) or locked by one, it stays as it is and the
    // refusal is kept for the job's answer.
    bool commitCopy(const std::string& destPath, const std::function<bool()>& commit) override;

    int refusedCode = 0;  // why the last commit was refused (the job's codes), 0: none
    std::string refusedPath;
};

// Both sides (copy and move jobs).
requestNotify newNotify(processRequest* base, const std::string& driveLetter, const std::string& targetDriveLetter,
                        const std::string& basePath, const std::string& targetBasePath);
// The source side only (remove and compress jobs).
requestNotify newNotifyEx(processRequest* base, const std::string& driveLetter, const std::string& basePath);

// Starts the entry point of `job.command` as a detached task that outlives
// the connection; false for an unknown command (nothing starts).
bool startProcessRequest(processRequest job);

// Waits until every started job has ended (tests and shutdown).
void waitForProcessRequests();

}  // namespace vorn
