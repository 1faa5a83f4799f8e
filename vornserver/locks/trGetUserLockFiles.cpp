#include "vornserver/locks/trGetUserLockFiles.h"

#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/protocol/session.h"
#include "vornserver/storage/secretFolder.h"
#include "vornserver/storage/storagePath.h"

namespace vorn {

void trGetUserLockFiles::setVars() {
    sessionbase::setVars();
    lockFiles.vars = {&path, &since};
    res.push_back(&lockFiles);
}

bool trGetUserLockFiles::process(session& s) {
    auto [rows, err] = common.db.Query("select file, since from lock_file where user_id = ?", s.userID);
    checkErr(err);
    lockFiles.reset();
    while (rows.Next()) {
        // As the lock list: a lock inside a secret folder is not shown to a
        // user kept out of it.
        if (!isAccessiblePathEx(s.orgID, s.userID, rows.StringAt(0))) continue;
        path.v = clientPathOf(rows.StringAt(0));
        since.v = sinceText(rows.TimeAt(1));
        checkErr(lockFiles.push());
    }
    return succeed();
}

}  // namespace vorn
