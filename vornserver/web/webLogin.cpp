// The login and session routes of the web interface: log a browser in and
// out, check credentials for another component, and the command line's own
// login.

#include <fmt/printf.h>

#include <optional>
#include <string>

#include "vesk/command/command.h"
#include "vesk/crypto/digest.h"
#include "vesk/util/strutils.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/core/instanceProof.h"
#include "vornserver/web/webDocs.h"

namespace vorn {

namespace {

// What user_info holds of a user the web logs in.
struct webUser {
    std::string digest;  // ui_passwd_ex; empty when NULL
    std::string orgID;
};

// The user's row; none for an unknown user. A database failure is raised.
std::optional<webUser> readWebUser(const std::string& id) {
    std::optional<std::string> digest, orgID;
    const vesk::Error err =
        common.db.QueryRow("select ui_passwd_ex, oi_orgid from user_info where ui_userid = ?", id).Scan(digest, orgID);
    if (err.Is(vesk::ErrKind::NoRows)) return std::nullopt;
    checkErr(err);
    return webUser{digest.value_or(""), orgID.value_or("")};
}

// The stored digest against the SHA-256 text of the password as given; an
// empty stored digest never matches.
bool rightPassword(const webUser& user, const std::string& pwd) {
    return !user.digest.empty() && vesk::SameSecret(user.digest, vesk::SHA256String(pwd));
}

}  // namespace

void webDoc::login(vesk::web::Param& param, webSession& ws) {
    const std::string id = param.GetParam("id");
    const std::optional<webUser> user = readWebUser(id);
    if (!user || !rightPassword(*user, param.GetParam("pwd"))) {
        // The log names the user and the caller as the wire login's does; the answer tells neither.
        param.FailLogged("User ID or password are wrong",
                         fmt::sprintf("User ID or password are wrong: web login of the user '%s' from '%s'",
                                      vesk::strutils::LogCut(id), param.Request.RemoteAddr));
        return;
    }
    ws.login(id, user->orgID, param.Request.RemoteAddr, vesk::command::GetMACAddress());
    param.Success();
}

void webDoc::auth(vesk::web::Param& param, webSession&) {
    const allowVerdict allowed = isAllowIP(param.Request.RemoteAddr, common.VornServerInfo.WebServerInfo);
    if (!allowed.admitted) {
        param.Fail(fmt::sprintf(
            "The client address not allowed accesses this API!. The client address detected as '%s'", allowed.address));
        return;
    }
    const std::optional<webUser> user = readWebUser(param.GetParam("id"));
    if (!user) {
        param.FailCode(1, "There is no user for the given ID");
        return;
    }
    const std::string pwd = param.GetParam("pwd");
    if (pwd.empty() || !rightPassword(*user, pwd)) {
        param.FailCode(2, "Wrong password");
        return;
    }
    param.Success();
}

void webDoc::selfLogin(vesk::web::Param& param, webSession& ws) {
    if (!isLocalAddress(param.Request.RemoteAddr, common.VornServerInfo.WebServerInfo)) {
        param.Fail("");
        return;
    }
    ws.selfLogin();
    // The command line asks which server answers before it stops or reads it.
    const std::string challenge = param.GetParam(instanceChallengeField);
    if (!challenge.empty() && !instanceToken().empty()) {
        param.Ret[instanceProofKey] = instanceProof(instanceToken(), challenge);
    }
    param.Success();
}

void webDoc::isSessionAlive(vesk::web::Param& param, webSession& ws) {
    param.Ret["session_alive"] = ws.logined();
    param.Success();
}

void webDoc::logOff(vesk::web::Param& param, webSession& ws) {
    ws.logOff();
    param.Success();
}

}  // namespace vorn
