/*
 * Prepares the collector's tables for a test by making the missing ones and deleting the rows of a
 * fixed list.
 */
#include "testing/collectTables.h"

#include <stdexcept>

#include "testing/adminTables.h"

namespace vtest {
namespace {

const char* const tables[] = {"collector_user", "collect_target",      "global_conf",      "surveillance_program_master",
                              "surveillance_policy", "collect_policy", "collector_machine", "collect_history"};

}  // namespace

CollectTables::CollectTables(vesk::xsql::DB db) : db_(std::move(db)) {
    // Has to come before clear(), whose delete throws on a table that does not exist.
    adminSchema(db_);
    clear();
}

void CollectTables::clear() {
    for (const char* table : tables) exec(std::string("delete from ") + table);
}

void CollectTables::exec(const std::string& sql) const {
    if (auto err = db_.Exec(sql).err) throw std::runtime_error(sql + ": " + err.text());
}

}  // namespace vtest
