#include "vornserver/appliancesetup/trKelmApplianceGetReport.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "vesk/json/json.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/core/timeText.h"
#include "vornserver/protocol/session.h"

namespace vorn {

namespace {

// Removes the answered messages, a bounded number of ids per statement.
void deleteReports(const std::vector<int64_t>& ids) {
    constexpr size_t perStatement = 500;
    for (size_t start = 0; start < ids.size(); start += perStatement) {
        const size_t end = std::min(ids.size(), start + perStatement);
        std::string sql = "delete from report where id in (";
        vesk::xsql::Arguments args;
        for (size_t i = start; i < end; ++i) {
            sql += i == start ? "?" : ", ?";
            args.emplace_back(ids[i]);
        }
        sql += ")";
        checkErr(common.db.Exec(sql, args).err);
    }
}

}  // namespace

void trKelmApplianceGetReport::setVars() {
    sessionbase::setVars();
    res.push_back(&report);
}

bool trKelmApplianceGetReport::process(session& s) {
    // The id orders messages of the same time, so every reading lists them
    // alike. The time is read as text: it keeps a fraction of a second.
    auto [rows, err] = common.db.Query(
        "select id, message, local_message, date_format(registered_at, '%Y-%m-%d %H:%i:%s.%f') from report "
        "order by registered_at, id");
    checkErr(err);
    nlohmann::json messages = nlohmann::json::array();
    std::vector<int64_t> ids;
    while (rows.Next()) {
        ids.push_back(rows.Int64At(0));
        messages.push_back({{"local_message", rows.StringAt(2)},
                            {"message", rows.StringAt(1)},
                            {"registered_at", timeText(rows.StringAt(3))}});
    }
    if (s.kelmApplianceAdministrator && !ids.empty()) deleteReports(ids);
    auto text = vesk::json::Encode({{"messages", std::move(messages)}});
    checkErr(text.err);
    report.v = std::move(text.value);
    return succeed();
}

}  // namespace vorn
