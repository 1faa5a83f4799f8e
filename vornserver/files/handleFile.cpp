#include "vornserver/files/handleFile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>

#include "vornserver/core/common.h"
#include "vornserver/files/requestSession.h"
#include "vornserver/hq/sharedState.h"
#include "vornserver/protocol/session.h"

namespace vorn {

namespace {

std::mutex judgedSync;  // guards judgedHandles and the counts of held folders
std::map<int64_t, std::shared_ptr<const judgedHandle>> judgedHandles;
// The judged records that hold their folder's descriptor, in all and by
// client session: past the budget a record keeps the folder's judged form
// only, and its handle holds the folder again through it when used.
size_t heldInAll = 0;
std::map<std::string, size_t> heldBySession;

size_t handleBudgetPerConnection() {
    return static_cast<size_t>(std::max<int64_t>(1, common.VornServerInfo.ServerInfo.MaxOpenHandlesPerConnection));
}
size_t handleBudgetInAll() {
    return static_cast<size_t>(std::max<int64_t>(1, common.VornServerInfo.ServerInfo.MaxOpenHandles));
}

void countHeld(const judgedHandle& j, bool up) {
    if (!j.where.folder) return;
    if (up) {
        ++heldInAll;
        ++heldBySession[j.sessionID];
        return;
    }
    --heldInAll;
    if (auto it = heldBySession.find(j.sessionID); it != heldBySession.end() && --it->second == 0) {
        heldBySession.erase(it);
    }
}

void recountHeld() {
    heldInAll = 0;
    heldBySession.clear();
    for (const auto& [h, j] : judgedHandles) countHeld(*j, true);
}

// The record without its folder's descriptor.
std::shared_ptr<const judgedHandle> withoutDescriptor(const judgedHandle& j) {
    return std::make_shared<const judgedHandle>(
        judgedHandle{j.sessionID, j.who, vesk::HeldPath{vesk::UniqueFd(), j.where.name, j.where.real}});
}
// Past this many, handles whose client session has gone without closing them
// are swept at the next keep; it doubles while they all stay open.
size_t judgedSweepAt = 4096;

// The folder and name the handle's open judged, sharing the record's life.
std::shared_ptr<const vesk::HeldPath> judgedWhere(int64_t handle) {
    std::lock_guard lock(judgedSync);
    auto it = judgedHandles.find(handle);
    if (it == judgedHandles.end()) return nullptr;
    return {it->second, &it->second->where};
}

// The session's file used longest ago is let go (its handle opens it again
// through what its open judged when it is next used) while the session keeps
// as many as it may, or the process does and the session keeps any: every
// session may keep one whatever the others keep.
void makeRoom(session& s, int64_t handle) {
    const auto& settings = common.VornServerInfo.ServerInfo;
    const size_t perConnection = static_cast<size_t>(std::max<int64_t>(1, settings.MaxOpenHandlesPerConnection));
    const size_t inAll = static_cast<size_t>(std::max<int64_t>(1, settings.MaxOpenHandles));
    if (s.handleFiles.contains(handle)) return;  // replaced in its place
    while (!s.handleFiles.empty() &&
           (s.handleFiles.size() >= perConnection || keptFileSlot::inUse() >= inAll)) {
        auto oldest = std::min_element(s.handleFiles.begin(), s.handleFiles.end(),
                                       [](const auto& a, const auto& b) { return a.second.lastUse < b.second.lastUse; });
        s.handleFiles.erase(oldest);
    }
}

}  // namespace

handleFile* keptFile(session& s, int64_t handle, const fileHandleAnswer& fh, bool encrypted,
                     const std::shared_ptr<const vesk::EncryptFile>& container) {
    auto it = s.handleFiles.find(handle);
    if (it == s.handleFiles.end()) return nullptr;
    handleFile& kept = it->second;
    const bool sameForm = encrypted ? container && kept.container == container : kept.container == nullptr;
    // The name in the folder the open judged still holds the file kept (a
    // conversion replaces it with another); asked of that folder, never of
    // the path, which may lead elsewhere by now.
    struct stat st {};
    if (sameForm && kept.where && kept.path == fh.path && kept.flags == fh.flag && kept.where->StatEntry(st) == 0 &&
        st.st_dev == kept.dev && st.st_ino == kept.ino) {
        kept.lastUse = ++s.handleFileUses;
        return &kept;
    }
    s.handleFiles.erase(it);
    return nullptr;
}

handleFile& keepFile(session& s, int64_t handle, const fileHandleAnswer& fh, vesk::UniqueFd fd,
                     std::shared_ptr<const vesk::EncryptFile> container, const struct stat* known) {
    struct stat st {};
    if (known != nullptr) {
        st = *known;
    } else if (::fstat(fd.get(), &st) != 0) {
        st = {};  // then it never matches again and is opened anew
    }
    makeRoom(s, handle);
    handleFile& kept = s.handleFiles[handle];
    if (!kept.slot) kept.slot = std::make_unique<keptFileSlot>();
    kept.lastUse = ++s.handleFileUses;
    kept.file.reset();
    kept.fd = std::move(fd);
    kept.path = fh.path;
    kept.flags = fh.flag;
    kept.dev = st.st_dev;
    kept.ino = st.st_ino;
    kept.where = judgedWhere(handle);
    kept.container = std::move(container);
    if (kept.container) kept.file = std::make_unique<vesk::ContainerFile>(kept.container, kept.fd.get());
    return kept;
}

void dropFile(session& s, int64_t handle) { s.handleFiles.erase(handle); }

void keepJudged(int64_t handle, std::shared_ptr<const judgedHandle> judged) {
    std::map<int64_t, std::shared_ptr<const judgedHandle>> gone;
    std::shared_ptr<const judgedHandle> replaced;  // its descriptor closes outside the lock
    {
        std::lock_guard lock(judgedSync);
        std::shared_ptr<const judgedHandle>& slot = judgedHandles[handle];
        if (slot) countHeld(*slot, false);
        replaced = std::move(slot);
        if (judged->where.folder) {
            const auto mine = heldBySession.find(judged->sessionID);
            if (heldInAll >= handleBudgetInAll() ||
                (mine != heldBySession.end() && mine->second >= handleBudgetPerConnection())) {
                judged = withoutDescriptor(*judged);
            }
        }
        countHeld(*judged, true);
        slot = std::move(judged);
        if (judgedHandles.size() < judgedSweepAt) return;
        gone.swap(judgedHandles);
        recountHeld();
    }
    // Asked outside the lock: the shared state may be another process.
    std::map<int64_t, std::shared_ptr<const judgedHandle>> live;
    for (auto& [h, j] : gone) {
        if (!getFileHandle(j->sessionID, h).path.empty()) live.emplace(h, std::move(j));
    }
    std::lock_guard lock(judgedSync);
    // What was kept meanwhile is newer.
    live.merge(judgedHandles);
    judgedHandles.swap(live);
    recountHeld();
    if (judgedHandles.size() * 2 > judgedSweepAt) judgedSweepAt = judgedHandles.size() * 2;
}

void forgetJudged(int64_t handle, const std::string& sessionID) {
    std::shared_ptr<const judgedHandle> last;  // its descriptor closes outside the lock
    std::lock_guard lock(judgedSync);
    if (auto it = judgedHandles.find(handle); it != judgedHandles.end() && it->second->sessionID == sessionID) {
        countHeld(*it->second, false);
        last = std::move(it->second);
        judgedHandles.erase(it);
    }
}

std::shared_ptr<const judgedHandle> judgedFor(int64_t handle, const std::string& sessionID) {
    std::lock_guard lock(judgedSync);
    auto it = judgedHandles.find(handle);
    if (it == judgedHandles.end() || it->second->sessionID != sessionID) return nullptr;
    return it->second;
}

namespace {

// The folder and name `judged` holds. A record past the budget of held
// folders has its folder held again into `again`, by the form its open
// judged, beneath the root with no link followed; null, with errno set, when
// it lies elsewhere by now.
const vesk::HeldPath* heldWhere(const judgedHandle& judged, vesk::Result<vesk::HeldPath>& again) {
    if (judged.where.folder) return &judged.where;
    again = vesk::HoldJudged(common.VornServerInfo.ServerInfo.ServicePath, judged.where.real);
    return again.ok() ? &again.value : nullptr;
}

}  // namespace

vesk::UniqueFd reopenHandleFile(int64_t handle, const std::string& sessionID, const fileHandleAnswer& fh) {
    return reopenHandleFile(handle, sessionID, reopenFlags(fh.flag), fh.mode);
}

vesk::UniqueFd reopenHandleFile(int64_t handle, const std::string& sessionID, int flags, mode_t mode) {
    const auto judged = judgedFor(handle, sessionID);
    if (!judged) {
        errno = ENOENT;
        return vesk::UniqueFd();
    }
    const std::string& root = common.VornServerInfo.ServerInfo.ServicePath;
    vesk::Result<vesk::HeldPath> again;
    const vesk::HeldPath* held = heldWhere(*judged, again);
    if (held == nullptr) return vesk::UniqueFd();
    vesk::UniqueFd fd = held->OpenEntry(flags | O_CLOEXEC, mode);
    if (!fd) return fd;
    // What the name holds now may be another file than the open judged, and
    // the folder may have moved: both are judged where they are.
    const auto where = vesk::OpenedPath(root, fd.get());
    if (where.err || judgePath(judged->who, where.value, pathUse::read, where.value) != pathRefusal::none) {
        errno = EACCES;
        return vesk::UniqueFd();
    }
    return fd;
}

fileEncryptionState handleEncryptionCheck(int64_t handle, const std::string& sessionID) {
    if (!serversideEncryptionActive()) return {};
    const auto judged = judgedFor(handle, sessionID);
    vesk::Result<vesk::HeldPath> again;
    const vesk::HeldPath* held = judged ? heldWhere(*judged, again) : nullptr;
    const vesk::UniqueFd fd = held != nullptr ? held->OpenEntry(O_RDONLY | O_NONBLOCK | O_CLOEXEC) : vesk::UniqueFd();
    if (fd) return fileEncryptionCheck(fd.get());
    return {true, encryptionPolicyOn(), false};
}

bool convertHandleFile(int64_t handle, const std::string& sessionID, const std::string& path, bool encrypting) {
    const auto judged = judgedFor(handle, sessionID);
    if (!judged) {
        errno = ENOENT;
        return false;
    }
    vesk::Result<vesk::HeldPath> again;
    const vesk::HeldPath* held = heldWhere(*judged, again);
    if (held == nullptr) return false;
    return encrypting ? encryptFileInPlace(path, *held) : decryptFileInPlace(path, *held);
}

}  // namespace vorn
