#include "vornserver/background/foldersize.h"

#include "vornserver/core/loggers.h"
#include "vornserver/state/userNames.h"

namespace vorn {
namespace {

std::mutex fsSync;
std::deque<std::string> fsQueue;  // under fsSync

}  // namespace

void fsPush(const std::string& folder, const std::string& userID) {
    std::string name = getUserName(userID);
    std::lock_guard lock(fsSync);
    for (const auto& waiting : fsQueue) {
        if (waiting == folder) return;
    }
    infolog.Printf("User[%s] Reserved scrutinize size of the folder '%s'", name, folder);
    fsQueue.push_back(folder);
}

std::deque<std::string> fsWaiting() {
    std::lock_guard lock(fsSync);
    return fsQueue;
}

}  // namespace vorn
