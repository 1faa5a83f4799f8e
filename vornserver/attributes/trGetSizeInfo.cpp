/*
 * Answers the free, total and used size of a path the user may access. The path is resolved and
 * judged first, then held, and the session supplies the used size for that held entry. The free
 * size depends on the used one in vault mode, so the measuring comes before it, and each number is
 * split in two for the answer.
 */
#include "vornserver/attributes/trGetSizeInfo.h"

#include <algorithm>

#include "vesk/util/path.h"
#include "vornserver/core/common.h"
#include "vornserver/protocol/session.h"
#include "vornserver/storage/secretFolder.h"
#include "vornserver/storage/storagePath.h"

namespace vorn {
namespace {

// Splits a 64-bit size into two 32-bit fields. 7 GiB is 7516192768, which gives high 1 and low
// 3221225472; the low half is stored as -1073741824, so a reader must take it as unsigned.
void halves(int64_t value, varInt32& low, varInt32& high) {
    const auto bits = static_cast<uint64_t>(value);
    low.v = static_cast<int32_t>(static_cast<uint32_t>(bits & 0xffffffffu));
    high.v = static_cast<int32_t>(static_cast<uint32_t>(bits >> 32));
}

}  // namespace

void trGetSizeInfo::setVars() {
    sessionbase::setVars();
    req.push_back(&dir);
    for (varInt32* v : {&freeSizeLow, &freeSizeHigh, &totalSizeLow, &totalSizeHigh, &usedSizeLow, &usedSizeHigh})
        res.push_back(v);
}

bool trGetSizeInfo::process(session& s) {
    auto folder = serverPathsOf(dir.v, true, true);
    if (!folder.ok()) return refuse("Invalid request");
    const std::string& p = folder.value.named;
    if (!isAccessiblePathEx(s.orgID, s.userID, p, folder.value.resolved)) {
        return failInfo(s, "The path '%s' can't be accessed by the user", p);
    }
    // The size told, and the one measured, is of the entry judged here.
    auto held = vesk::HoldJudged(common.VornServerInfo.ServerInfo.ServicePath, folder.value, folder.value.resolved);
    auto used = s.getJudgedFolderSize(p, held);
    if (!used.ok()) return failWarn(s, "Requested size info. for the path '%s'. %s", p, used.err.text());
    int64_t freeBytes = 1;
    int64_t total = 1;
    if (common.VornServerInfo.ServerInfo.VaultMode) {
        // Over the quota the answer is no free space, never a negative read as
        // a huge pair of halves.
        freeBytes = std::max<int64_t>(0, (common.VornServerInfo.ServerInfo.StorageSize << 30) - used.value);
        // In vault mode the total is 0; otherwise free and total both stay at 1.
        total = 0;
    }
    halves(freeBytes, freeSizeLow, freeSizeHigh);
    halves(total, totalSizeLow, totalSizeHigh);
    halves(used.value, usedSizeLow, usedSizeHigh);
    return succeed();
}

}  // namespace vorn
