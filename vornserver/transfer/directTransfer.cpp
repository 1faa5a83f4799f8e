/*
 * Moves a session's direct upload and download slots between empty and filled, and decides what
 * may replace a stored file and in which form. The fields of a slot change together, so path,
 * output and declared size describe one upload. Both functions that make an output set it only on
 * success.
 */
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
#include "vornserver/core/common.h"
#include "vornserver/crypto/encryptionSwitching.h"
#include "vornserver/hq/sharedState.h"
#include "vornserver/protocol/session.h"
#include "vornserver/storage/storagePath.h"

namespace vorn {

vesk::Error createUploadEntry(const vesk::HeldPath& held, std::unique_ptr<vesk::files::TemporaryEntry>& out) {
    struct stat st {};
    // A failed stat is not an error here: a missing entry is the normal case of a new file.
    if (held.StatEntry(st) == 0 && S_ISDIR(st.st_mode)) return vesk::io::SystemError(EISDIR);
    auto upload = std::make_unique<vesk::files::TemporaryEntry>();
    if (const int err = upload->create(held.folder.get(), held.name, 0666)) return vesk::io::SystemError(err);
    out = std::move(upload);
    return {};
}

vesk::Error startDirectUpload(session& s, const std::string& target, const vesk::HeldPath& held, int64_t declared) {
    std::unique_ptr<vesk::files::TemporaryEntry> upload;
    // On failure the slot stays as it was, so a caller that wants an earlier upload gone must drop
    // it itself.
    if (vesk::Error err = createUploadEntry(held, upload)) return err;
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
    // lstat judges the entry itself, so a dangling link counts as existing.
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

vesk::Error storedForm(vesk::files::TemporaryEntry& upload, std::unique_ptr<vesk::files::TemporaryEntry>& out) {
    // The upload has no name, so the check reaches it through its descriptor.
    const std::string self = vesk::DescriptorPath(upload.fd());
    const fileEncryptionState state = fileEncryptionCheck(self);
    // Success with an empty `out` tells the caller to store the upload as it is.
    if (!state.kelmAppliance || !state.encryptPolicy || state.fileEncrypted) return {};
    const auto container = common.encryptFile.load();
    // Failing here keeps plain content from being stored where the policy wants a container.
    if (!container) return vesk::fail("The file encryption key is not known yet");
    auto sealed = std::make_unique<vesk::files::TemporaryEntry>();
    if (const int err = sealed->create(upload.folder(), upload.name(), 0666)) return vesk::io::SystemError(err);
    if (vesk::Error err = container->EncryptInto(upload.fd(), sealed->fd())) return err;
    out = std::move(sealed);
    return {};
}

}  // namespace vorn
