#include "vornserver/web/webSession.h"

#include <map>
#include <utility>

#include "vornserver/core/common.h"
#include "vornserver/hq/sharedState.h"

namespace vorn {

namespace {

// Client session ID -> the number of live web sessions holding it. The
// registrations and unregistrations of web logins run under the same lock, so
// a count and the registry never disagree. Lock order: webHoldersSync, then a
// web session's own lock.
std::mutex webHoldersSync;
std::map<std::string, int> webHolders;

// Lets go of one hold of `id` and unregisters it when it was the last; the
// caller holds webHoldersSync.
void dropHold(const std::string& id) {
    auto it = webHolders.find(id);
    if (it == webHolders.end()) return;
    if (--it->second > 0) return;
    webHolders.erase(it);
    unregisterClientSession(id);
}

}  // namespace

webSessionState webSession::state() const {
    std::lock_guard lock(sync_);
    return state_;
}

bool webSession::logined() const {
    std::lock_guard lock(sync_);
    return state_.logined;
}

bool webSession::superLogined() const {
    std::lock_guard lock(sync_);
    return state_.superLogined;
}

bool webSession::imagingDevice() const {
    std::lock_guard lock(sync_);
    return state_.imagingDevice;
}

void webSession::imagingDeviceLogin() {
    std::lock_guard lock(sync_);
    state_.imagingDevice = true;
}

void webSession::selfLogin() {
    std::lock_guard lock(sync_);
    state_.logined = true;
    state_.superLogined = true;
}

void webSession::logOff() {
    std::lock_guard lock(sync_);
    state_.logined = false;
    state_.superLogined = false;
}

void webSession::login(const std::string& userID, const std::string& orgID, const std::string& clientAddress,
                       const std::string& macAddress) {
    std::lock_guard holders(webHoldersSync);
    // A registration that raises leaves the session as it was.
    const std::string id = registerClientSession(userID, clientAddress, macAddress, "");
    std::string previous;
    {
        std::lock_guard lock(sync_);
        previous = std::exchange(state_.clientSessionID, id);
        state_.userID = userID;
        state_.orgID = orgID;
        state_.logined = true;
    }
    // A second login of the same user holds the same ID once.
    if (previous == id) return;
    ++webHolders[id];
    if (!previous.empty()) dropHold(previous);
}

void webSession::Release() {
    if (common.stat) common.stat->DecreaseCount(statNames::WebSessions);
    letGo();
}

void webSession::letGo() {
    std::string id;
    {
        std::lock_guard lock(sync_);
        id = std::exchange(state_.clientSessionID, {});
    }
    if (id.empty()) return;
    std::lock_guard holders(webHoldersSync);
    dropHold(id);
}

std::shared_ptr<vesk::web::CustomSession> newWebSession() {
    if (common.stat) common.stat->IncreaseCount(statNames::WebSessions);
    return std::make_shared<webSession>();
}

int webHoldersOf(const std::string& clientSessionID) {
    std::lock_guard lock(webHoldersSync);
    auto it = webHolders.find(clientSessionID);
    return it == webHolders.end() ? 0 : it->second;
}

}  // namespace vorn
