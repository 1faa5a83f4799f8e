#include "testing/collectTables.h"

#include <stdexcept>

namespace vtest {
namespace {

const char* const creates[] = {
    "create table if not exists collector_user (user_id varchar(50) not null, use_collector smallint null, "
    "primary key(user_id)) engine=InnoDB default charset=utf8",
    "create table if not exists collect_target (type smallint not null, value varchar(1024) not null) "
    "engine=InnoDB default charset=utf8",
    "create table if not exists global_conf (gc_key varchar(64) not null, gc_value varchar(1024) null, "
    "primary key(gc_key)) engine=InnoDB default charset=utf8",
    "create table if not exists surveillance_program_master (id bigint not null auto_increment, type int null, "
    "name varchar(256) null, image_name varchar(256) null, company_name varchar(256) null, product_name "
    "varchar(256) null, runnable int null, readable int null, writable int null, created_at datetime(6) null, "
    "modified_at datetime(6) null, primary key(id)) engine=InnoDB default charset=utf8",
    "create table if not exists surveillance_policy (runnable int not null, readable int not null, writable int "
    "not null, security_level int not null, modified_at datetime null) engine=InnoDB default charset=utf8",
};

const char* const tables[] = {"collector_user", "collect_target",      "global_conf",      "surveillance_program_master",
                              "surveillance_policy", "collect_policy", "collector_machine", "collect_history"};

}  // namespace

CollectTables::CollectTables(vesk::xsql::DB db) : db_(std::move(db)) {
    for (const char* sql : creates) exec(sql);
    clear();
}

void CollectTables::clear() {
    for (const char* table : tables) exec(std::string("delete from ") + table);
}

void CollectTables::exec(const std::string& sql) const {
    if (auto err = db_.Exec(sql).err) throw std::runtime_error(sql + ": " + err.text());
}

}  // namespace vtest
