/*
 * Decides a takeout request once and tells its requester. approvalTakeoutDocuments reads the
 * request as its approver, writes the decision only while the request is still open, then reads
 * the files and posts one message built from all of it. It neither commits nor rolls back: a
 * refusal comes back as text, a database failure is raised through checkErr, and the caller ends
 * the transaction.
 */
#include "vornserver/takeout/takeoutApproval.h"

#include "vesk/database/prepare.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/notify/notification.h"
#include "vornserver/state/userNames.h"

namespace vorn {

namespace {

const char* const noRightsText = "Can't found the request record or you have no rights to approval for this request";
const char* const decidedText = "Approves or rejects for only the request not yet approved or rejected";

}  // namespace

const char* takeoutLocationText(int64_t location) { return location == takeoutServerDocument ? "secure" : "domestic"; }

nlohmann::json takeoutMessageFile(int64_t hash, int64_t location, const std::string& logicalPath) {
    return {{"hash", hash}, {"location", takeoutLocationText(location)}, {"path", logicalPath}};
}

std::string approvalTakeoutDocuments(const vesk::xsql::DB& tx, int64_t takeoutID, bool approve,
                                     const std::string& comment, const std::string& userID) {
    // The approver is part of the condition, so a missing request and another user's request get
    // the same answer. An unset status reads as 0, which is not takeoutRequested, and is refused
    // as decided.
    auto [request, err] =
        tx.Query("select requester, ifnull(status, 0) status from takeout_master where id = ? and approver = ?",
                 takeoutID, userID);
    checkErr(err);
    if (!request.Next()) return noRightsText;
    const std::string requester = request.String("requester");
    const int64_t status = request.Int64("status");
    // Requester and status are copied out before the result is closed, and it is closed before the
    // same transaction runs its next statement.
    request.Close();
    if (status != takeoutRequested) return decidedText;

    // The status stays in the condition: the row may have been decided by
    // another transaction since it was read, and then nothing may change.
    vesk::prepare::Prepare update(tx);
    update.Set("status", approve ? takeoutApproved : takeoutRejected);
    update.Set("approval_comment", comment);
    update.SetLiteral("modified_at", "now()");
    // Two decisions may both have read status 1. Once the first has committed status 2, the
    // second's condition matches no row, and RowsAffected is 0.
    auto changed =
        update.Update("takeout_master", "id = ? and approver = ? and status = ?", takeoutID, userID, takeoutRequested);
    checkErr(changed.err);
    if (changed.value.RowsAffected == 0) return decidedText;

    auto [rows, filesErr] =
        tx.Query("select logical_path, hash, ifnull(location, 0) location from takeout_files where id = ?", takeoutID);
    checkErr(filesErr);
    // Starting from null, the first push_back makes it an array; a request without files therefore
    // sends "files" as null, not as an empty list.
    nlohmann::json files = nullptr;
    while (rows.Next()) {
        files.push_back(takeoutMessageFile(rows.Int64("hash"), rows.Int64("location"), rows.String("logical_path")));
    }

    const config::kelmS& k = common.VornServerInfo.KelmSInfo;
    // nlohmann::json sorts object keys, so the order written here does not matter. The command is
    // the same for a rejection, and no field carries the status.
    const nlohmann::json message = {
        {"approval_comment", comment},
        {"approver_user_id", userID},
        {"approver_user_name", getUserName(userID)},
        {"command", "takeout_documents_approved"},
        {"files", std::move(files)},
        {"internal_push", true},
        {"server_address", k.RepresentedServerAddress},
        {"service_port", k.RepresentedServicePort},
        {"takeout_id", takeoutID},
    };
    // The requester learns of the decision from the push server; a post that
    // fails does not undo the decision.
    (void)postPush(requester, message);
    return {};
}

}  // namespace vorn
