#pragma once
// Tests of the lookups and the trash bookkeeping: the administration's tables
// they read (which the server's schema check does not make), emptied for each
// test, and the operating modes set for one test.

#include <gtest/gtest.h>

#include <string>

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
    static const bool made = [] {
        const char* tables[] = {
            "create table if not exists general_folder_info (idx bigint not null, corp_id varchar(40) null, org_id "
            "varchar(20) null, sys_id varchar(16) null, folder_id int null, path text not null, parent_path text "
            "null, depth int not null, display text null, description text null, owner varchar(20) null, "
            "registered_at datetime not null, modified_at datetime null, is_folder smallint not null, is_trash "
            "smallint not null, share_type smallint not null, group_type smallint not null, is_sub_domain smallint "
            "not null, size bigint not null, shared_at datetime null, keep_term int null, primary key(idx), unique "
            "key(folder_id)) engine=InnoDB default charset=utf8",
            "create table if not exists global_conf (gc_key varchar(100) not null, gc_value text null, primary "
            "key(gc_key)) engine=InnoDB default charset=utf8",
            "create table if not exists linkdir_info (id bigint not null auto_increment, fullpath text null, "
            "primary key(id)) engine=InnoDB default charset=utf8",
            "create table if not exists vault_user_master (login_id varchar(50) not null, name varchar(50) null, "
            "primary key(login_id)) engine=InnoDB default charset=utf8",
            "create table if not exists vault_trash (id bigint not null, user_id varchar(50) not null, "
            "original_path text not null, trash_path text not null, is_directory smallint not null, size bigint "
            "not null, created datetime not null, primary key(id)) engine=InnoDB default charset=utf8",
        };
        for (const char* sql : tables) {
            if (vesk::Error err = vorn::common.db.Exec(sql).err) throw std::runtime_error(err.text());
        }
        return true;
    }();
    (void)made;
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
