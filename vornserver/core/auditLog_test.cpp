#include "vornserver/core/auditLog.h"

#include <gtest/gtest.h>

#include "vornserver/schema/freshdb_testing.h"
#include "vornserver/schema/tables.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"

namespace vorn {
namespace {

class AuditLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(fresh.db.Exec(createAuditLogSQL).err);
        common.db = fresh.db;
        common.VornServerInfo.ServerInfo.KelmApplianceMode = false;
    }
    void TearDown() override {
        common.db = vesk::xsql::DB();
        common.VornServerInfo.ServerInfo.KelmApplianceMode = false;
    }

    struct Row {
        std::string operatorID, action, object;
        int64_t result;
        bool recent;
    };
    std::vector<Row> rows() {
        auto [r, err] = fresh.db.Query(
            "select operator, action, action_object, result, "
            "abs(timestampdiff(second, performed_at, now())) < 60 from audit_log order by id");
        EXPECT_FALSE(err) << err.text();
        std::vector<Row> out;
        while (r.Next()) out.push_back({r.StringAt(0), r.StringAt(1), r.StringAt(2), r.Int64At(3), r.Int64At(4) == 1});
        return out;
    }

    vtest::FreshDatabase fresh;
};

TEST_F(AuditLogTest, WritesOneRowPerCall) {
    auditLog("kim", "login", "kim", true);
    auditLog("lee", "loginCollector", "lee", false);
    auto r = rows();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].operatorID, "kim");
    EXPECT_EQ(r[0].action, "login");
    EXPECT_EQ(r[0].object, "kim");
    EXPECT_EQ(r[0].result, 1);
    EXPECT_TRUE(r[0].recent);
    EXPECT_EQ(r[1].action, "loginCollector");
    EXPECT_EQ(r[1].result, 0);
}

TEST_F(AuditLogTest, LongValuesAreCutToTheirColumns) {
    const std::string longID(300, 'u');
    std::string korean;
    for (int i = 0; i < 25; ++i) korean += "가";
    auditLog(longID, "logoffCollector-extra-long", longID, true);
    auditLog(korean, "logoff", korean + "\xf0\x9f\x98\x80" + "\xff", true);
    auto r = rows();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].operatorID, std::string(20, 'u'));
    EXPECT_EQ(r[0].action, "logoffCollector-extr");
    EXPECT_EQ(r[0].object, std::string(256, 'u'));
    std::string twenty;
    for (int i = 0; i < 20; ++i) twenty += "가";
    EXPECT_EQ(r[1].operatorID, twenty);
    EXPECT_EQ(r[1].object, korean + "\xef\xbf\xbd\xef\xbf\xbd");
}

TEST_F(AuditLogTest, NothingInTheSmallApplianceMode) {
    common.VornServerInfo.ServerInfo.KelmApplianceMode = true;
    auditLog("kim", "login", "kim", true);
    EXPECT_TRUE(rows().empty());
}

TEST_F(AuditLogTest, InsertFailureIsRaised) {
    ASSERT_FALSE(fresh.db.Exec("drop table audit_log").err);
    testing::internal::CaptureStdout();
    EXPECT_THROW(auditLog("kim", "login", "kim", true), vesk::Failure);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("ERROR:"), std::string::npos);
    EXPECT_NE(out.find("audit_log"), std::string::npos) << out;
}

TEST(FitColumn, Cases) {
    EXPECT_EQ(fitColumn("", 20), "");
    EXPECT_EQ(fitColumn("abc", 2), "ab");
    EXPECT_EQ(fitColumn("abc", 3), "abc");
    EXPECT_EQ(fitColumn("ab\xff", 3), "ab\xef\xbf\xbd");
    EXPECT_EQ(fitColumn("가나다", 2), "가나");
    EXPECT_EQ(fitColumn("a\xf0\x9f\x98\x80", 5), "a\xef\xbf\xbd");
    EXPECT_EQ(fitColumn("a\xff" "b", 5), "a\xef\xbf\xbd" "b");
}

}  // namespace
}  // namespace vorn
