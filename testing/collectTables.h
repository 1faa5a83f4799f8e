#pragma once
// The administration component's tables that the collector and the
// secure-mode agent read: collector_user, collect_target, global_conf,
// surveillance_program_master and surveillance_policy. Made when missing and
// emptied, so a test fills exactly the rows it needs (collect_policy and
// collector_machine come with the server's schema and are emptied too).

#include <string>

#include "vesk/database/xsql.h"

namespace vtest {

class CollectTables {
public:
    // Throws (failing the test) when a statement fails.
    explicit CollectTables(vesk::xsql::DB db);

    void clear();
    void exec(const std::string& sql) const;

private:
    vesk::xsql::DB db_;
};

}  // namespace vtest
