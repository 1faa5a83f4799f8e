/*
 * Answers LP02 by copying one entry of the global lock policy, picked by a zero-based index, into
 * the answer fields.
 */
#include "vornserver/locks/trGetLockPolicy.h"

#include "vornserver/core/common.h"
#include "vornserver/storage/storagePath.h"

namespace vorn {

void trGetLockPolicy::setVars() {
    sessionbase::setVars();
    req = {&index};
    res.insert(res.end(), {&ext, &module, &alwaysWarning});
}

bool trGetLockPolicy::process(session& s) {
    const auto& entries = common.LockPolicyInfo.DocumentInfos;
    // The sign is tested before the cast, which would turn -1 into a huge number.
    if (index.v < 0 || static_cast<size_t>(index.v) >= entries.size()) {
        return failErr(s, "Can't find a lock policy by index %d", index.v);
    }
    const config::document& entry = entries[static_cast<size_t>(index.v)];
    ext.v = entry.Ext;
    module.v = entry.Module;
    alwaysWarning.set(entry.AlwaysWarning);
    return succeed();
}

}  // namespace vorn
