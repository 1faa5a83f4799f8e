// The takeout workflow over HTTP, for a browser and the mobile approval app:
// thin routes over the request, decision, list and detail functions, acting
// for the web session's user.

#include <string>

#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/takeout/takeoutApproval.h"
#include "vornserver/takeout/takeoutInfo.h"
#include "vornserver/takeout/takeoutRequest.h"
#include "vornserver/web/webDocs.h"

namespace vorn {

namespace {

// The user the route acts for. The dispatcher has seen the logged-in flag; a
// session logged in through /selfLogin alone has it without a user, and no
// takeout may be filed or decided in the name of the user "".
bool takeoutUser(vesk::web::Param& param, const webSession& ws, std::string& userID) {
    webSessionState state = ws.state();
    if (state.logined && !state.userID.empty()) {
        userID = std::move(state.userID);
        return true;
    }
    param.Fail("Login first!");
    return false;
}

}  // namespace

void webDoc::requestTakeoutDocuments(vesk::web::Param& param, webSession& ws) {
    std::string userID;
    if (!takeoutUser(param, ws, userID)) return;
    // A web request carries no client session, so uploaded documents are refused.
    const takeoutRequestAnswer answer = vorn::requestTakeoutDocuments(
        param.GetParam("files"), param.GetParam("command_set"), param.GetParam("reason"), userID, nullptr);
    if (!answer.failure.empty()) {
        param.Fail(answer.failure);
        return;
    }
    param.Ret["takeout_id"] = answer.takeoutID;
    param.Ret["auto_approved"] = answer.autoApproved;
    param.Success();
}

void webDoc::approvalTakeoutDocuments(vesk::web::Param& param, webSession& ws) {
    std::string userID;
    if (!takeoutUser(param, ws, userID)) return;
    const int64_t takeoutID = param.GetParamInt64("takeout_id");
    const bool approved = param.GetParamBool("approved");
    const std::string comment = param.GetParam("comment");

    auto [tx, err] = common.db.Begin();
    checkErr(err);
    std::string failure;
    {
        // A raised failure rolls back on the way out and the request ends
        // unanswered; a refusal changed nothing and is committed like a
        // decision.
        auto end = tx.EndOnExit();
        failure = vorn::approvalTakeoutDocuments(tx, takeoutID, approved, comment, userID);
        checkErr(tx.Commit());
    }
    if (!failure.empty()) {
        param.Fail(failure);
        return;
    }
    param.Success();
}

void webDoc::mobileGetRequestTakeoutDocumentsList(vesk::web::Param& param, webSession& ws) {
    std::string userID;
    if (!takeoutUser(param, ws, userID)) return;
    param.SendJSON(getRequestTakeoutDocumentsList(userID));
}

void webDoc::mobileGetRequestTakeoutDocumentsInfo(vesk::web::Param& param, webSession& ws) {
    std::string userID;
    if (!takeoutUser(param, ws, userID)) return;
    const auto [text, ok] = getRequestTakeoutDocumentsInfo(userID, param.GetParamInt64("takeout_id"));
    if (!ok) {
        param.Fail(text);
        return;
    }
    param.SendJSON(text);
}

}  // namespace vorn
