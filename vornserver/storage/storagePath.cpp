/*
 * Turns the paths clients send into server paths confined under ServicePath, and turns stored
 * paths, sizes and times back into what a client is shown. A client path goes through
 * serverPathsOf, which walks it once and walks again only when the disk spells the last element
 * differently; serverPathOf keeps just the named form of that result. The root is read from the
 * shared `common` on each call that needs it and is not cached here. The functions that take a
 * vesk::HeldPath work on the held entry, not on its path text.
 */
#include "vornserver/storage/storagePath.h"

#include <fcntl.h>
#include <fmt/printf.h>
#include <sys/stat.h>

#include <ctime>
#include <memory>
#include <optional>

#include "vesk/util/path.h"
#include "vornserver/core/common.h"
#include "vornserver/core/util.h"
#include "vornserver/crypto/encryptionSwitching.h"
#include "vornserver/hq/sharedState.h"
#include "vornserver/state/userNames.h"

namespace vorn {

vesk::Result<vesk::ConfinedPath> serverPathsOf(std::string_view clientPath, bool resolveCase, bool holdFolder) {
    const std::string& root = common.VornServerInfo.ServerInfo.ServicePath;
    // Without a root there is nothing to confine the path to, so it is refused before any walk.
    if (root.empty()) return {{}, vesk::fail(invalidRequestText)};
    auto confined = vesk::ConfineAndResolve(root, clientPath, holdFolder);
    // The walk's own error is dropped: the caller gets the one fixed text whatever the cause.
    if (confined.err) return {{}, vesk::fail(invalidRequestText)};
    // The walk has just found every element as named: that is its spelling.
    if (!resolveCase || confined.value.found) return confined;
    // The folder the walk holds is the named one when no link lay on the way.
    const int folder =
        confined.value.folder && confined.value.entry == confined.value.named ? confined.value.folder.get() : -1;
    std::string spelled = caseSensitivePath(confined.value.named, true, folder);
    // Nothing was respelled, as with a name that has no match on disk, so the first walk's result
    // still stands.
    if (spelled == confined.value.named) return confined;
    // Another spelling is another entry of the folder, which may be a link
    // that leads elsewhere.
    auto again = vesk::ConfineAndResolveFull(root, spelled, holdFolder);
    // With a link `Out` leading outside, the name `out` passes the first walk as a missing entry
    // and is refused only here.
    if (again.err) return {{}, vesk::fail(invalidRequestText)};
    return again;
}

vesk::ConfinedPath storedPathForms(const std::string& fullPath) {
    const std::string& root = common.VornServerInfo.ServerInfo.ServicePath;
    // Only the values are taken, so a form that cannot be resolved does not fail the whole call.
    return {fullPath, vesk::ResolveFullPath(root, fullPath, true).value,
            vesk::ResolveFullPath(root, fullPath, false).value};
}

vesk::ConfinedPath spelledOnDisk(vesk::ConfinedPath confined) {
    std::string spelled = caseSensitivePath(confined.named);
    // Returning the argument keeps the folder it may hold; storedPathForms fills only the three
    // path forms, so a new spelling comes back without one.
    if (spelled == confined.named) return confined;
    return storedPathForms(spelled);
}

vesk::Result<std::string> serverPathOf(std::string_view clientPath, bool resolveCase) {
    auto paths = serverPathsOf(clientPath, resolveCase);
    return {std::move(paths.value.named), std::move(paths.err)};
}

std::string ownerText(const std::string& userID) { return fmt::sprintf("%s(%s)", getUserName(userID), userID); }

namespace {

void fillFileInfo(const struct stat& st, FileInfo& info) {
    info.mode = st.st_mode;
    info.nlink = static_cast<int64_t>(st.st_nlink);
    info.atime = st.st_atim.tv_sec;
    info.mtime = st.st_mtim.tv_sec;
    info.ctime = st.st_ctim.tv_sec;
    info.size = st.st_size;
}

}  // namespace

// On failure `info` keeps its earlier contents, so look at the return value before using it.
int getFileInfo(const std::string& path, FileInfo& info) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    fillFileInfo(st, info);
    return 0;
}

int getFileInfo(const vesk::HeldPath& held, FileInfo& info) {
    struct stat st {};
    // An invalid hold keeps the errno of the failed hold.
    if (!held.folder || held.StatEntry(st) != 0) return -1;
    fillFileInfo(st, info);
    return 0;
}

// Each step that cannot be carried out falls back to `sizeOnDisk`, so a caller never has an error
// to handle here.
int64_t logicalSize(const vesk::HeldPath& held, int64_t sizeOnDisk) {
    if (!held.folder || !encryptionPolicyOn()) return sizeOnDisk;
    // The local shared_ptr keeps this container object alive through the read, even if the shared
    // one is replaced meanwhile.
    const std::shared_ptr<const vesk::EncryptFile> container = common.encryptFile.load();
    if (!container) return sizeOnDisk;
    // O_NONBLOCK keeps the open from waiting on a FIFO; the type is then checked on the open
    // descriptor, so what is checked is what is read.
    const vesk::UniqueFd fd = held.OpenEntry(O_RDONLY | O_NONBLOCK);
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return sizeOnDisk;
    const std::optional<uint64_t> stored = container->readHeader(fd.get());
    return stored ? static_cast<int64_t>(*stored) : sizeOnDisk;
}

std::string sinceText(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    // floor, not a truncating cast, keeps the rest between 0 and 999999999 also before 1970: -0.5
    // s gives -1 s and 500000000 ns.
    const auto secs = floor<seconds>(t);
    const auto nanos = duration_cast<nanoseconds>(t - secs).count();
    const time_t tt = system_clock::to_time_t(system_clock::time_point(secs));
    std::tm tm{};
    localtime_r(&tt, &tm);
    std::string text = fmt::sprintf("%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                    tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (nanos != 0) {
        // Padding to nine digits keeps the leading zeros: 120000 ns becomes "000120000" and, with
        // its trailing zeros cut, "00012".
        std::string fraction = fmt::sprintf("%09d", static_cast<long long>(nanos));
        fraction.erase(fraction.find_last_not_of('0') + 1);
        text += "." + fraction;
    }
    // The offset in seconds east of UTC that applies at this very time, so daylight saving is
    // already counted in.
    const long offset = tm.tm_gmtoff;
    if (offset == 0) return text + "Z";
    // The sign is taken off before dividing and written separately: 19800 s gives 330 minutes and
    // "+05:30", -18000 s gives "-05:00".
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    return text + fmt::sprintf("%c%02d:%02d", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

std::string clientPathOf(const std::string& fullPath) {
    // Cleaning drops a trailing slash, so "/storage/" and "/storage" cut the same length.
    const std::string root = vesk::CleanPath(common.VornServerInfo.ServerInfo.ServicePath);
    if (common.VornServerInfo.ServerInfo.ServicePath.empty() || fullPath.empty()) return fullPath;
    const std::string clean = vesk::CleanPath(fullPath);
    if (!vesk::PathWithin(root, clean)) return fullPath;
    // Cutting a root of one character would take the leading slash with it and turn "/a/b" into
    // "a/b".
    if (root == "/") return clean;
    return clean.substr(root.size());
}

}  // namespace vorn
