#pragma once
// Tests: a database of its own for one test, created empty on the private
// instance and dropped at the end, so each case starts from nothing.

#include <fmt/printf.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

#include "testing/database.h"
#include "testing/testpool.h"
#include "vesk/database/xsql.h"

namespace vtest {

class FreshDatabase {
public:
    FreshDatabase() {
        static std::atomic<int> serial{0};
        const DbSettings& s = testDatabase();
        name_ = fmt::sprintf("%s_f%d", s.database, ++serial);
        plainExec("create database `" + name_ + "` character set utf8mb4");
        auto [pool, err] = vesk::xsql::Pool::Open(fmt::sprintf("%s:%s@tcp(%s:%d)/%s?parseTime=true&loc=Local",
                                                               s.user, s.password, s.host, s.port, name_));
        if (err) throw std::runtime_error(err.text());
        pool_ = pool;
        db = vesk::xsql::DB(pool_);
    }
    ~FreshDatabase() {
        pool_->Close();
        try {
            plainExec("drop database if exists `" + name_ + "`");
        } catch (const std::exception&) {
            // The whole test database goes at the end of the binary anyway.
        }
    }
    FreshDatabase(const FreshDatabase&) = delete;
    FreshDatabase& operator=(const FreshDatabase&) = delete;

    const std::string& name() const { return name_; }

    vesk::xsql::DB db;

private:
    std::string name_;
    std::shared_ptr<vesk::xsql::Pool> pool_;
};

}  // namespace vtest
