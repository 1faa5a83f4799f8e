/*
 * Carries a connection's state from Init, which resets it and enters it in the table of live
 * sessions, to Release, which flushes the log, drops temporary files and takes it out again. In
 * between, the session hands out handles for directory listings and temporary documents, and
 * answers whether a write is allowed and whether there is room for it. The space checks rest on
 * folder sizes stored in the database, which are queued for a new measurement when missing or
 * stale. Functions that walk the table take sessionsSync themselves, so they must not be called
 * with it held.
 */
#include "vornserver/protocol/session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <set>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "vornserver/appliance/lcdDisplay.h"
#include "vornserver/background/foldersize.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/core/loggers.h"
#include "vornserver/core/util.h"
#include "vornserver/hq/sharedState.h"
#include "vornserver/storage/freeze.h"

namespace vorn {

std::mutex sessionsSync;
// The pointers own nothing: an entry is valid from Init to Release, so a session must be released
// before it is destroyed.
std::map<session*, session*> sessions;

namespace {

const config::server& serverSettings() { return common.VornServerInfo.ServerInfo; }

void statCount(bool up) {
    if (!common.stat) return;
    if (up) {
        common.stat->IncreaseCount(statNames::ConnectsOfClient);
    } else {
        common.stat->DecreaseCount(statNames::ConnectsOfClient);
    }
}

// The result of unlink is ignored, so a file that is already gone does not disturb the cleanup.
void removeQuietly(const std::string& path) {
    if (!path.empty()) ::unlink(path.c_str());
}

}  // namespace

vesk::io::SplicePipe* session::dataPipeFor(size_t bytes) {
    // A megabyte, the largest a process may ask of the system by default: a
    // client's usual 1 MiB request fits whole.
    constexpr size_t capacity = size_t{1} << 20;
    if (bytes > capacity) return nullptr;
    // Bytes left from an earlier reply would otherwise go out ahead of the new data. If they
    // cannot be discarded, the pipe is dropped and the next line opens a fresh one.
    if (dataPipe && dataPipe->held() != 0 && !dataPipe->Discard()) dataPipe.reset();
    if (!dataPipe) dataPipe = vesk::io::SplicePipe::Open(capacity);
    // After a failed open the member stays empty, so the caller copies this time and the next call
    // tries again.
    return dataPipe ? &*dataPipe : nullptr;
}

void session::Init(const std::string& local, const std::string& remote) {
    // Held to the end, so a listing never meets a session that is only half reset.
    std::lock_guard lock(sessionsSync);
    kelmApplianceAdministrator = false;
    stopRequested = false;
    confirmedMachine = false;
    logined = false;
    isCollector = false;
    localAddress = local;
    clientAddress = remote;
    writableFolders.clear();
    findInfos.clear();
    revisionTempFiles.clear();
    takeoutDomesticDocuments.clear();
    collectTargets.clear();
    resultLockFiles.clear();
    lastReportPrivatePathFull = {};  // the first full-folder report goes out at once
    rwlog = std::make_shared<readwritelog>();
    // Each connection of the edition mode starts with an empty freeze cache.
    if (serverSettings().KelmWendalMode) {
        freeze = std::make_shared<Freeze>(common.db);
    } else {
        freeze.reset();
    }
    sessions[this] = this;
    statCount(true);
    if (common.stat) common.stat->AddString(statNames::ClientAddressList, clientAddress);
}

void session::showUserGone() {
    if (!serverSettings().KelmApplianceMode || userID.empty() || !lcddisp::present() || !common.ldisp) return;
    // This session still counts among the connected ones.
    const int64_t n = getActiveConnections();
    common.ldisp->showInfo(fmt::sprintf("User '%s' gone", userID), lcdGreen);
    common.ldisp->showTail(fmt::sprintf("%d users", n - 1), lcdBlack, lcdYellow);
}

void session::Release() {
    // Closes the descriptors kept for file handles and gives back their slots in the process-wide
    // count.
    handleFiles.clear();
    try {
        // Runs before sessionsSync is taken, so other connections do not wait for the table while
        // the rows are written.
        if (rwlog) rwlog->logging(userID, clientAddress, 0, corporationID, folderID);
    } catch (const std::exception& e) {
        errlog.Printf("Failed to write the read and write log of the user '%s': %s", userID, e.what());
    } catch (...) {
        errlog.Printf("Failed to write the read and write log of the user '%s'", userID);
    }
    try {
        // Has to come before the locks below: it counts the users through getActiveConnections,
        // which takes sessionsSync, and a std::mutex must not be locked twice by one thread.
        showUserGone();
    } catch (...) {
        // The screen is a courtesy: the session still leaves the table.
    }

    std::lock_guard lock(sessionsSync);
    std::lock_guard own(sessionSync);
    {
        std::lock_guard docs(takeoutDomesticDocumentIDSync);
        for (const auto& [id, path] : takeoutDomesticDocuments) removeQuietly(path);
    }
    // The stored file an upload would have replaced stays as it was.
    privateUpload.reset();
    // Dropping an uncommitted entry discards the chunks received so far; the target never had
    // them.
    directUpload.reset();
    writableFolders.clear();
    findInfos.clear();
    statCount(false);
    if (common.stat) common.stat->RemoveString(statNames::ClientAddressList, clientAddress);
    sessions.erase(this);
}

findInfo session::generateFindInfoHandle(const std::string& path, const std::string& mask,
                                         const std::vector<std::string>& entries) {
    std::lock_guard lock(sessionSync);
    auto now = vesk::Clock::current().now();
    findInfo info;
    info.path = path;
    info.mask = mask;
    info.name = entries;
    info.created = now;
    // The seed starts at 0, so the first handle is 1. Going back to 1 after 2147483646 keeps
    // handles positive and avoids signed overflow.
    findInfoHandleSeed = findInfoHandleSeed == 2147483646 ? 1 : findInfoHandleSeed + 1;
    // Age counts from the listing's creation, not its last use, and old listings go only when a
    // new one is made.
    std::erase_if(findInfos, [&](const auto& entry) { return now - entry.second.created > std::chrono::minutes(1); });
    info.handle = findInfoHandleSeed;
    findInfos[info.handle] = info;
    return info;
}

std::pair<findInfo, bool> session::getFindInfo(int32_t handle) {
    std::lock_guard lock(sessionSync);
    auto it = findInfos.find(handle);
    if (it == findInfos.end()) return {findInfo{}, false};
    // The caller gets a copy, so a position it moves on must be stored with setFindInfoPos.
    return {it->second, true};
}

void session::setFindInfoPos(int32_t handle, int64_t pos) {
    std::lock_guard lock(sessionSync);
    auto it = findInfos.find(handle);
    // An unknown handle is ignored, since the listing may have been dropped in the meantime.
    if (it != findInfos.end()) it->second.pos = pos;
}

void session::releaseFindInfoHandle(int32_t handle) {
    std::lock_guard lock(sessionSync);
    findInfos.erase(handle);
}

// Registering hands the file to the session: Release deletes whatever is still at this path. The
// first ID is 1.
int32_t session::registerTakeoutDomesticDocument(const std::string& path) {
    std::lock_guard lock(takeoutDomesticDocumentIDSync);
    ++takeoutDomesticDocumentIDSeed;
    takeoutDomesticDocuments[takeoutDomesticDocumentIDSeed] = path;
    return takeoutDomesticDocumentIDSeed;
}

std::string session::getTakeoutDomesticDocument(int32_t id) {
    std::lock_guard lock(takeoutDomesticDocumentIDSync);
    auto it = takeoutDomesticDocuments.find(id);
    return it == takeoutDomesticDocuments.end() ? std::string() : it->second;
}

// Only the file's direct folder counts: "/S/Docs/a.txt" looks up "/s/docs", while
// "/s/docs/sub/a.txt" looks up "/s/docs/sub" and is not covered by an entry for "/s/docs".
bool session::isWritableFile(const std::string& path) {
    if (!serverSettings().WardlynMode) return false;
    std::string folder = lowerText(path);
    auto slash = folder.rfind('/');
    if (slash != std::string::npos) folder.resize(slash);
    return writableFolders.contains(folder);
}

// True means the change is to be refused. In WardlynMode the mounted letter plays no part; a
// type-2 user's writable folders and WORM sessions are exempt from the manual lock.
bool session::isRansomwarePrevention(const std::string& clientMountedLetter, const std::string& path) {
    const auto& settings = serverSettings();
    if (settings.WardlynMode) {
        if (settings.ManualLockMode && !(userType == 2 && isWritableFile(path))) return !isWormSession();
        return false;
    }
    if (!settings.ManualLockMode) return false;
    if (clientMountedLetter.empty()) return true;
    auto mount = getClientMountInfo(sessionID, clientMountedLetter);
    // A mount that cannot be looked up keeps the lock, as does a missing letter; only a mount
    // known to override it lifts it.
    if (mount.err) return true;
    return !mount.overrideManualLockMode;
}

// The order matters: a type-2 user's writable folder wins over everything else, then a WORM
// session may write, and last only files recorded as created under this session ID may be written.
bool session::isReadonlyFile(const std::string& path) {
    if (!serverSettings().WardlynMode) return false;
    if (userType == 2 && isWritableFile(path)) return false;
    if (sessionID.empty()) return !isWormSession();
    if (isWormSession()) return false;
    return !isCreatedFile(sessionID, path);
}

spaceAnswer session::isSpaceAvailable(int64_t expectedSize) {
    if (!serverSettings().WardlynMode || diskSize == 0) return {true, 0, 0};
    auto used = getFolderSize(mountPath);
    if (!used.ok()) {
        errlog.Printf(
            "Error occurred while checking the disk available space for the mouting point '%s' for the user '%s'",
            mountPath, userID);
        return {false, 0, 0};
    }
    // The expected size comes from the client: a sum past the 64-bit range
    // counts as no room, not as a wrapped small number.
    int64_t total = 0;
    // The limit itself is already too much: with diskSize 100 and 90 used, 9 more bytes fit, but
    // 10 are refused with 10 reported as free. The max keeps the free bytes from going negative
    // when the folder is already over its limit.
    if (__builtin_add_overflow(expectedSize, used.value, &total) || total >= diskSize)
        return {false, std::max<int64_t>(0, diskSize - used.value), expectedSize};
    return {true, 0, 0};
}

bool session::isPrivateSpaceAvailable(int64_t expectedSize) {
    if (privatePathSize == 0 || privatePath.empty()) return true;
    auto used = getFolderSize(privatePath);
    // A size that cannot be determined counts as no room.
    if (!used.ok()) {
        errlog.Printf("Error occurred while checking the private folder size for the user '%s'", userID);
        return false;
    }
    int64_t total = 0;
    // The sum must stay below the limit, as in isSpaceAvailable, and an overflow is refused.
    return !__builtin_add_overflow(expectedSize, used.value, &total) && total < privatePathSize;
}

namespace {

// The size behind `st`, the status of `path`: a file's own, a folder's stored
// measurement, which `queue` has measured again when it is missing or stale.
template <class Queue>
vesk::Result<int64_t> sizeOf(const std::string& path, const struct stat& st, Queue queue) {
    if (!S_ISDIR(st.st_mode)) {
        warnlog.Printf("Requested folder size info. for '%s' but it's not a folder, it's a file", path);
        return {int64_t(st.st_size), {}};
    }
    int64_t used = 0;
    double ageMinutes = 0;
    // Dividing microseconds by 60000000.0 keeps fractions of a minute: a measurement 90 seconds
    // old has the age 1.5.
    auto err = common.db
                   .QueryRow("select used_size, timestampdiff(microsecond, scrutinized_at, now()) / 60000000.0 "
                             "from folder_size_info where id = ?",
                             int64_t{stringHash(path)})
                   .Scan(used, ageMinutes);
    if (err && !err.Is(vesk::ErrKind::NoRows)) return {0, err};
    if (err) used = 0;
    // The stored value is returned even when it is stale; the new measurement serves later calls.
    // A folder without a row therefore answers 0 for now, and so is always queued.
    if (used < 1 || ageMinutes > double(serverSettings().UpdateFolderSizeIntervalMinutes)) queue();
    return {used, {}};
}

vesk::Error missingPath(const std::string& path) {
    return vesk::fail(fmt::format("The path '{}' doesn't exists", path));
}

}  // namespace

vesk::Result<int64_t> session::getFolderSize(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {0, missingPath(path)};
    return sizeOf(path, st, [&] { fsPush(path, userID); });
}

vesk::Result<int64_t> session::getJudgedFolderSize(const std::string& path,
                                                   const vesk::Result<vesk::HeldPath>& held) {
    struct stat st {};
    // The hold is tested first, because its value may be used only when it succeeded.
    if (!held.ok() || held.value.StatEntry(st) != 0) return {0, missingPath(path)};
    // The worker measures the folder judged here, not what the path leads to
    // once it runs.
    return sizeOf(path, st, [&] { fsPush(path, userID, held.value); });
}

sessionCheck globalSessionValidateCheck(const std::string& sessionID, const std::string& userID) {
    auto answer = sessionValidateCheck(sessionID, userID);
    return {answer.result, answer.message};
}

int64_t getActiveConnections() {
    std::lock_guard lock(sessionsSync);
    // The set merges several connections of one user into one.
    std::set<std::string> users;
    for (const auto& [s, self] : sessions) users.insert(s->userID);
    return int64_t(users.size());
}

void resetFreezes() {
    std::lock_guard lock(sessionsSync);
    for (const auto& [key, s] : sessions) {
        // Init replaces the pointer under the same lock, so it cannot change between the test and
        // the call. It is null outside KelmWendalMode.
        if (s->freeze) s->freeze->resetFolders();
    }
}

}  // namespace vorn
