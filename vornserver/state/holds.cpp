// The in-process hold operations. The co-authoring test takes globalSync and
// is made before the registry's lock, never inside it.

#include "vornserver/state/holds.h"

#include "vornserver/state/coauthor.h"
#include "vornserver/state/holdfile.h"

namespace vorn {

void hqHoldFile(int64_t handle, int holdType, const std::string& fileName, const std::string& userID,
                bool /*registerOnDB*/) {
    if (hqIsCoauthorFile(fileName)) return;
    holdfile::Add(handle, holdType, fileName, userID);
}

bool hqReserveWriteHoldFile(int64_t handle, const std::string& userID, const std::string& fileName) {
    if (hqIsCoauthorFile(fileName)) return true;
    return holdfile::AddWriteUnlessHeld(handle, fileName, userID);
}

void hqReleaseHoldFile(int64_t handle) { holdfile::DeleteByHandle(handle); }

void hqDropHoldFile(const std::string& fileName) { holdfile::DeleteByHash(fileName); }

void hqReleaseHoldFiles(const std::string& userID) { holdfile::DeleteByUserID(userID); }

bool hqCanWriteHoldFile(const std::string& userID, const std::string& fileName) {
    return holdfile::CountSimPath(fileName, userID) < 1;
}

}  // namespace vorn
