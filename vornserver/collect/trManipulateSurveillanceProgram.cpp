/*
 * Answers an agent's JSON command with JSON carried as text in resParam. process decodes the
 * request, picks the inquiry by its command and leaves the answer to that method. Each inquiry
 * sets result and clears resultText only after its queries and encoding have passed checkErr. An
 * unknown command goes to fail instead, which answers with a message and no data.
 */
#include "vornserver/collect/trManipulateSurveillanceProgram.h"

#include <fmt/format.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "vesk/json/json.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/core/loggers.h"
#include "vornserver/core/timeText.h"
#include "vornserver/protocol/session.h"

namespace vorn {
namespace {

// Encodes an answer, passing an encoding error to checkErr so that a failed encoding is not sent
// as a successful empty one.
std::string encoded(const nlohmann::json& value) {
    auto text = vesk::json::Encode(value);
    checkErr(text.err);
    return text.value;
}

}  // namespace

void trManipulateSurveillanceProgram::setVars() {
    req = {&reqParam};
    res = {&result, &resultText, &resParam};
}

bool trManipulateSurveillanceProgram::process(session&) {
    std::string command, param;
    auto doc = vesk::json::Decode(reqParam.v);
    if (!doc.err && doc.value.is_object()) {
        // Keys the agent did not send, or sent as another kind, read as empty.
        if (auto c = doc.value.find("command"); c != doc.value.end() && c->is_string()) command = c->get<std::string>();
        // Only inquiry_installation_mode uses param; the other commands ignore it.
        if (auto p = doc.value.find("param"); p != doc.value.end() && p->is_string()) param = p->get<std::string>();
    }
    if (command == "inquiry") {
        inquiry();
    } else if (command == "inquiry_policy") {
        inquiryPolicy();
    } else if (command == "inquiry_installation_mode") {
        inquiryInstallationMode(param);
    } else {
        // Undecodable JSON, a document that is not an object and a missing command all end here
        // too, with an empty command in the message.
        fail(fmt::format("Couldn't recognized the command '{}'", command));
    }
    return true;
}

// Clears resParam so the refusal carries no data, and logs the message. Database errors in the
// inquiries don't come this way; they go to checkErr.
void trManipulateSurveillanceProgram::fail(const std::string& message) {
    result.set(false);
    resultText.v = message;
    resParam.v.clear();
    warnlog.Printf("TR Manipulate Surveillance Program has failed : %s", message);
}

// The nullable text and time columns are turned into '' by the query, so each program has the same
// keys whether or not its values are set.
void trManipulateSurveillanceProgram::inquiry() {
    auto [rows, err] = common.db.Query(
        "select id, type, ifnull(name, '') name, ifnull(image_name, '') image_name, "
        "ifnull(company_name, '') company_name, ifnull(product_name, '') product_name, runnable, readable, writable, "
        "ifnull(cast(created_at as char), '') created_at, ifnull(cast(modified_at as char), '') modified_at "
        "from surveillance_program_master");
    checkErr(err);
    // Started as an array because a default json value is null; an empty table thus answers
    // {"programs": []}.
    nlohmann::json programs = nlohmann::json::array();
    while (rows.Next()) {
        programs.push_back({{"id", rows.Int64("id")},
                            {"type", rows.Int64("type")},
                            {"name", rows.String("name")},
                            {"image_name", rows.String("image_name")},
                            {"company_name", rows.String("company_name")},
                            {"product_name", rows.String("product_name")},
                            {"runnable", rows.Int64("runnable")},
                            {"readable", rows.Int64("readable")},
                            {"writable", rows.Int64("writable")},
                            {"created_at", timeText(rows.String("created_at"))},
                            {"modified_at", timeText(rows.String("modified_at"))}});
    }
    resParam.v = encoded({{"programs", programs}});
    result.set(true);
    resultText.v.clear();
}

void trManipulateSurveillanceProgram::inquiryPolicy() {
    // One statement that inserts only into an empty table, so agents asking
    // at once never make two default rows. Two such statements at once would
    // deadlock on the empty table's gap and the database would give one of
    // them up, so this server's requests take turns at it.
    {
        // Static, so one lock serves all sessions of this process. The inner block releases it
        // before the select below, which needs no turn.
        static std::mutex firstRow;
        std::lock_guard turn(firstRow);
        checkErr(common.db
                     .Exec("insert into surveillance_policy(runnable, readable, writable, security_level, "
                           "modified_at) select 1, 1, 1, 3, now() from dual "
                           "where not exists (select 1 from surveillance_policy)")
                     .err);
    }
    auto [rows, err] = common.db.Query(
        "select runnable, readable, writable, security_level, ifnull(cast(modified_at as char), '') modified_at "
        "from surveillance_policy limit 1");
    checkErr(err);
    // Stays empty if the select finds no row, for instance when the row was deleted after the
    // insert; the inquiry still answers success.
    resParam.v.clear();
    if (rows.Next()) {
        // The time goes out under the key "modified" here, while the program list uses
        // "modified_at".
        resParam.v = encoded({{"modified", timeText(rows.String("modified_at"))},
                              {"readable", rows.Int64("readable")},
                              {"runnable", rows.Int64("runnable")},
                              {"security_level", rows.Int64("security_level")},
                              {"writable", rows.Int64("writable")}});
    }
    result.set(true);
    resultText.v.clear();
}

// Tells whether the address is registered in installation_clients. A param that was not sent
// arrives as "" and is looked up like any other value.
void trManipulateSurveillanceProgram::inquiryInstallationMode(const std::string& mac) {
    int64_t count = 0;
    checkErr(common.db.QueryRow("select count(*) from installation_clients where mac_address = ?", mac).Scan(count));
    // True for exactly one matching row: a count of 0 or 2 answers false.
    resParam.v = encoded({{"installation_mode", count == 1}});
    result.set(true);
    resultText.v.clear();
}

}  // namespace vorn
