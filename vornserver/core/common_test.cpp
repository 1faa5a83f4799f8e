#include "vornserver/core/common.h"

#include <gtest/gtest.h>

#include "vesk/crypto/hash.h"
#include "vornserver/schema/freshdb_testing.h"
#include "vornserver/core/errors.h"

namespace vorn {
namespace {

TEST(InitCommon, SharedDefaults) {
    initCommon();
    EXPECT_EQ(common.clientVersion, "1.3");
    EXPECT_EQ(common.xattrNamespaces, std::vector<std::string>{"com.apple"});
    EXPECT_EQ(common.basicTRs.size(), 30u);
    EXPECT_EQ(common.wendalTRs.size(), 12u);
    EXPECT_TRUE(common.basicTRs.count("F101"));
    EXPECT_FALSE(common.wendalTRs.count("F101"));
    EXPECT_FALSE(common.basicTRs.count("GSK1"));
    EXPECT_TRUE(common.wendalTRs.count("GSK1"));
    EXPECT_FALSE(common.basicTRs.count("C902"));
    EXPECT_FALSE(common.wendalTRs.count("C902"));
    EXPECT_TRUE(common.loginFails.empty());

    ASSERT_NE(common.stat, nullptr);
    EXPECT_EQ(common.stat->MinCheckpointInterval(), 60);
    struct Counter {
        const char* name;
        int interval;
    } counters[] = {
        {"Connects of Client", 0}, {"Client Sessions", 0}, {"Web Sessions", 0},
        {"Threads for scrutinizing a folder size", 0}, {"Open Files", 0}, {"Read a file", 60},
        {"Write a file", 60}, {"Create a file", 60}, {"Delete a file", 60}, {"Lock a file", 60},
        {"Unlock the file", 60}, {"Collect a file", 60}, {"Client Address List", 0}, {"Open File List", 0},
    };
    for (const Counter& c : counters) {
        auto state = common.stat->Get(c.name);
        ASSERT_TRUE(state.has_value()) << c.name;
        EXPECT_EQ(state->checkpointInterval, c.interval) << c.name;
        EXPECT_EQ(state->count, 0) << c.name;
    }
    EXPECT_FALSE(common.stat->IncreaseCount(statNames::OpenFiles));
    EXPECT_FALSE(common.stat->AddString(statNames::ClientAddressList, "10.0.0.1:5000"));
    EXPECT_TRUE(common.stat->IncreaseCount("Open files"));  // names are exact

    // A second run starts the counters over.
    initCommon();
    EXPECT_EQ(common.stat->Get(statNames::OpenFiles)->count, 0);
}

class SurveillanceTest : public ::testing::Test {
protected:
    void SetUp() override { common.db = fresh.db; }
    void TearDown() override { common.db = vesk::xsql::DB(); }
    vtest::FreshDatabase fresh;
};

TEST_F(SurveillanceTest, LaterRowWinsWithinALetterCase) {
    ASSERT_FALSE(fresh.db.Exec("create table surveillance_program_master (id int not null auto_increment, "
                               "image_name varchar(100) not null, type int not null, primary key(id))")
                     .err);
    ASSERT_FALSE(fresh.db.Exec("insert into surveillance_program_master(image_name, type) values "
                               "('notepad.exe', 1), ('Word.exe', 1), ('calc.exe', 2), ('NotePad.EXE', 1)")
                     .err);
    common.surveillancePrograms[1] = "stale";
    loadSurveillancePrograms();
    const std::map<uint32_t, std::string> want = {
        {vesk::StringHash("NOTEPAD.EXE"), "NotePad.EXE"},
        {vesk::StringHash("WORD.EXE"), "Word.exe"},
    };
    EXPECT_EQ(common.surveillancePrograms, want);
}

TEST_F(SurveillanceTest, QueryFailureIsRaised) {
    testing::internal::CaptureStdout();
    EXPECT_THROW(loadSurveillancePrograms(), vesk::Failure);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("surveillance_program_master"), std::string::npos) << out;
}

}  // namespace
}  // namespace vorn
