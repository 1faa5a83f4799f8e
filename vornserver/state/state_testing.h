#pragma once
// Tests of the in-process shared state: every case starts from empty tables in
// memory and in the database, with a storage folder of its own, and can make
// one kind of statement on one table fail for a while through a trigger.

#include <fmt/printf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/server.h"
#include "testing/tempdir.h"
#include "vornserver/core/common.h"
#include "vornserver/state/fileHandles.h"
#include "vornserver/state/globalSync.h"

namespace vtest {

class StateTest : public ::testing::Test {
protected:
    void SetUp() override {
        (void)vtest::serverEnv();
        reset();
    }

    // Empty tables in memory and in the database, the counters at 0.
    void reset() {
        vorn::initHqGlobal();
        {
            std::lock_guard held(vorn::common.commonSync);
            vorn::common.sessionIDSeed = 0;
        }
        {
            vorn::globalGuard held;
            vorn::fileHandleSeed = 0;
        }
        for (const char* table : {"lock_file", "access_file", "coauthor_file", "hold_file"}) {
            auto [res, err] = vorn::common.db.Exec(fmt::sprintf("delete from %s", table));
            ASSERT_FALSE(err) << err.text();
        }
    }

    // A file (with its folders) under this case's folder; returns its path.
    std::string file(const std::string& rel) {
        std::filesystem::path path = dir / rel;
        std::filesystem::create_directories(path.parent_path());
        vtest::writeFile(path, "x");
        return path.string();
    }

    // The first column of every row, in the query's order.
    template <class... A>
    std::vector<std::string> rows(const std::string& sql, const A&... args) {
        auto [res, err] = vorn::common.db.Query(sql, args...);
        EXPECT_FALSE(err) << err.text();
        std::vector<std::string> out;
        while (res.Next()) out.push_back(res.StringAt(0));
        return out;
    }

    template <class... A>
    std::vector<std::string> sortedRows(const std::string& sql, const A&... args) {
        auto out = rows(sql, args...);
        std::sort(out.begin(), out.end());
        return out;
    }

    TempDir dir;
};

// Makes every `event` ("insert" or "delete") on `table` fail while it lives.
class FailingStatement {
public:
    FailingStatement(const std::string& table, const std::string& event)
        : name_(fmt::sprintf("fail_%s_%s", event, table)) {
        auto [res, err] = vorn::common.db.Exec(
            fmt::sprintf("create trigger %s before %s on %s for each row signal sqlstate '45000' set "
                         "message_text = 'made to fail'",
                         name_, event, table));
        EXPECT_FALSE(err) << err.text();
    }
    ~FailingStatement() {
        auto [res, err] = vorn::common.db.Exec(fmt::sprintf("drop trigger if exists %s", name_));
        EXPECT_FALSE(err) << err.text();
    }
    FailingStatement(const FailingStatement&) = delete;
    FailingStatement& operator=(const FailingStatement&) = delete;

private:
    std::string name_;
};

}  // namespace vtest
