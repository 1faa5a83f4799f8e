#include "vornserver/transfer/trOpenDirectDownloadFile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "vesk/base/fd.h"
#include "vesk/base/io.h"
#include "vesk/container/encrypt_file.h"
#include "vesk/util/path.h"
#include "vornserver/core/common.h"
#include "vornserver/crypto/encryptionSwitching.h"
#include "vornserver/protocol/session.h"
#include "vornserver/storage/secretFolder.h"
#include "vornserver/storage/storagePath.h"
#include "vornserver/transfer/directTransfer.h"

namespace vorn {

void trOpenDirectDownloadFile::setVars() {
    sessionbase::setVars();
    req = {&path};
    res.push_back(&size);
}

bool trOpenDirectDownloadFile::process(session& s) {
    auto resolved = serverPathsOf(path.v, false, true);
    if (resolved.err) return refuse(invalidRequestText);
    const std::string& file = resolved.value.named;
    if (!isAccessiblePathEx(s.orgID, s.userID, file, resolved.value.resolved)) {
        return failInfo(s, "The path '%s' can't be accessed by the user", file);
    }
    // The file is opened where the decision judged it, in the folder the walk
    // held, and the chunks come from that descriptor: the path may lead
    // elsewhere by then. A folder that lies elsewhere already was moved
    // since it was judged. Without blocking: a special file must not hold
    // the connection's task.
    auto held = vesk::HoldJudged(common.VornServerInfo.ServerInfo.ServicePath, resolved.value,
                                 resolved.value.resolved);
    vesk::UniqueFd fd = held.ok() ? held.value.OpenEntry(O_RDONLY | O_NONBLOCK | O_CLOEXEC) : vesk::UniqueFd();
    if (!fd) {
        const int err = errno;
        dropDirectDownload(s);
        return failErr(s, "Can't open a direct download file '%s'. error: %s", path.v, vesk::io::ErrnoText(err));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        const int err = errno;
        dropDirectDownload(s);
        return failErr(s, "Can't access a direct download file '%s'. error: %s", path.v, vesk::io::ErrnoText(err));
    }
    // The chunks of a stored container come deciphered, so the size is the
    // plain content's; a plain file converted at the first chunk keeps it.
    int64_t shown = st.st_size;
    if (serversideEncryptionActive()) {
        const std::shared_ptr<const vesk::EncryptFile> container = common.encryptFile.load();
        if (container) {
            if (std::optional<uint64_t> plain = container->readHeader(fd.get())) shown = static_cast<int64_t>(*plain);
        }
    }
    size.v = shown;
    s.lastOpenedDirectDownloadFile = file;
    s.directDownloadFd = std::move(fd);
    s.directDownloadWhere = std::make_shared<const vesk::HeldPath>(std::move(held.value));
    return succeed();
}

}  // namespace vorn
