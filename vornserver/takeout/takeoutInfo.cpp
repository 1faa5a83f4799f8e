/*
 * Answers what a party of takeout requests may read, as JSON texts built from takeout_master and
 * takeout_files. The list selects on both party columns at once. The detail first counts whether
 * the user is a party, then reads the file rows, then the request row, and joins them in one
 * object. Refusals come back as a text with false, while a failed count, list or file query is
 * raised through checkErr.
 */
#include "vornserver/takeout/takeoutInfo.h"

#include <fmt/printf.h>

#include <nlohmann/json.hpp>

#include "vesk/json/json.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/core/timeText.h"
#include "vornserver/state/userNames.h"
#include "vornserver/takeout/takeoutApproval.h"

namespace vorn {

namespace {

std::string encoded(const nlohmann::json& value) {
    auto text = vesk::json::Encode(value);
    checkErr(text.err);
    return std::move(text.value);
}

}  // namespace

std::string getRequestTakeoutDocumentsList(const std::string& userID) {
    auto [rows, err] =
        common.db.Query("select id from takeout_master where approver = ? or requester = ?", userID, userID);
    checkErr(err);
    // Made an array up front, so a user without requests reads [] and not null.
    nlohmann::json takeouts = nlohmann::json::array();
    while (rows.Next()) takeouts.push_back({{"takeout_id", rows.Int64("id")}});
    return encoded({{"takeouts", std::move(takeouts)}});
}

std::pair<std::string, bool> getRequestTakeoutDocumentsInfo(const std::string& userID, int64_t takeoutID) {
    auto [count, countErr] =
        common.db.QueryCol("select count(*) from takeout_master where id = ? and (approver = ? or requester = ?)",
                           takeoutID, userID, userID);
    checkErr(countErr);
    // Zero covers a stranger and an unknown ID alike, so the answer does not tell whether the
    // request exists.
    if (count.Int64At(0) == 0) {
        return {
            "Can't provide the takeout requestion information because you are not a approver or requester of the "
            "requestion",
            false};
    }

    auto [rows, filesErr] = common.db.Query(
        "select hash, path, logical_path, ifnull(location, 0) location from takeout_files where id = ?", takeoutID);
    checkErr(filesErr);
    // Stays null for a request without files; the first push_back turns it into an array.
    nlohmann::json files = nullptr;
    while (rows.Next()) {
        files.push_back({{"hash", rows.Int64("hash")},
                         {"location", takeoutLocationText(rows.Int64("location"))},
                         {"logical_path", rows.String("logical_path")},
                         {"path", rows.String("path")}});
    }

    auto [request, err] = common.db.Query(
        "select ifnull(status, 0) status, requester, approver, ifnull(reason, '') reason, "
        "ifnull(approval_comment, '') approval_comment, cast(created_at as char) created_at, "
        "cast(modified_at as char) modified_at from takeout_master where id = ?",
        takeoutID);
    // A failed query, a vanished row and an unset date share one refusal, because both dates are
    // needed for the text below.
    if (err || !request.Next() || !request.IsValid("created_at") || !request.IsValid("modified_at")) {
        return {fmt::sprintf("Can't find the information of the takeout ID %d", takeoutID), false};
    }
    const std::string requester = request.String("requester");
    const std::string approver = request.String("approver");
    return {encoded({
                {"approval_comment", request.String("approval_comment")},
                {"approver", approver},
                {"approver_user_name", getUserName(approver)},
                {"created_at", timeText(request.String("created_at"))},
                {"files", std::move(files)},
                {"modified_at", timeText(request.String("modified_at"))},
                {"reason", request.String("reason")},
                {"requester", requester},
                {"requester_user_name", getUserName(requester)},
                {"status", request.Int64("status")},
            }),
            true};
}

}  // namespace vorn
