#pragma once
// A builder for one INSERT or UPDATE: collect column values (bound as "?"
// arguments) and literal SQL fragments (such as "now()"), then write them.
//
//     vesk::prepare::Prepare p(db);
//     p.Set("name", name);              // bound
//     p.SetLiteral("created", "now()"); // written as it stands
//     auto [res, err] = p.Insert("bulletinboard_master");
//     p.Set("title", title);
//     p.Update("bulletinboard_master", "id = ? and owner = ?", id, owner);
//
// Table names, column names, literals and conditions are written into the
// statement, so they must be fixed texts of the caller; every outside value
// goes through Set or the condition's arguments.

#include <map>
#include <string>
#include <string_view>

#include "vesk/database/xsql.h"

namespace vesk::prepare {

class Prepare {
public:
    explicit Prepare(xsql::DB db) : db_(std::move(db)) {}

    // A later call for the same column replaces the earlier one.
    void Set(const std::string& column, xsql::Value value);
    void SetLiteral(const std::string& column, const std::string& sqlText);

    // Both empty the collected columns before the statement runs, whatever its outcome.
    Result<xsql::ExecResult> Insert(std::string_view table);
    template <class... A>
        requires(std::convertible_to<const A&, xsql::Value> && ...)
    Result<xsql::ExecResult> Update(std::string_view table, std::string_view condition, const A&... args) {
        return Update(table, condition, xsql::Arguments{xsql::Value(args)...});
    }
    Result<xsql::ExecResult> Update(std::string_view table, std::string_view condition,
                                    const xsql::Arguments& conditionArgs);

    // Columns collected and not yet written.
    size_t Pending() const { return colValues_.size(); }

private:
    xsql::DB db_;
    std::map<std::string, xsql::Value> colValues_;
    std::map<std::string, bool> colLiterals_;
};

// A builder over a pool, a transaction or a DB.
inline Prepare New(xsql::DB db) { return Prepare(std::move(db)); }

}  // namespace vesk::prepare
