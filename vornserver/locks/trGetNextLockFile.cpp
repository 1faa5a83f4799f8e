/*
 * Answers LP04 from the snapshot in the session, without a new query.
 */
#include "vornserver/locks/trGetNextLockFile.h"

#include "vornserver/locks/trGetFirstLockFile.h"
#include "vornserver/protocol/session.h"
#include "vornserver/storage/storagePath.h"

namespace vorn {

void trGetNextLockFile::setVars() {
    sessionbase::setVars();
    res.insert(res.end(), {&filePath, &userID, &userName, &since});
}

bool trGetNextLockFile::process(session& s) {
    // After the last of three entries the position is 3, equal to the size, so the next call fails
    // with an empty message.
    if (s.resultLockFilePos < 0 || static_cast<size_t>(s.resultLockFilePos) >= s.resultLockFiles.size()) {
        return fail(s, "");
    }
    handOutLockFile(s.resultLockFiles[static_cast<size_t>(s.resultLockFilePos)], filePath, userID, userName, since);
    ++s.resultLockFilePos;
    return succeed();
}

}  // namespace vorn
