/*
 * Turns a client's path into a held file system entry and runs the access, mode, owner and time
 * calls on that entry. A request first gets its confined path, judges it, then trades it for a
 * hold. Each setter opens its own descriptor from the hold and closes it on return, so nothing
 * stays open between calls. A failed open and a failed call both come out as -1.
 */
#include "vornserver/attributes/posixCalls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include "vesk/base/fd.h"
#include "vornserver/core/common.h"
#include "vornserver/storage/storagePath.h"

namespace vorn {

vesk::Result<vesk::ConfinedPath> posixPath(std::string_view clientPath) {
    if (clientPath.empty()) return {{}, vesk::fail(invalidRequestText)};
    return serverPathsOf(clientPath, false, true);
}

namespace {

// The entry itself by a descriptor that reads nothing: what it names is fixed
// at the open, whatever the name holds afterwards.
vesk::UniqueFd entryOf(const vesk::HeldPath& file) { return file.OpenEntry(O_PATH); }

}  // namespace

vesk::HeldPath heldPosixPath(vesk::ConfinedPath& judged) {
    auto held = vesk::HoldJudged(common.VornServerInfo.ServerInfo.ServicePath, judged, judged.resolved);
    return held.ok() ? std::move(held.value) : vesk::HeldPath{};
}

vesk::UniqueFd xattrTarget(const vesk::HeldPath& file) {
    if (!file.folder) return vesk::UniqueFd();
    return file.OpenEntry(O_RDONLY | O_NONBLOCK);
}

int setAccess(const vesk::HeldPath& file, int mode) {
    vesk::UniqueFd fd = entryOf(file);
    // The call goes through the descriptor's path, so it reaches the opened entry whatever its
    // name now holds. A failed open skips the call.
    return fd && ::access(vesk::DescriptorPath(fd.get()).c_str(), mode) == 0 ? 0 : -1;
}

int setChmod(const vesk::HeldPath& file, uint32_t mode) {
    vesk::UniqueFd fd = entryOf(file);
    // fchmod refuses an O_PATH descriptor, so the mode is set through the descriptor's path
    // instead.
    return fd && ::chmod(vesk::DescriptorPath(fd.get()).c_str(), mode) == 0 ? 0 : -1;
}

int setChown(const vesk::HeldPath& file, int32_t owner, int32_t group) {
    vesk::UniqueFd fd = entryOf(file);
    // With AT_EMPTY_PATH the empty name means the descriptor itself. An owner or group of -1
    // leaves that one unchanged.
    return fd && ::fchownat(fd.get(), "", static_cast<uid_t>(owner), static_cast<gid_t>(group), AT_EMPTY_PATH) == 0
               ? 0
               : -1;
}

int setUtimens(const vesk::HeldPath& file, long lastAccessSec, long lastAccessNsec, long lastModifySec,
               long lastModifyNsec) {
    // futimens does not accept an O_PATH descriptor, so this needs a real open; O_NONBLOCK keeps
    // that open from waiting on a FIFO.
    vesk::UniqueFd fd = file.OpenEntry(O_RDWR | O_NONBLOCK);
    if (fd.get() < 0) return -1;
    const timespec times[2] = {{lastAccessSec, lastAccessNsec}, {lastModifySec, lastModifyNsec}};
    return ::futimens(fd.get(), times) == 0 ? 0 : -1;
}

}  // namespace vorn
