/*
 * Runs the appliance posts against a local recording HTTP server and checks both what goes over
 * the wire and what is logged. The fixture points the shared push settings at the recorder and
 * puts them back afterwards, so a test may change them freely. Log lines are read from captured
 * stdout: empty output stands for a delivered post, and a failed one must leave exactly one line.
 */
#include "vornserver/notify/appliancePush.h"

#include <gtest/gtest.h>

#include <future>

#include "testing/httpRecorder.h"
#include "testing/listener.h"
#include "testing/server.h"
#include "vesk/base/clock.h"
#include "vornserver/core/common.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;

// Counts the places where part starts in text. The search resumes one character after each hit, so
// overlapping matches count too: "aa" is found twice in "aaa".
size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class AppliancePushTest : public ::testing::Test {
protected:
    void SetUp() override {
        vtest::serverEnv();
        // Saved before the first change, because the settings are global and TearDown restores
        // them from this copy for the tests that follow.
        saved_ = common.VornServerInfo.PushInfo;
        config::push& p = common.VornServerInfo.PushInfo;
        p.Enable = true;
        p.ServerAddress = "127.0.0.1";
        p.Port = rec.port();
        p.Domain = "KELM";
    }
    void TearDown() override { common.VornServerInfo.PushInfo = saved_; }

    vtest::HttpRecorder rec;
    config::push saved_;
};

TEST_F(AppliancePushTest, BroadcastsAndPushesCarryExactlyTheirFields) {
    testing::internal::CaptureStdout();
    kelmAppliancePushBroadcastEx("kelm_appliance_backup_progress", "3/10");
    kelmAppliancePushBroadcast("kelm_appliance_reset");
    kelmAppliancePush("kelm_appliance_remove_user", "a b&c");
    kelmAppliancePushBroadcastEx("kelm_appliance_backup_failed", "<disk> & \"full\"");
    // Failures are logged to stdout, so empty output shows that the four posts were delivered.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    auto r = rec.requests();
    // The calls block one after another, so the requests are recorded in call order. The fatal
    // check guards the indexing below.
    ASSERT_EQ(r.size(), 4u);
    for (const auto& q : r) {
        EXPECT_EQ(q.method, "POST");
        EXPECT_EQ(q.contentType, "application/x-www-form-urlencoded");
        EXPECT_EQ(q.headers.at("connection"), "close");
        EXPECT_EQ(q.field("domain"), "KELM");
    }
    EXPECT_EQ(r[0].path, "/broadcast");
    EXPECT_EQ(r[0].fieldNames(), (std::vector<std::string>{"domain", "message"}));
    // The JSON keys come out in alphabetical order whatever order the code lists them in, and the
    // encoder ends the text with a newline, which is part of the field.
    EXPECT_EQ(r[0].field("message"),
              "{\"arg\":\"3/10\",\"command\":\"kelm_appliance_backup_progress\",\"internal_push\":false}\n");
    // The encoder sends the fields sorted by name.
    EXPECT_EQ(r[0].body.rfind("domain=KELM&message=", 0), 0u) << r[0].body;

    EXPECT_EQ(r[1].field("message"), "{\"arg\":\"\",\"command\":\"kelm_appliance_reset\",\"internal_push\":false}\n");

    EXPECT_EQ(r[2].path, "/push");
    EXPECT_EQ(r[2].fieldNames(), (std::vector<std::string>{"domain", "message", "userId"}));
    EXPECT_EQ(r[2].field("userId"), "a b&c");
    EXPECT_EQ(r[2].field("message"), "{\"command\":\"kelm_appliance_remove_user\",\"internal_push\":false}\n");
    // The raw text must not appear in the body: an unescaped & would end the userId field after "a
    // b".
    EXPECT_EQ(r[2].body.find("a b&c"), std::string::npos) << r[2].body;

    EXPECT_EQ(r[3].field("message"),
              "{\"arg\":\"\\u003cdisk\\u003e \\u0026 \\\"full\\\"\",\"command\":\"kelm_appliance_backup_failed\","
              "\"internal_push\":false}\n");
}

TEST_F(AppliancePushTest, SentWhetherOrNotPushIsEnabledAndWhateverTheAnswer) {
    common.VornServerInfo.PushInfo.Enable = false;
    // A 500 with a body that isn't JSON still counts as delivered, because send looks only for a
    // transport error.
    rec.answer(500, "not json", "text/plain");
    testing::internal::CaptureStdout();
    kelmAppliancePushBroadcast("kelm_appliance_change_global_setup");
    kelmAppliancePush("imaging_kelm_incoming_files", "kim");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    auto r = rec.requests();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].path, "/broadcast");
    EXPECT_EQ(r[1].path, "/push");
}

