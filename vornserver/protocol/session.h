#pragma once
// The per-connection client state: addresses, the identity and settings the
// login establishes, the session key of the payload cipher, the cursors that
// hand query results out one item per request, per-connection temporary files,
// byte counters and the edition mode's freeze cache; the process-wide table of
// live sessions; and the questions file transactions ask of a session before
// they change anything (write rules, ransomware rule, space).
//
// A session is served by the single task of its connection, so most fields need
// no lock. What other tasks reach is locked: the table by sessionsSync,
// findInfos by sessionSync, the temporary documents by
// takeoutDomesticDocumentIDSync. The fields the web interface lists
// (userID, clientAddress, macAddress, machineName, isCollector) are written
// under sessionsSync, so the listings read them whole; the mount type it
// switches and the login flags that appliance tasks clear are atomic. Lock
// order: sessionsSync, then sessionSync.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vesk/base/clock.h"
#include "vesk/base/error.h"
#include "vesk/base/fd.h"
#include "vesk/base/pipe.h"
#include "vesk/base/scratch.h"
#include "vesk/container/encrypt_file.h"
#include "vesk/files/files.h"
#include "vesk/util/path.h"
#include "vornserver/protocol/readwritelog.h"

namespace vesk {
struct HeldPath;
}

namespace vorn {

class Freeze;

// One open directory listing.
struct findInfo {
    int32_t handle = 0;
    std::string path;
    std::string mask;
    std::vector<std::string> name;  // entry names in the order of the listing
    int64_t pos = 0;                // the next entry to hand out
    vesk::Clock::time_point created;
};

// A dated copy of a revision that R905 made beside a file, for R9O5 to remove.
struct revisionTempFile {
    std::string path;                             // where it was made, as named
    std::shared_ptr<const vesk::HeldPath> where;  // the folder it was made in and its name there
};

struct collectTarget {
    int64_t collectType = 0;
    std::string value;
};

struct resultLockFile {
    std::string userID;
    std::string file;
    std::string since;
};

struct fileHistory {
    std::string operation;
    std::string userID;
    std::string userName;
    std::string relativePath;
    std::string date;
};

struct fileViewHistory {
    std::string userID;
    std::string userName;
    std::string date;
    int32_t hits = 0;
};

// The answer of isSpaceAvailable.
struct spaceAnswer {
    bool available = true;
    int64_t freeBytes = 0;
    int64_t expectedBytes = 0;
};

// The stored file that a file handle of this connection reads and writes
// through, kept open from the handle's first such request to its close or the
// connection's end, so that each request neither resolves and opens the path
// again nor, for a container, reads its header. It serves only while the
// stored file at `path` is still the one opened: a conversion, a rename or a
// removal puts another file in its place, or none.
//
// Kept files are counted across the process (keptFileSlot): the descriptors
// kept for handles are bounded per connection and in all; a handle past the
// bound has its file opened again when it is used.
class keptFileSlot {
public:
    keptFileSlot() { held.fetch_add(1, std::memory_order_relaxed); }
    ~keptFileSlot() { held.fetch_sub(1, std::memory_order_relaxed); }
    keptFileSlot(const keptFileSlot&) = delete;
    keptFileSlot& operator=(const keptFileSlot&) = delete;
    static size_t inUse() { return held.load(std::memory_order_relaxed); }

private:
    static inline std::atomic<size_t> held{0};
};

struct handleFile {
    std::unique_ptr<keptFileSlot> slot;
    uint64_t lastUse = 0;  // the session's use count at the file's last use
    vesk::UniqueFd fd;
    std::string path;
    int flags = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    std::shared_ptr<const vesk::EncryptFile> container;  // null for a plain file
    std::unique_ptr<vesk::ContainerFile> file;           // after `fd`: ends before the descriptor closes
    std::shared_ptr<const vesk::HeldPath> where;          // the folder and name the handle's open judged
};

class session {
public:
    bool stopRequested = false;
    std::string localAddress;
    std::string clientAddress;
    std::string macAddress;
    std::string machineName;
    bool confirmedMachine = false;
    std::string corporationID;
    std::string folderID;
    int64_t userType = 0;
    std::string orgID;
    bool folderTypeWorm = false;
    std::string clientVersion;
    std::string securityKey;  // the payload cipher key; empty before the key exchange; never logged
    int64_t accessDuration = 0;
    // 1 read-only, 2 read-write; the web-protection appliance switches it
    // from a web request while the connection's task reads it.
    std::atomic<int64_t> mountDiskType = 0;
    int64_t diskSize = 0;  // bytes; 0: no limit
    std::string mountPath;
    std::string userID;  // empty before the login; written under sessionsSync
    // Other tasks end a login (appliance user changes, a factory reset) while
    // the connection's task reads it before each request.
    std::atomic<bool> logined = false;
    std::string privatePath;
    int64_t privatePathSize = 0;  // bytes; 0: no limit
    vesk::Clock::time_point lastReportPrivatePathFull;
    std::string lastCreatedPrivateFile;  // the target of the unfinished private upload
    // Its content, unnamed in the folder judged for it, as directUpload below.
    std::unique_ptr<vesk::files::TemporaryEntry> privateUpload;
    std::string lastCreatedDirectUploadFile;  // the target of the unfinished upload
    // The unnamed file in the target's folder that the chunks go to; only its
    // commit gives it the target's name, so no client sees or swaps it.
    std::unique_ptr<vesk::files::TemporaryEntry> directUpload;
    int64_t directUploadSize = 0;     // the size DUF1 declared
    bool directUploadFailed = false;  // a chunk failed: the upload is never committed
    std::string lastOpenedDirectDownloadFile;  // as DDF1 named it: what DDF3 must name, and the texts
    // The file DDF1 judged, by its descriptor, and the folder it was judged
    // in: the chunks are read from it and a conversion goes through that
    // folder, never through the name again.
    vesk::UniqueFd directDownloadFd;
    std::shared_ptr<const vesk::HeldPath> directDownloadWhere;
    int32_t findInfoHandleSeed = 0;
    std::string machineID;
    std::string machineUUID;
    vesk::Clock::time_point createdMachineUUID;  // the zero time until MPDI
    std::map<std::string, std::string> writableFolders;  // lower-cased folder -> folder
    std::map<int32_t, findInfo> findInfos;               // under sessionSync
    std::map<std::string, revisionTempFile> revisionTempFiles;  // by name
    std::vector<collectTarget> collectTargets;
    int64_t collectTargetPos = 0;
    std::vector<resultLockFile> resultLockFiles;
    int64_t resultLockFilePos = 0;
    std::vector<fileHistory> fileHistories;
    int64_t fileHistoryPos = 0;
    std::vector<fileViewHistory> fileViewHistories;
    int64_t fileViewHistoryPos = 0;
    int32_t takeoutDomesticDocumentIDSeed = 0;       // under takeoutDomesticDocumentIDSync
    std::mutex takeoutDomesticDocumentIDSync;
    std::map<int32_t, std::string> takeoutDomesticDocuments;  // under takeoutDomesticDocumentIDSync
    std::string loginToken;
    std::string sessionID;  // the registered client session ID
    std::atomic<bool> kelmApplianceAdministrator = false;  // cleared by other tasks as `logined`
    std::string kelmAppliancePrivateFolder;
    uint64_t totalPacketReceived = 0;
    uint64_t totalPacketSent = 0;
    bool isCollector = false;
    std::shared_ptr<readwritelog> rwlog = std::make_shared<readwritelog>();
    // R101's data: read straight in here and sent from here, one request at a time.
    vesk::ScratchBuffer readBuffer;
    // Large R101 data pass through here from the file to the socket (see
    // dataPipeFor, which empties it before each use). Used only by the task
    // serving this connection.
    std::optional<vesk::io::SplicePipe> dataPipe;
    // By handle; used only by the task serving this connection.
    std::map<int64_t, handleFile> handleFiles;
    uint64_t handleFileUses = 0;
    // What still makes the R101 data in `readBuffer` from a kept file while
    // the reply is sent; ended (before the buffer and the files) once it is.
    std::unique_ptr<vesk::ArrivingBytes> readArriving;
    std::shared_ptr<Freeze> freeze;  // only in kelm_wendal_mode
    std::mutex sessionSync;          // guards findInfos

