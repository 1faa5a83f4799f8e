#pragma once
// Tests of the lookups and the trash bookkeeping: the administration's tables
// they read (which the server's schema check does not make), emptied for each
// test, and the operating modes set for one test.

#include <gtest/gtest.h>

#include <string>

#include "testing/adminTables.h"
#include "testing/server.h"
#include "vesk/database/xsql.h"
#include "vornserver/core/common.h"

namespace vtest {

// Runs a statement of a test's own set-up, failing the test when it fails.
inline void sqlExec(const std::string& sql, const vesk::xsql::Arguments& args = {}) {
    auto [res, err] = vorn::common.db.Exec(sql, args);
    ASSERT_FALSE(err) << sql << ": " << err.text();
}

// The server's environment, with the administration's tables made once and
// every table these tests touch emptied.
inline void freshAdminTables() {
    serverEnv();
    vtest::adminSchema(vorn::common.db);
    for (const char* table : {"general_folder_info", "global_conf", "linkdir_info", "vault_user_master",
                              "vault_trash", "user_info", "trash_info", "folder_size_info"}) {
        sqlExec(std::string("delete from ") + table);
    }
}

// Sets the vault modes for one test and puts back the server section after it.
class ScopedVault {
public:
    ScopedVault(bool vault, bool vaultCloud) : saved_(vorn::common.VornServerInfo.ServerInfo) {
        vorn::common.VornServerInfo.ServerInfo.VaultMode = vault;
        vorn::common.VornServerInfo.ServerInfo.VaultCloudMode = vaultCloud;
    }
    ~ScopedVault() { vorn::common.VornServerInfo.ServerInfo = saved_; }
    ScopedVault(const ScopedVault&) = delete;
    ScopedVault& operator=(const ScopedVault&) = delete;

private:
    const vorn::config::server saved_;
};

}  // namespace vtest
