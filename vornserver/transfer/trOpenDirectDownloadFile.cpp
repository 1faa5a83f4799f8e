#include "vornserver/transfer/trOpenDirectDownloadFile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "vesk/base/fd.h"
#include "vesk/base/io.h"
#include "vesk/container/encrypt_file.h"
#include "vornserver/core/common.h"
#include "vornserver/crypto/encryptionSwitching.h"
#include "vornserver/protocol/session.h"
#include "vornserver/storage/secretFolder.h"
#include "vornserver/storage/storagePath.h"

namespace vorn {

void trOpenDirectDownloadFile::setVars() {
    sessionbase::setVars();
    req = {&path};
    res.push_back(&size);
}

bool trOpenDirectDownloadFile::process(session& s) {
    auto resolved = serverPathsOf(path.v, false);
    if (resolved.err) return refuse(invalidRequestText);
    const std::string& file = resolved.value.named;
    if (!isAccessiblePathEx(s.orgID, s.userID, file, resolved.value.resolved)) {
        return failInfo(s, "The path '%s' can't be accessed by the user", file);
    }
    // Without blocking: a special file must not hold the connection's task.
    vesk::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        s.lastOpenedDirectDownloadFile.clear();
        return failErr(s, "Can't open a direct download file '%s'. error: %s", path.v, vesk::io::ErrnoText(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        s.lastOpenedDirectDownloadFile.clear();
        return failErr(s, "Can't access a direct download file '%s'. error: %s", path.v, vesk::io::ErrnoText(errno));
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
    return succeed();
}

}  // namespace vorn