    session() = default;
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    // The connection's pipe, opened at the first use, when it can hold
    // `bytes` data bytes; nothing when it cannot (the system's budget of pipe
    // memory is spent, or more is asked than a pipe holds): copy instead.
    vesk::io::SplicePipe* dataPipeFor(size_t bytes);

    // Joins the table of live sessions; never fails.
    void Init(const std::string& localAddress, const std::string& remoteAddress);
    // Flushes the read/write log, removes unfinished uploads (the temporary
    // files only, never an upload's target) and temporary documents and leaves
    // the table; never raises (a failing flush is logged).
    void Release();

    // Keeps the names of `entries` under a new handle (1 .. 2,147,483,646, then
    // 1 again) and drops listings older than one minute.
    findInfo generateFindInfoHandle(const std::string& path, const std::string& mask,
                                    const std::vector<std::string>& entries);
    // The listing and whether it exists.
    std::pair<findInfo, bool> getFindInfo(int32_t handle);
    // Advances the listing's position (F102 hands out one entry at a time).
    void setFindInfoPos(int32_t handle, int64_t pos);
    void releaseFindInfoHandle(int32_t handle);

    int32_t registerTakeoutDomesticDocument(const std::string& path);
    std::string getTakeoutDomesticDocument(int32_t id);

    // The policy questions of the file transactions.
    bool isWritableFile(const std::string& path);
    bool isRansomwarePrevention(const std::string& clientMountedLetter, const std::string& path);
    bool isReadonlyFile(const std::string& path);
    spaceAnswer isSpaceAvailable(int64_t expectedSize);
    bool isPrivateSpaceAvailable(int64_t expectedSize);
    // The size of a folder the server names itself (a login or private folder).
    vesk::Result<int64_t> getFolderSize(const std::string& path);
    // The size of the entry a client named `path`, held where its decision
    // judged it: a file's own size, a folder's stored measurement (measured
    // again, in the folder held, when it is stale). A failed hold answers as
    // a missing path.
    vesk::Result<int64_t> getJudgedFolderSize(const std::string& path, const vesk::Result<vesk::HeldPath>& held);

    // A WORM session: a type-2 user on a WORM login folder of disk type 2.
    bool isWormSession() const { return userType == 2 && folderTypeWorm && mountDiskType == 2; }

private:
    // In kelm_appliance_mode, the leaving user and the users left on the screen.
    void showUserGone();
};

struct sessionCheck {
    bool valid = false;
    std::string message;  // "Invalid session ID", "user ID mismatch", or the headquarters' text
};

// Whether `sessionID` is registered for `userID`, in process or through
// headquarters (a headquarters failure is raised through checkErr).
sessionCheck globalSessionValidateCheck(const std::string& sessionID, const std::string& userID);

// The number of distinct user IDs among the live sessions; connections without
// a login share the empty ID and count as one.
int64_t getActiveConnections();

// Empties the freeze cache of every live session that has one.
void resetFreezes();

// The live sessions, for listings (the web interface); the caller holds
// sessionsSync while it reads them.
extern std::mutex sessionsSync;
extern std::map<session*, session*> sessions;

}  // namespace vorn
