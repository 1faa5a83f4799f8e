#include "vornserver/transfer/directTransfer.h"

#include <fcntl.h>
#include <fmt/printf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "vesk/base/fd.h"
#include "vesk/base/io.h"
#include "vesk/files/files.h"
#include "vesk/util/path.h"
#include "vornserver/hq/sharedState.h"
#include "vornserver/protocol/session.h"
#include "vornserver/storage/storagePath.h"

namespace vorn {

vesk::Result<std::string> createUploadSibling(const std::string& target) {
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {"", vesk::io::SystemError(EISDIR)};
    // The name leaves the target's own name out, so a target whose name is as
    // long as a name may be still gets a sibling.
    const std::string temp = vesk::files::TemporarySiblingPath(target);
    vesk::UniqueFd fd(::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) return {"", vesk::io::SystemError(errno)};
    return {temp, {}};
}

vesk::Error startDirectUpload(session& s, const std::string& target, const vesk::HeldPath& held, int64_t declared) {
    struct stat st {};
    if (held.StatEntry(st) == 0 && S_ISDIR(st.st_mode)) return vesk::io::SystemError(EISDIR);
    auto upload = std::make_unique<vesk::files::TemporaryEntry>();
    if (const int err = upload->create(held.folder.get(), held.name, 0666)) return vesk::io::SystemError(err);
    s.lastCreatedDirectUploadFile = target;
    s.directUpload = std::move(upload);
    s.directUploadSize = declared;
    s.directUploadFailed = false;
    return {};
}

void dropDirectUpload(session& s) {
    s.directUpload.reset();
    s.directUploadSize = 0;
    s.directUploadFailed = false;
    s.lastCreatedDirectUploadFile.clear();
}

void dropDirectDownload(session& s) {
    s.lastOpenedDirectDownloadFile.clear();
    s.directDownloadFd.reset();
    s.directDownloadWhere.reset();
}

std::optional<std::string> replaceRefusal(session& s, const std::string& target) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) return std::nullopt;
    if (s.isReadonlyFile(target)) {
        return fmt::sprintf("The file '%s' is read-only for this session, so it can't be replaced", target);
    }
    const std::string holder = whoisLockedFile(target);
    if (!holder.empty() && holder != s.userID && !isCoauthorFile(target)) {
        return fmt::sprintf("The file '%s' is locked by %s, so it can't be replaced", target, ownerText(holder));
    }
    if (!canWriteHoldFile(s.userID, target)) {
        return fmt::sprintf("The file '%s' is being written by another user, so it can't be replaced", target);
    }
    return std::nullopt;
}

}  // namespace vorn
