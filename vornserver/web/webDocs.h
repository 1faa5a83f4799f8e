#pragma once
// The route dispatcher of the web interface, the one callback the web service
// hands every request to, with its route table and the guards the routes pass
// first.
//
// Every route key of the interface is in one table with its guard and its
// handler; a route whose handler is not built yet answers like a path that
// names no route. Paths are compared whole and case-sensitively: no prefix,
// no pattern, no method.

#include <cstdint>
#include <span>
#include <string>

#include "vesk/web/web.h"
#include "vornserver/core/config.h"
#include "vornserver/web/webSession.h"

namespace vorn {

// The handlers of the routes. The record holds nothing: the dispatcher calls
// the methods on one shared value. Each writes exactly one answer.
struct webDoc {
    // Login and session routes.
    void login(vesk::web::Param& param, webSession& ws);
    void auth(vesk::web::Param& param, webSession& ws);
    void selfLogin(vesk::web::Param& param, webSession& ws);
    void isSessionAlive(vesk::web::Param& param, webSession& ws);
    void logOff(vesk::web::Param& param, webSession& ws);
    void getActiveConnections(vesk::web::Param& param, webSession& ws);
    void getActiveSessions(vesk::web::Param& param, webSession& ws);
    void shutdown(vesk::web::Param& param, webSession& ws);
    void modeChange(vesk::web::Param& param, webSession& ws);

    // Mobile key exchange and login.
    void mobileGetPublicKey(vesk::web::Param& param, webSession& ws);
    void mobileSetSecurityKey(vesk::web::Param& param, webSession& ws);
    void mobileLogin(vesk::web::Param& param, webSession& ws);

    // Takeout routes of the browser and the mobile app, and the app's icons.
    void requestTakeoutDocuments(vesk::web::Param& param, webSession& ws);
    void approvalTakeoutDocuments(vesk::web::Param& param, webSession& ws);
    void mobileGetRequestTakeoutDocumentsList(vesk::web::Param& param, webSession& ws);
    void mobileGetRequestTakeoutDocumentsInfo(vesk::web::Param& param, webSession& ws);
    void mobileGetIconFileList(vesk::web::Param& param, webSession& ws);
    void mobileGetIcon(vesk::web::Param& param, webSession& ws);

    // Imaging device registration and journaling.
    void registerImagingKelm(vesk::web::Param& param, webSession& ws);
    void approvalImagingKelmRegistration(vesk::web::Param& param, webSession& ws);
    void confirmedImagingKelmRegistration(vesk::web::Param& param, webSession& ws);
    void imagingKelmJournalingLogin(vesk::web::Param& param, webSession& ws);
    void imagingJournaling(vesk::web::Param& param, webSession& ws);

    // File routes.
    void getFiles(vesk::web::Param& param, webSession& ws);
    void getFileSize(vesk::web::Param& param, webSession& ws);
    void getFileInfo(vesk::web::Param& param, webSession& ws);
    void createFolder(vesk::web::Param& param, webSession& ws);
    void createFile(vesk::web::Param& param, webSession& ws);
    void openFile(vesk::web::Param& param, webSession& ws);
    void readFile(vesk::web::Param& param, webSession& ws);
    void downloadFile(vesk::web::Param& param, webSession& ws);
    void moveFile(vesk::web::Param& param, webSession& ws);
    void copyFile(vesk::web::Param& param, webSession& ws);
    void getSubFolders(vesk::web::Param& param, webSession& ws);
    void unlockFileForcely(vesk::web::Param& param, webSession& ws);
    void convertToPDF(vesk::web::Param& param, webSession& ws);

    // Search and folder-size routes.
    void searchFiles(vesk::web::Param& param, webSession& ws);
    void getSearchFiles(vesk::web::Param& param, webSession& ws);
    void scrutinizeFolderSize(vesk::web::Param& param, webSession& ws);

    // Encryption and trash routes.
    void getCryptConfig(vesk::web::Param& param, webSession& ws);
    void encryptionCheck(vesk::web::Param& param, webSession& ws);
    void isEncrypted(vesk::web::Param& param, webSession& ws);
    void encryptFile(vesk::web::Param& param, webSession& ws);
    void decryptFile(vesk::web::Param& param, webSession& ws);
    void encryptFileAsync(vesk::web::Param& param, webSession& ws);
    void decryptFileAsync(vesk::web::Param& param, webSession& ws);
    void removeTrashObject(vesk::web::Param& param, webSession& ws);

