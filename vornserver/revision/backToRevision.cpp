#include "vornserver/revision/backToRevision.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "vesk/base/fd.h"
#include "vesk/base/io.h"
#include "vesk/crypto/hash.h"
#include "vesk/files/files.h"
#include "vesk/util/path.h"
#include "vornserver/core/common.h"
#include "vornserver/hq/sharedState.h"
#include "vornserver/revision/createRevision.h"
#include "vornserver/storage/fileTree.h"
#include "vornserver/storage/revisionRows.h"

namespace vorn {

int backToRevision(const std::string& userID, const vesk::HeldPath& held, const std::string& physicalPath, int seq) {
    if (!whoisLockedFile(physicalPath).empty()) return -1;

    int v = createRevision(userID, held, physicalPath, true, "");
    if (v == 0) return 0;
    const int64_t hash = vesk::StringHash(physicalPath);
    const auto& db = common.db;
    if (v == -1) {
        // The content equals the newest revision, which holds it already. A
        // failed read counts as no row.
        auto [top, err] = db.QueryCol("select ifnull(max(seq), 0) from revision_info where file_hash = ?", hash);
        v = err ? 0 : static_cast<int>(top.Int64At(0));
    }

    auto [row, err] =
        db.QueryCol("select revision_path from revision_info where file_hash = ? and seq = ?", hash, seq);
    const std::string revisionFile = err ? "" : row.StringAt(0);
    if (revisionFile.empty()) return -1;
    auto source = revisionFilePath(revisionFile);
    struct stat st {};
    if (!source.ok() || ::stat(source.value.c_str(), &st) != 0) return -1;

    // Written into an unnamed file of the folder held for the stored file and
    // put over it in one step: a reader sees the old content or the whole
    // revision, and no name is looked up again.
    vesk::UniqueFd in(::open(source.value.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    vesk::files::TemporaryEntry out;
    if (!held.folder || !in || out.create(held.folder.get(), held.name, 0666) != 0 ||
        vesk::io::CopyAll(in.get(), out.fd())) {
        return -1;
    }
    const struct timespec times[2] = {st.st_mtim, st.st_mtim};
    ::futimens(out.fd(), times);
    if (out.commit(true) != 0) return -1;
    return v;
}

}  // namespace vorn
