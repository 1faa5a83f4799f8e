#pragma once
// The web interface's per-browser session object, made by the web service's
// session factory and released by its sweeper.
//
// Requests of one browser may run at the same time, so the fields sit behind
// the session's own lock, held only to read or write them, never across a
// database, headquarters or HTTP call.
//
// Every web login of a user holds the same client session ID (registration
// reuses the ID of the same user and MAC address, and the web registers with
// the server's own MAC address). The ID is unregistered only when the last web
// session holding it lets it go, by its release or by a login as another user:
// a process-wide count of holders per ID decides, changed together with the
// registration under one lock.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vesk/crypto/rsa.h"
#include "vesk/web/web.h"
#include "vornserver/bulletin/bulletin.h"
#include "vornserver/search/fileSearchIndex.h"

namespace vorn {

// What a route reads of a web session at one moment.
struct webSessionState {
    std::string clientSessionID;  // registered by /login; empty until then
    std::string userID;           // set by /login and /mobileLogin
    // The organisation the logged-in user belonged to at his login (/login or
    // /mobileLogin): every route judges paths for it, and hands it to the file
    // layer, as the wire judges for the organisation read at its login.
    std::string orgID;
    bool logined = false;
    bool superLogined = false;  // logged in through /selfLogin; never cleared by a log-off
    // Logged in by an imaging device's token: admits the journal upload only,
    // never a route of the users.
    bool imagingDevice = false;
};

class webSession : public vesk::web::CustomSession {
public:
    webSessionState state() const;
    bool logined() const;
    bool superLogined() const;
    bool imagingDevice() const;

    // /selfLogin: logged in with the rights of the local command line.
    void selfLogin();
    // /imagingJounralingLogin after the device's token was checked.
    void imagingDeviceLogin();
    // /logoff: the browser is no longer logged in, nor with super rights.
    void logOff();

    // /login after the credentials were checked: registers the user's client
    // session (server's own MAC address, no machine name), takes a hold of its
    // ID, lets go of the ID held before, and only then writes the session. A
    // failed registration is raised and leaves the session as it was.
    void login(const std::string& userID, const std::string& orgID, const std::string& clientAddress,
               const std::string& macAddress);

    // Lets go of the session's client session ID (unregistered when no other
    // web session holds it).
    void letGo();

    // The mobile app's key exchange: the key pair of the last
    // /mobileGetPublicKey (none before it) and the app's AES key, kept until
    // the session is dropped.
    void setPrivateKey(std::shared_ptr<const vesk::RSAKeyPair> key);
    std::shared_ptr<const vesk::RSAKeyPair> privateKey() const;
    void setSecurityKey(std::string key);
    std::string securityKey() const;
    // /mobileLogin after the password was checked: logged in as `userID`, who
    // belongs to `orgID`, as /login leaves a session; the super flag and the
    // client session ID stay as they are (a phone registers none).
    void mobileLogin(const std::string& userID, const std::string& orgID);

    // The results of the last search, replaced as a whole.
    void keepSearchResults(std::vector<SearchResultFile> results);
    // The kept results i with start <= i < start + records, in order.
    std::vector<SearchResultFile> searchResultPage(int64_t start, int64_t records) const;

    // A file handle /openFile registered under the client session ID `sessionID`.
    void addOpenedHandle(const std::string& sessionID, int64_t handle);

    // Closes the handles the session opened, counts the web session down and
    // lets go of its client session ID; takes no lock of the web service.
    // Only the first call does anything.
    void Release() override;

    // A login of any kind, a key of the mobile exchange, search results or
    // an opened handle was stored: the browser needs its cookie.
    bool Stored() const override;

    // The notice board's paging state of this browser. Each page route reads
    // and rewrites it around its database query, so the page routes of one
    // browser take turns on bulletinSync, held across that query; it is never
    // held with sync_.
    std::mutex bulletinSync;
    bulletin::Session bulletinSession;

private:
    mutable std::mutex sync_;  // guards the fields below
    webSessionState state_;
    std::vector<SearchResultFile> searchResultFiles_;
    std::vector<std::pair<std::string, int64_t>> openedHandles_;  // client session ID, handle
    std::shared_ptr<const vesk::RSAKeyPair> privateKey_;
    std::string securityKey_;
    bool stored_ = false;
    bool released_ = false;
};

// The session factory: a new anonymous session, counted in the statistic
// "Web Sessions". Takes no lock of the web service.
std::shared_ptr<vesk::web::CustomSession> newWebSession();

// How many live web sessions hold the client session ID (0 when none does).
int webHoldersOf(const std::string& clientSessionID);

}  // namespace vorn