TEST_F(AppliancePushTest, TheHubReportGoesToItsUserAsAnInternalPush) {
    testing::internal::CaptureStdout();
    wardlynAppliancePushReport("mount", "<My & \"USB\">", "zizadezedo_sdb1");
    // An empty label is sent as an empty string, not left out of the message.
    wardlynAppliancePushReport("unmount", "", "zizadezedo_sdb1");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    auto r = rec.requests();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].path, "/push");
    EXPECT_EQ(r[0].fieldNames(), (std::vector<std::string>{"domain", "message", "userId"}));
    EXPECT_EQ(r[0].field("domain"), "KELM");
    EXPECT_EQ(r[0].field("userId"), "wardlyn_appliance");
    EXPECT_EQ(r[0].field("message"), "{\"command\":\"mount\",\"internal_push\":true,"
                                     "\"label\":\"\\u003cMy \\u0026 \\\"USB\\\"\\u003e\",\"path\":\"zizadezedo_sdb1\"}\n");
    EXPECT_EQ(r[1].field("message"),
              "{\"command\":\"unmount\",\"internal_push\":true,\"label\":\"\",\"path\":\"zizadezedo_sdb1\"}\n");
}

TEST_F(AppliancePushTest, ARefusedPostIsOneErrorLineAndTheCallerGoesOn) {
    vtest::ReservedPort refusing;
    // Replaces the recorder's port from SetUp, so that connecting fails; TearDown undoes it.
    common.VornServerInfo.PushInfo.Port = refusing.port();
    testing::internal::CaptureStdout();
    EXPECT_NO_THROW(kelmAppliancePushBroadcastEx("kelm_appliance_backup_started", ""));
    EXPECT_NO_THROW(kelmAppliancePush("kelm_appliance_remove_user", "kim"));
    const std::string out = testing::internal::GetCapturedStdout();
    // Two failed calls give two newlines and two ERROR marks, so each failure takes one line and
    // nothing else is printed.
    EXPECT_EQ(count(out, "\n"), 2u) << out;
    EXPECT_EQ(count(out, "ERROR:"), 2u) << out;
    EXPECT_NE(out.find("Can't post 'kelm_appliance_backup_started' to the push server."), std::string::npos) << out;
    EXPECT_NE(out.find("Can't post 'kelm_appliance_remove_user' to the push server."), std::string::npos) << out;
}

// Time is driven by the test clock, so the five-second limit is checked without waiting for it.
// The post runs on a second thread because it blocks until the limit passes.
TEST_F(AppliancePushTest, AHangingPushServerIsGivenUpAfterTheLimit) {
    auto clock = std::make_shared<vesk::TestClock>(vesk::localDateTime(2026, 1, 1));
    vesk::ScopedClock scoped(clock);
    common.VornServerInfo.PushInfo.Timeout = 5;
    rec.hang();
    testing::internal::CaptureStdout();
    auto post = std::async(std::launch::async, [] { kelmAppliancePushBroadcastEx("kelm_appliance_backup_progress", "1/2"); });
    // The clock may move only once the request has arrived; otherwise the four seconds could pass
    // before the post's time limit has begun to count.
    ASSERT_TRUE(rec.waitForRequests(1));
    clock->advance(4s);
    // At 4 of 5 seconds the post must still be waiting. The 50ms here is real time, unlike the
    // advance above.
    EXPECT_EQ(post.wait_for(50ms), std::future_status::timeout);
    clock->advance(1s);
    // The clock now stands at the full 5 seconds. The 10s is only a real-time ceiling for the
    // thread to finish.
    ASSERT_EQ(post.wait_for(10s), std::future_status::ready);
    EXPECT_NO_THROW(post.get());
    const std::string out = testing::internal::GetCapturedStdout();
    rec.release();
    EXPECT_EQ(count(out, "\n"), 1u) << out;
    EXPECT_NE(out.find("ERROR:"), std::string::npos) << out;
    EXPECT_NE(out.find("Can't post 'kelm_appliance_backup_progress' to the push server."), std::string::npos) << out;
}

}  // namespace
}  // namespace vorn
