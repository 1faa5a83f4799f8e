/*
 * Turns a web request's path into one answer. docHandler finds the path in routeTable, chooses the
 * request's webSession or a temporary one, and hands over to runRoute, which applies the route's
 * guard, calls the handler and turns a thrown std::exception into a failure answer. webUploadRule
 * consults the same table to decide what body a path may send. A guard that refuses has already
 * written the answer, so the code after it must only return. The address tests further down take
 * the settings as an argument; loginCheck is what feeds them the global configuration.
 */
#include "vornserver/web/webDocs.h"

#include <fmt/printf.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "vesk/util/strutils.h"
#include "vornserver/core/common.h"
#include "vornserver/core/loggers.h"
#include "vornserver/core/util.h"
#include "vornserver/web/webFiles.h"

namespace vorn {

namespace {

using G = webGuard;

// Every route key of the web interface. A null handler is a route whose
// handler is not built yet: it answers like an unknown path.
constexpr webRoute routeTable[] = {
    {"/login", G::none, &webDoc::login},
    {"/auth", G::allowIP, &webDoc::auth},
    {"/selfLogin", G::localAddress, &webDoc::selfLogin},
    {"/isSessionAlive", G::none, &webDoc::isSessionAlive},
    {"/logoff", G::loginCheck, &webDoc::logOff},
    {"/getActiveConnections", G::loginCheck, &webDoc::getActiveConnections},
    {"/getActiveSessions", G::loginCheck, &webDoc::getActiveSessions},
    {"/shutdown", G::loginCheckSuper, &webDoc::shutdown},
    {"/wdl_mode_change", G::allowIP, &webDoc::modeChange},
    // File routes.
    {"/getFiles", G::loginCheck, &webDoc::getFiles},
    {"/getFileSize", G::loginCheck, &webDoc::getFileSize},
    {"/getFileInfo", G::loginCheck, &webDoc::getFileInfo},
    {"/createFolder", G::loginCheck, &webDoc::createFolder},
    {"/createFile", G::loginCheck, &webDoc::createFile},
    {"/openFile", G::loginCheck, &webDoc::openFile},
    {"/readFile", G::loginCheck, &webDoc::readFile},
    {"/downloadFile", G::loginCheck, &webDoc::downloadFile},
    {"/moveFile", G::loginCheck, &webDoc::moveFile},
    {"/moveFolder", G::loginCheck, &webDoc::moveFile},  // the handler of /moveFile
    {"/copyFolder", G::loginCheck, &webDoc::copyFile},
    {"/getSubFolders", G::loginCheck, &webDoc::getSubFolders},
    {"/unlockFileForcely", G::super, &webDoc::unlockFileForcely},
    {"/convertToPDF", G::super, &webDoc::convertToPDF},
    // Search and folder-size routes.
    {"/searchFiles", G::loginCheck, &webDoc::searchFiles},
    {"/getSearchFiles", G::none, &webDoc::getSearchFiles},
    {"/scrutinizeFolderSize", G::loginCheck, &webDoc::scrutinizeFolderSize},
    // Encryption and trash routes.
    {"/getCryptConfig", G::loginCheck, &webDoc::getCryptConfig},
    {"/encryptionCheck", G::loginCheck, &webDoc::encryptionCheck},
    {"/isEncrypted", G::loginCheck, &webDoc::isEncrypted},
    {"/encryptFile", G::loginCheck, &webDoc::encryptFile},
    {"/decryptFile", G::loginCheck, &webDoc::decryptFile},
    {"/encryptFileAsync", G::loginCheck, &webDoc::encryptFileAsync},
    {"/decryptFileAsync", G::loginCheck, &webDoc::decryptFileAsync},
    {"/removeTrashObject", G::loginCheck, &webDoc::removeTrashObject},
    // Notice board routes.
    {"/inquiryBulletinboard", G::loginCheck, &webDoc::inquiryBulletinboard},
    {"/inquiryBulletinboardNext", G::loginCheck, &webDoc::inquiryBulletinboardNext},
    {"/inquiryBulletinboardPrev", G::loginCheck, &webDoc::inquiryBulletinboardPrev},
    {"/getBulletinboardFiles", G::loginCheck, &webDoc::getBulletinboardFiles},
    {"/newRecordBulletinboard", G::loginCheck, &webDoc::newRecordBulletinboard},
    {"/modifyRecordBulletinboard", G::loginCheck, &webDoc::modifyRecordBulletinboard},
    {"/removeRecordBulletinboard", G::loginCheck, &webDoc::removeRecordBulletinboard},
    {"/examAttachFileBulletinboard", G::loginCheck, &webDoc::examAttachFileBulletinboard},
    {"/attachFileBulletinboard", G::loginCheck, &webDoc::attachFileBulletinboard},
    {"/removeAttachedFileBulletinboard", G::loginCheck, &webDoc::removeAttachedFileBulletinboard},
    {"/removeAllAttachedFileBulletinboard", G::loginCheck, &webDoc::removeAllAttachedFileBulletinboard},
    // Mobile key exchange and login.
    {"/mobileGetPublicKey", G::none, &webDoc::mobileGetPublicKey},
    {"/mobileSetSecurityKey", G::none, &webDoc::mobileSetSecurityKey},
    {"/mobileLogin", G::none, &webDoc::mobileLogin},
    // Mobile and web takeout routes and icons.
    {"/mobileGetIconFileList", G::none, &webDoc::mobileGetIconFileList},
    {"/mobileGetIcon", G::none, &webDoc::mobileGetIcon},
    {"/mobileGetRequestTakeoutDocumentsList", G::loggedIn, &webDoc::mobileGetRequestTakeoutDocumentsList},
    {"/mobileGetRequestTakeoutDocumentsInfo", G::loggedIn, &webDoc::mobileGetRequestTakeoutDocumentsInfo},
    {"/mobileApprovalTakeoutDocuments", G::loggedIn, &webDoc::approvalTakeoutDocuments},
    {"/requestTakeoutDocuments", G::loggedIn, &webDoc::requestTakeoutDocuments},
    {"/approvalTakeoutDocuments", G::loggedIn, &webDoc::approvalTakeoutDocuments},
    // Imaging device registration and journaling.
    {"/registerImagingKelm", G::none, &webDoc::registerImagingKelm},
    {"/approvalImagingKelmRegistration", G::loginCheck, &webDoc::approvalImagingKelmRegistration},
    {"/confirmedImagingKelmRegistration", G::senderAddress, &webDoc::confirmedImagingKelmRegistration},
    {"/imagingJounralingLogin", G::none, &webDoc::imagingKelmJournalingLogin},
    {"/imagingJournaling", G::imagingDevice, &webDoc::imagingJournaling},
};

// Returns null for an unknown path. The index is built once, on the first call, and its keys and
// pointers refer straight into routeTable, which lives as long as the program. emplace keeps the
// first entry, so a path listed twice would leave the second row unreachable.
const webRoute* findRoute(const std::string& path) {
    static const auto index = [] {
        std::unordered_map<std::string_view, const webRoute*> m;
        for (const webRoute& r : routeTable) m.emplace(r.path, &r);
        return m;
    }();
    auto it = index.find(path);
    return it == index.end() ? nullptr : it->second;
}

// A reference into the global configuration, not a copy: each check reads the settings as they
// stand at that moment.
const config::webServer& webSettings() { return common.VornServerInfo.WebServerInfo; }

// The guards the dispatcher applies; false when the refusal has been answered.
bool passes(webGuard guard, vesk::web::Param& param, const webSession& ws) {
    switch (guard) {
        case G::loginCheck:
            return loginCheck(param, ws);
        case G::loggedIn:
            if (ws.logined()) return true;
            param.Fail("Login first!");
            return false;
        case G::super:
            if (ws.superLogined()) return true;
            param.Fail("Only can use this after selfLogin()");
            return false;
        case G::loginCheckSuper:
            // loginCheck has already answered its refusal, so a second Fail here would overwrite
            // or double it.
            if (!loginCheck(param, ws)) return false;
            if (ws.superLogined()) return true;
            param.Fail("You don't have a right to do that");
            return false;
        case G::imagingDevice:
            // The device test comes first because loginCheck writes a refusal when it fails; the
            // other order would leave a refusal in the answer of an admitted device.
            return ws.imagingDevice() || loginCheck(param, ws);
        case G::none:
        case G::allowIP:
        case G::localAddress:
        case G::senderAddress:
            return true;
    }
    // The switch covers every webGuard value. A new one needs its own case, or it would arrive
    // here and let the request through.
    return true;
}

// The remote address's host as the allow list compares it.
std::string hostOf(const std::string& remoteAddr) {
    if (remoteAddr.starts_with("[")) {
        const size_t close = remoteAddr.find(']');
        // "[::1]:8080" has its bracket at index 4, so 3 characters from index 1 give "::1". With
        // no closing bracket, everything after the opening one is taken.
        return remoteAddr.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    }
    return remoteAddr.substr(0, remoteAddr.find(':'));
}

}  // namespace

std::span<const webRoute> webRoutes() { return routeTable; }

std::string remoteHost(const std::string& remoteAddr) { return hostOf(remoteAddr); }

namespace {

// The route's work. A failure it raises (a database that went away) is
// answered as the route's error JSON in place of whatever it had begun,
// instead of a dropped connection.
void runRoute(const webRoute& route, const std::string& path, vesk::web::Param& param, webSession& ws) {
    try {
        // The handler must not be null; docHandler checks that beforehand. The webDoc is a
        // temporary made for this call, so a field added to that type would not carry over to the
        // next request.
        if (passes(route.guard, param, ws)) (webDoc{}.*(route.handler))(param, ws);
    } catch (const std::exception& e) {
        // The exception's own text goes to the log only; the client gets the fixed
        // raisedWebFailureText.
        errlog.Printf("The web request '%s' from %s failed and is answered as a failure: %s",
                      vesk::strutils::LogCut(path), param.Request.RemoteAddr, e.what());
        // Both the writer and the JSON are reset before the failure is written, since the handler
        // may have filled either one before it threw.
        param.Writer = {};
        param.Ret = nlohmann::json::object();
        param.FailLogged(raisedWebFailureText, "");
    }
}

}  // namespace

void docHandler(const std::string& path, vesk::web::Param& param, vesk::web::Session& session) {
    const webRoute* route = findRoute(path);
    if (!route || !route->handler) return unknownDocs(param, path);
    // The cast gives null both when CustomSession is empty and when it holds some other type; both
    // cases fall through to the temporary session.
    auto* ws = dynamic_cast<webSession*>(session.CustomSession.get());
    if (ws) return runRoute(*route, path, param, *ws);
    // A session without an application part: the request runs as an
    // anonymous browser whose changes are not kept.
    webSession passing;
    runRoute(*route, path, param, passing);
    // runRoute absorbs a std::exception, so this is reached after a failed handler too. It has to
    // follow the handler, which still works on the session.
    passing.letGo();
}

vesk::web::UploadRule webUploadRule(const std::string& path) {
    // Anonymous routes reading no field, and paths naming no route, take no
    // body: one sent is refused unread.
    static constexpr std::string_view bodiless[] = {"/isSessionAlive", "/mobileGetPublicKey",
                                                     "/mobileGetIconFileList"};
    const webRoute* route = findRoute(path);
    if (!route || std::find(std::begin(bodiless), std::end(bodiless), path) != std::end(bodiless)) {
        vesk::web::UploadRule none;
        none.noBody = true;
        return none;
    }
    // Known routes outside the bodiless list get the default rule; only the journal route gets a
    // limit and a folder of its own.
    if (path != "/imagingJournaling") return {};
    auto folder = serverTempFolder();
    if (folder.err) {
        errlog.Printf("Can't prepare the temporary folder '%s' for uploads. %s",
                      common.VornServerInfo.ServersideEncryption.TempPath, folder.err.text());
    }
    return {true, webUploadLimit, folder.value};
}

void unknownDocs(vesk::web::Param& param, const std::string& path) {
    param.Fail(fmt::sprintf("Unrecognized document '%s' requested!", vesk::strutils::LogCut(path)));
}

bool isLocalAddress(const std::string& remoteAddr, const config::webServer& settings) {
    if (remoteAddr.starts_with("127.0.0.1:") || remoteAddr.starts_with("[::1]:")) return true;
    // The setting is compared with the raw remote address, so an IPv6 LocalAddress matches only if
    // written with its brackets. When it is empty, the test would shrink to a leading ":", hence
    // the check.
    return !settings.LocalAddress.empty() && remoteAddr.starts_with(settings.LocalAddress + ":");
}

allowVerdict isAllowIP(const std::string& remoteAddr, const config::webServer& settings) {
    allowVerdict v{hostOf(remoteAddr), false};
    if (settings.AllowIPs.empty()) {
        v.admitted = true;
        return v;
    }
    std::string_view rest = settings.AllowIPs;
    while (!v.admitted) {
        const size_t comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        if (!item.empty()) {
            tracelog.Printf("Try to compare the client address '%s' with the allow IP '%s'", v.address,
                            std::string(item));
            if (item.ends_with('*')) {
                v.admitted = std::string_view(v.address).starts_with(item.substr(0, item.size() - 1));
            } else {
                v.admitted = v.address == item;
            }
        }
        // Must come before the advance: npos + 1 wraps to 0, so nothing would be removed and an
        // unmatched last item would be tried forever.
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return v;
}

std::string loginRefusal(const std::string& remoteAddr, const config::webServer& settings, const webSession& ws) {
    // Login is tested before any address, so even a local client must log in; a local one then
    // skips the allow list.
    if (!ws.logined()) return "Login first!";
    if (isLocalAddress(remoteAddr, settings)) return "";
    if (isAllowIP(remoteAddr, settings).admitted) return "";
    return "The client address not allowed accesses this web!";
}

bool loginCheck(vesk::web::Param& param, const webSession& ws) {
    const std::string refusal = loginRefusal(param.Request.RemoteAddr, webSettings(), ws);
    // An empty text means pass, and param is left untouched for the handler to answer.
    if (refusal.empty()) return true;
    param.Fail(refusal);
    return false;
}

}  // namespace vorn
