#include "vornserver/web/webSession.h"

#include <algorithm>
#include <map>
#include <utility>

#include "vornserver/core/common.h"
#include "vornserver/core/loggers.h"
#include "vornserver/files/trClose.h"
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
    stored_ = true;
    state_.imagingDevice = true;
}

void webSession::selfLogin() {
    std::lock_guard lock(sync_);
    stored_ = true;
    state_.logined = true;
    state_.superLogined = true;
}

void webSession::logOff() {
    std::lock_guard lock(sync_);
    state_.logined = false;
    state_.superLogined = false;
}

void webSession::setPrivateKey(std::shared_ptr<const vesk::RSAKeyPair> key) {
    std::lock_guard lock(sync_);
    stored_ = true;
    privateKey_ = std::move(key);
}

std::shared_ptr<const vesk::RSAKeyPair> webSession::privateKey() const {
    std::lock_guard lock(sync_);
    return privateKey_;
}

void webSession::setSecurityKey(std::string key) {
    std::lock_guard lock(sync_);
    stored_ = true;
    securityKey_ = std::move(key);
}

std::string webSession::securityKey() const {
    std::lock_guard lock(sync_);
    return securityKey_;
}

void webSession::mobileLogin(const std::string& userID, const std::string& orgID) {
    std::lock_guard lock(sync_);
    stored_ = true;
    state_.userID = userID;
    state_.orgID = orgID;
    state_.logined = true;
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
        stored_ = true;
    }
    // A second login of the same user holds the same ID once.
    if (previous == id) return;
    ++webHolders[id];
    if (!previous.empty()) dropHold(previous);
}

void webSession::keepSearchResults(std::vector<SearchResultFile> results) {
    std::lock_guard lock(sync_);
    stored_ = true;
    searchResultFiles_ = std::move(results);
}

std::vector<SearchResultFile> webSession::searchResultPage(int64_t start, int64_t records) const {
    std::vector<SearchResultFile> page;
    if (records <= 0) return page;
    std::lock_guard lock(sync_);
    const int64_t count = static_cast<int64_t>(searchResultFiles_.size());
    // Bounds computed without overflow: start + records may pass the 64-bit range.
    const int64_t first = std::max<int64_t>(start, 0);
    const int64_t end = start > count - records ? count : start + records;
    for (int64_t i = first; i < end; ++i) page.push_back(searchResultFiles_[static_cast<size_t>(i)]);
    return page;
}

void webSession::addOpenedHandle(const std::string& sessionID, int64_t handle) {
    std::lock_guard lock(sync_);
    stored_ = true;
    openedHandles_.emplace_back(sessionID, handle);
}

bool webSession::Stored() const {
    std::lock_guard lock(sync_);
    return stored_;
}

void webSession::Release() {
    std::vector<std::pair<std::string, int64_t>> handles;
    std::string userID;
    {
        std::lock_guard lock(sync_);
        if (std::exchange(released_, true)) return;
        handles = std::exchange(openedHandles_, {});
        userID = state_.userID;
    }
    if (common.stat) common.stat->DecreaseCount(statNames::WebSessions);
    // A handle closed by other means already is only a warning line.
    for (const auto& [sessionID, handle] : handles) {
        try {
            globalClose("", handle, 0, 0, 0, 0, sessionID, 2, userID, "", nullptr);
        } catch (const std::exception& e) {
            errlog.Printf("Can't close the file handle %d of a released web session. %s", handle, e.what());
        }
    }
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
