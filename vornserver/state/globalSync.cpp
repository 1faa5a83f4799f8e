// The lock of the in-process shared state and the emptying of its tables.

#include "vornserver/state/globalSync.h"

#include "vornserver/state/coauthor.h"
#include "vornserver/state/encryptSwitching.h"
#include "vornserver/state/holdfile.h"
#include "vornserver/state/lockFiles.h"
#include "vornserver/state/sessionRegistry.h"

namespace vorn {

std::mutex globalSync;

void initHqGlobal() {
    {
        globalGuard held;
        clientSessions.clear();
        clientSessionIDs.clear();
        lockFiles.clear();
        accessFiles.clear();
        coauthorFiles.clear();
    }
    clearEncryptSwitchingFiles();
    holdfile::Init();
}

}  // namespace vorn
