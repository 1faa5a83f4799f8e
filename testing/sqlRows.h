#pragma once
// Reading back what a test's statements left in the database: every row of a
// query as text, or one count. A failed query fails the calling test.
//
//     EXPECT_EQ(vtest::sqlRows(db, "select id, name from t where kind = ?", 2), (vtest::SqlRows{{"1", "a"}}));
//     EXPECT_EQ(vtest::sqlCount(db, "select count(*) from t"), 1);

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vesk/database/xsql.h"

namespace vtest {

using SqlRows = std::vector<std::vector<std::string>>;

// Every row of the query, each column read as text ("" for NULL).
template <class... A>
SqlRows sqlRows(const vesk::xsql::DB& db, const std::string& sql, const A&... args) {
    auto [rec, err] = db.Query(sql, args...);
    EXPECT_FALSE(err) << sql << ": " << err.text();
    SqlRows out;
    while (rec.Next()) {
        std::vector<std::string> r;
        for (size_t i = 0; i < rec.Columns(); ++i) r.push_back(rec.StringAt(i));
        out.push_back(std::move(r));
    }
    return out;
}

// The first column of the first row as a number.
template <class... A>
int64_t sqlCount(const vesk::xsql::DB& db, const std::string& sql, const A&... args) {
    auto [rec, err] = db.QueryCol(sql, args...);
    EXPECT_FALSE(err) << sql << ": " << err.text();
    return rec.Int64At(0);
}

// Runs a statement; a failure fails the calling test.
template <class... A>
void sqlExec(const vesk::xsql::DB& db, const std::string& sql, const A&... args) {
    auto [res, err] = db.Exec(sql, args...);
    EXPECT_FALSE(err) << sql << ": " << err.text();
}

}  // namespace vtest