    // Notice board routes.
    void inquiryBulletinboard(vesk::web::Param& param, webSession& ws);
    void inquiryBulletinboardNext(vesk::web::Param& param, webSession& ws);
    void inquiryBulletinboardPrev(vesk::web::Param& param, webSession& ws);
    void getBulletinboardFiles(vesk::web::Param& param, webSession& ws);
    void newRecordBulletinboard(vesk::web::Param& param, webSession& ws);
    void modifyRecordBulletinboard(vesk::web::Param& param, webSession& ws);
    void removeRecordBulletinboard(vesk::web::Param& param, webSession& ws);
    void examAttachFileBulletinboard(vesk::web::Param& param, webSession& ws);
    void attachFileBulletinboard(vesk::web::Param& param, webSession& ws);
    void removeAttachedFileBulletinboard(vesk::web::Param& param, webSession& ws);
    void removeAllAttachedFileBulletinboard(vesk::web::Param& param, webSession& ws);
};

// Writes "WEB API: User [%s] %s" with the session user's display name at the
// file layer's level: 1 info, 2 warning, 3 error, 4 critical, else nothing.
// The message is cut to `webTextBytes`.
void webLog(int level, const webSession& ws, const std::string& message);

// The most of a file-layer text a web answer or log line carries: such texts
// name client paths in full, and a fixed text with two paths cut as a log
// line cuts them fits well within it.
inline constexpr size_t webTextBytes = 1024;

// What a route demands before its handler runs. The dispatcher applies the
// login and super guards; the address guards are applied by the route itself,
// whose refusal texts differ.
enum class webGuard {
    none,
    loginCheck,       // loginCheck below
    loggedIn,         // the logged-in flag alone: "Login first!"
    allowIP,          // the allow list alone (the route)
    localAddress,     // the local-address test (the route)
    super,            // the super flag alone: "Only can use this after selfLogin()"
    loginCheckSuper,  // loginCheck, then the super flag: "You don't have a right to do that"
    senderAddress,    // the address recorded for a registration (the route)
    imagingDevice,    // an imaging device's token login, else loginCheck
};

using webHandler = void (webDoc::*)(vesk::web::Param&, webSession&);

struct webRoute {
    const char* path;
    webGuard guard;
    webHandler handler;  // null: not served yet
};

// Every route key with its guard and handler.
std::span<const webRoute> webRoutes();

// The one route that takes uploaded files is the journal's: at most this many
// bytes of its body (the web framework's old upload limit), streamed into the
// server's temporary folder once its guard has passed. Anonymous routes that
// read no field, and unknown paths, take no body.
inline constexpr uint64_t webUploadLimit = 100 << 20;
vesk::web::UploadRule webUploadRule(const std::string& path);

// A route whose work raised a failure answers this error message.
inline constexpr const char* raisedWebFailureText =
    "The request could not be completed because the server met an error; try it again later";

// Calls the handler of the route whose key equals `path` under its guard; any
// other path, or a route not served yet, gets `unknownDocs`; a failure the
// route raises answers raisedWebFailureText.
void docHandler(const std::string& path, vesk::web::Param& param, vesk::web::Session& session);

// Answers "Unrecognized document '%s' requested!" with the path.
void unknownDocs(vesk::web::Param& param, const std::string& path);

// The guards, over the remote address as the HTTP service reports it
// ("host:port", an IPv6 host in brackets) and the web_server settings.

// The local-address test: "127.0.0.1:", "[::1]:" or, when set, local_address
// followed by ":" begins the remote address.
bool isLocalAddress(const std::string& remoteAddr, const config::webServer& settings);

// The host of a remote address: without its port, an IPv6 host without its
// brackets.
std::string remoteHost(const std::string& remoteAddr);

struct allowVerdict {
    std::string address;  // the host the allow list compared
    bool admitted = false;
};
// The allow list allow_ips: empty admits every address; otherwise items split
// at "," (empty ones skipped, none trimmed), an item ending in "*" admits the
// hosts beginning with what precedes it, any other item the host equal to it.
// The host is the remote address without its port (and an IPv6 host without
// its brackets).
allowVerdict isAllowIP(const std::string& remoteAddr, const config::webServer& settings);

// loginCheck's refusal for a request from `remoteAddr`: "" when the route may
// go on, else the text it answers.
std::string loginRefusal(const std::string& remoteAddr, const config::webServer& settings, const webSession& ws);

// The guard of most routes: false when the refusal has been answered.
bool loginCheck(vesk::web::Param& param, const webSession& ws);

// /shutdown ends the process with this code through the exit seam.
inline constexpr int shutdownExitCode = 3;
// Ends the process at once with `code`; tests put a recorder in its place.
using processExit = void (*)(int code);
// Installs `exit` and returns the one it replaces.
processExit setProcessExit(processExit exit);
// The task /shutdown starts once its answer has gone out.
void shutdownThread();

}  // namespace vorn
