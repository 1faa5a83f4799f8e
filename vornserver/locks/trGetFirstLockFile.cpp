#include "vornserver/locks/trGetFirstLockFile.h"

#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/state/userNames.h"
#include "vornserver/storage/secretFolder.h"
#include "vornserver/storage/storagePath.h"

namespace vorn {

void handOutLockFile(const resultLockFile& entry, varText& filePath, varText& userID, varText& userName,
                     varText& since) {
    filePath.v = entry.file;
    userID.v = entry.userID;
    userName.v = getUserName(entry.userID);
    since.v = entry.since;
}

void trGetFirstLockFile::setVars() {
    sessionbase::setVars();
    req = {&path, &includeInstantLock};
    res.insert(res.end(), {&filePath, &userID, &userName, &since});
}

bool trGetFirstLockFile::process(session& s) {
    s.resultLockFiles.clear();
    s.resultLockFilePos = 0;

    // The prefix is the client's text as it stands (LIKE wildcards included),
    // always bound as a value; the stored paths are full server paths.
    auto [rows, err] =
        includeInstantLock.v == "1"
            ? common.db.Query(
                  "select user_id, file, since from lock_file where file like concat(?, '%') "
                  "union select user_id, file, since from hold_file where file like "
                  "concat(?, '%')",
                  path.v, path.v)
            : common.db.Query("select user_id, file, since from lock_file where file like concat(?, '%')", path.v);
    checkErr(err);
    while (rows.Next()) {
        resultLockFile entry{rows.StringAt(0), rows.StringAt(1), sinceText(rows.TimeAt(2))};
        // A lock inside a secret folder is not shown to a user kept out of it.
        if (!isAccessiblePathEx(s.orgID, s.userID, entry.file)) continue;
        s.resultLockFiles.push_back(std::move(entry));
    }
    if (s.resultLockFiles.empty()) return failInfo(s, "There is no lock file");

    handOutLockFile(s.resultLockFiles.front(), filePath, userID, userName, since);
    s.resultLockFilePos = 1;
    return succeed();
}

}  // namespace vorn
