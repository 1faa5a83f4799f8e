#include "vornserver/state/trash.h"

#include <algorithm>

#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"

namespace vorn {

namespace {

// max(column) of a table, 0 when the table is empty.
int64_t largest(const char* query) {
    auto [rec, err] = common.db.QueryCol(query);
    checkErr(err);
    return rec.Int64At(0);
}

}  // namespace

int64_t makeNewTrashUID() {
    std::lock_guard lock(common.commonSync);
    if (common.seedUID != 0) return ++common.seedUID;

    const config::server& s = common.VornServerInfo.ServerInfo;
    int64_t seed = largest("select max(ti_fullpath) from trash_info");
    // The vault modes key vault_trash rows with the same counter.
    if (s.VaultMode || s.VaultCloudMode) seed = std::max(seed, largest("select max(id) from vault_trash"));
    common.seedUID = std::max<int64_t>(seed, 0) + 1;
    return common.seedUID;
}

}  // namespace vorn
