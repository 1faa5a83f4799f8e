#pragma once
// Tests of the schema check: the operating modes set for one test, and the
// layout of a database read back from information_schema.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "vesk/database/xsql.h"
#include "vornserver/core/common.h"

namespace vtest {

// Sets the modes the check reads from `common` and puts back what was there.
class ScopedModes {
public:
    ScopedModes(bool kelmAppliance, bool wardlynAppliance, bool kelmWendal, bool imaging,
                std::string servicePath = "")
        : saved_(vorn::common.VornServerInfo.ServerInfo), savedImaging_(vorn::common.VornServerInfo.Imaging.Enable) {
        set(kelmAppliance, wardlynAppliance, kelmWendal, imaging, std::move(servicePath));
    }
    ~ScopedModes() {
        vorn::common.VornServerInfo.ServerInfo = saved_;
        vorn::common.VornServerInfo.Imaging.Enable = savedImaging_;
    }
    ScopedModes(const ScopedModes&) = delete;
    ScopedModes& operator=(const ScopedModes&) = delete;

private:
    const vorn::config::server saved_;
    const bool savedImaging_;

    static void set(bool kelmAppliance, bool wardlynAppliance, bool kelmWendal, bool imaging,
                    std::string servicePath) {
        vorn::config::server& s = vorn::common.VornServerInfo.ServerInfo;
        s.KelmApplianceMode = kelmAppliance;
        s.WardlynApplianceMode = wardlynAppliance;
        s.KelmWendalMode = kelmWendal;
        s.ServicePath = std::move(servicePath);
        vorn::common.VornServerInfo.Imaging.Enable = imaging;
    }
};

// Each column as "name type nullable default extra" (default "none" when there
// is none), then " | " and each key as "name(columns)", a "!" after a unique one.
inline std::string tableLayout(const vesk::xsql::DB& db, const std::string& table) {
    std::string out;
    {
        auto [rows, err] = db.Query(
            "select column_name, column_type, is_nullable, ifnull(column_default, 'none'), extra from "
            "information_schema.columns where table_schema = database() and table_name = ? order by "
            "ordinal_position",
            table);
        EXPECT_FALSE(err) << err.text();
        while (rows.Next()) {
            std::string line = rows.StringAt(0) + " " + rows.StringAt(1) + " " + rows.StringAt(2) + " " +
                               rows.StringAt(3);
            if (!rows.StringAt(4).empty()) line += " " + rows.StringAt(4);
            out += (out.empty() ? "" : "; ") + line;
        }
    }
    auto [rows, err] = db.Query(
        "select index_name, non_unique, group_concat(column_name order by seq_in_index) from "
        "information_schema.statistics where table_schema = database() and table_name = ? group by index_name, "
        "non_unique order by index_name",
        table);
    EXPECT_FALSE(err) << err.text();
    std::string keys;
    while (rows.Next()) {
        keys += (keys.empty() ? "" : " ") + rows.StringAt(0) + (rows.Int64At(1) == 0 ? "!" : "") + "(" +
                rows.StringAt(2) + ")";
    }
    if (!keys.empty()) out += " | " + keys;
    return out;
}

// Every base table of the current database with its layout.
inline std::map<std::string, std::string> databaseLayout(const vesk::xsql::DB& db) {
    std::map<std::string, std::string> out;
    auto [rows, err] =
        db.Query("select table_name from information_schema.tables where table_schema = database() order by 1");
    EXPECT_FALSE(err) << err.text();
    std::vector<std::string> names;
    while (rows.Next()) names.push_back(rows.StringAt(0));
    for (const std::string& name : names) out[name] = tableLayout(db, name);
    return out;
}

}  // namespace vtest
