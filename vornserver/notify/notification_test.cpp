/*
 * Drives the file-change notifications, the push reports and the mobile push against a local HTTP
 * recorder, then compares the recorded requests and the text logged on standard output. The
 * configuration lives in the global `common`, so each test edits it in place, and the fixture
 * saves and restores the two blocks it touches. Most tests wrap their calls in `output`, which
 * waits for the queued work; only after that are the log and the recorder's list complete.
 * Failures are produced with a reserved port or with a recorder that hangs.
 */
#include "vornserver/notify/notification.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "testing/httpRecorder.h"
#include "testing/listener.h"
#include "testing/server.h"
#include "vesk/base/clock.h"
#include "vornserver/core/common.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;

// A new fixture object, and with it a new recorder, is made for every test, so requests recorded
// by one test are not seen by the next.
class NotificationTest : public ::testing::Test {
protected:
    void SetUp() override {
        vtest::serverEnv();
        // Both blocks are copied before anything below changes them, since TearDown writes these
        // copies back.
        savedTarget_ = common.VornServerInfo.NotificationInfo;
        savedPush_ = common.VornServerInfo.PushInfo;
        config::push& p = common.VornServerInfo.PushInfo;
        p.Enable = true;
        p.ServerAddress = "127.0.0.1";
        // `rec` is a member and so is already constructed here, which is why its port can be read.
        p.Port = rec.port();
        p.Domain = "KELM";
        p.MobilePushURL = "";
        p.MobilePushKey = "";
    }
    void TearDown() override {
        // The wait comes before the restore, so that no queued notification is still running while
        // the configuration is written back.
        waitNotificationsIdle();
        common.VornServerInfo.NotificationInfo = savedTarget_;
        common.VornServerInfo.PushInfo = savedPush_;
    }

    // Standard output of `run`, after every queued notification is done.
    template <class F>
    static std::string output(F run) {
        // GoogleTest allows one capture of standard output at a time, so calls of `output` can't
        // be nested, and `run` must not start a capture of its own.
        testing::internal::CaptureStdout();
        run();
        waitNotificationsIdle();
        return testing::internal::GetCapturedStdout();
    }
    // The search resumes one character after each hit, so overlapping hits count too: "aa" in
    // "aaa" is found at 0 and 1 and gives 2.
    static size_t count(const std::string& text, const std::string& part) {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }

    vtest::HttpRecorder rec;
    config::notification savedTarget_;
    config::push savedPush_;
};

TEST_F(NotificationTest, MoveAndDeleteSendExactlyTheirFields) {
    common.VornServerInfo.NotificationInfo.TargetURL = rec.url() + "/hook";
    const std::string out = output([] {
        // The `%s` in the target name shows that a path is carried as plain text; it has to arrive
        // unchanged in `dest_path`.
        goNotifyFileChange("/s/T1/a.txt", "/s/T1/b %s.txt", notifyActionMoved);
        goNotifyFileChange("/s/T1/c.txt", "", notifyActionDeleted);
        // The action 3 produces neither a request nor a log line, which is why two requests are
        // expected from three calls.
        goNotifyFileChange("/s/T1/d.txt", "/s/T1/e.txt", 3);
    });
    EXPECT_EQ(out, "");
    auto r = rec.requests();
    ASSERT_EQ(r.size(), 2u);
    // The two requests are not assumed to arrive in call order. Sorting by descending path puts
    // "/hook/moveDoc" at index 0 and "/hook/deleteDoc" at index 1.
    std::sort(r.begin(), r.end(), [](const auto& a, const auto& b) { return a.path > b.path; });
    EXPECT_EQ(r[0].path, "/hook/moveDoc");
    EXPECT_EQ(r[0].method, "POST");
    EXPECT_EQ(r[0].contentType, "application/x-www-form-urlencoded");
    // The whole list of names is compared, so an additional field fails the test as well as a
    // lacking one.
    EXPECT_EQ(r[0].fieldNames(), (std::vector<std::string>{"dest_path", "source_path"}));
    EXPECT_EQ(r[0].field("source_path"), "/s/T1/a.txt");
    EXPECT_EQ(r[0].field("dest_path"), "/s/T1/b %s.txt");
    EXPECT_EQ(r[1].path, "/hook/deleteDoc");
    EXPECT_EQ(r[1].fieldNames(), (std::vector<std::string>{"path"}));
    EXPECT_EQ(r[1].field("path"), "/s/T1/c.txt");
}

TEST_F(NotificationTest, NothingWithoutATarget) {
    common.VornServerInfo.NotificationInfo.TargetURL = "";
    const std::string out = output([] {
        // Both entry points are tried, with one action each, because either could send a request
        // by itself.
        goNotifyFileChange("/a", "/b", notifyActionMoved);
        notifyFileChange("/c", "", notifyActionDeleted);
    });
    EXPECT_EQ(out, "");
    EXPECT_TRUE(rec.requests().empty());
}

TEST_F(NotificationTest, OnlyATransportFailureIsLogged) {
    common.VornServerInfo.NotificationInfo.TargetURL = rec.url();
    // An HTTP 500 is still an answer: nothing is logged for it, and `notifyCall` hands back the
    // body without an error.
    rec.answer(500, "broken", "text/plain");
    EXPECT_EQ(output([] { notifyFileChange("/a", "", notifyActionDeleted); }), "");
    auto reply = notifyCall("deleteDoc", {{"path", {"/a"}}});
    EXPECT_FALSE(reply.err);
    EXPECT_EQ(reply.value, "broken");

    // From here on the target is a port on which the calls fail in transport, the one case that
    // has to be logged.
    vtest::ReservedPort refusing;
    common.VornServerInfo.NotificationInfo.TargetURL = "http://127.0.0.1:" + std::to_string(refusing.port());
    const std::string out = output([] {
        // The conversions in the name must show up literally in the log. If the path were used as
        // a format string, `%s` and `%n` would be interpreted instead.
        goNotifyFileChange("/x/%s%n.txt", "", notifyActionDeleted);
        goNotifyFileChange("/x/a", "/x/b", notifyActionMoved);
    });
    EXPECT_EQ(count(out, "ERROR:"), 2u) << out;
    EXPECT_NE(out.find("Notified deleting a file '/x/%s%n.txt' has been failed. Please check the notification target "
                       "URL"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Notified moving a file from '/x/a' to '/x/b' has been failed. Please check the notification "
                       "target URL"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("WARNING:"), std::string::npos) << out;
    EXPECT_NE(out.find("notification.cpp:"), std::string::npos) << out;
}

TEST_F(NotificationTest, ReportsWithSortedEscapedJson) {
    const std::string out = output([] {
        pushReportEx("kim", "보고 <b>", "report <b> & more", "");
        // A path as the fourth argument adds `folder_refresh` to the message, as the second
        // request shows.
        pushReportEx("lee", "k", "e", "/T1/corp/docs");
        pushReportSessionRegistrationRequired("park");
    });
    EXPECT_EQ(out, "");
    auto r = rec.requests();
    ASSERT_EQ(r.size(), 3u);
    for (const auto& q : r) {
        EXPECT_EQ(q.path, "/push");
        EXPECT_EQ(q.contentType, "application/x-www-form-urlencoded");
        EXPECT_EQ(q.fieldNames(), (std::vector<std::string>{"domain", "message", "userId"}));
        EXPECT_EQ(q.field("domain"), "KELM");
    }
    // The requests are indexed without sorting, so this test also relies on the pushes arriving in
    // the order of the calls.
    EXPECT_EQ(r[0].field("userId"), "kim");
    EXPECT_EQ(r[0].field("message"),
              "{\"command\":\"report\",\"english_message\":\"report \\u003cb\\u003e \\u0026 more\","
              "\"internal_push\":true,\"korean_message\":\"보고 \\u003cb\\u003e\"}\n");
    EXPECT_EQ(r[1].field("message"),
              "{\"command\":\"report\",\"english_message\":\"e\",\"folder_refresh\":\"/T1/corp/docs\","
              "\"internal_push\":true,\"korean_message\":\"k\"}\n");
    EXPECT_EQ(r[2].field("userId"), "park");
    EXPECT_EQ(r[2].field("message"), "{\"command\":\"session_registration_required\",\"internal_push\":true}\n");
}

TEST_F(NotificationTest, DisabledPushOnlyLogs) {
    common.VornServerInfo.PushInfo.Enable = false;
    const std::string out = output([] {
        pushReportEx("kim", "k", "e", "/f");
        pushReportSessionRegistrationRequired("kim");
    });
    EXPECT_EQ(count(out, "INFO:"), 2u) << out;
    EXPECT_EQ(count(out, "Push report ignored because the configuration"), 2u) << out;
    // Two newlines together with two INFO marks mean one line for each ignored report and nothing
    // besides.
    EXPECT_EQ(count(out, "\n"), 2u) << out;
    EXPECT_TRUE(rec.requests().empty());
}

TEST_F(NotificationTest, AFailedPushIsLoggedAndTheCallerGoesOn) {
    vtest::ReservedPort refusing;
    common.VornServerInfo.PushInfo.Port = refusing.port();
    // Declared outside the macro because the captured text is still needed after the statement
    // that must not throw.
    std::string out;
    EXPECT_NO_THROW(out = output([] { pushReportEx("kim", "k", "e", ""); }));
    EXPECT_NE(out.find("ERROR:"), std::string::npos) << out;
    EXPECT_NE(out.find("/push"), std::string::npos) << out;
}

TEST_F(NotificationTest, AHangingPushServerIsGivenUpAfterTheLimit) {
    // The time limit is measured on a test clock, so five seconds pass without really waiting for
    // them.
    auto clock = std::make_shared<vesk::TestClock>(vesk::localDateTime(2026, 1, 1));
    vesk::ScopedClock scoped(clock);
    common.VornServerInfo.PushInfo.Timeout = 5;
    rec.hang();
    // `output` can't be used here: the call blocks until the clock moves, so it runs on another
    // thread while this one advances the time.
    testing::internal::CaptureStdout();
    auto push = std::async(std::launch::async, [] { pushReportSessionRegistrationRequired("kim"); });
    // The clock may only move once the request has reached the recorder, or the advance could come
    // before the wait it is meant to end.
    ASSERT_TRUE(rec.waitForRequests(1));
    clock->advance(4s);
    // At 4 s of the 5 s limit the call must still be waiting. The 50 ms are real time, as are the
    // 10 s below.
    EXPECT_EQ(push.wait_for(50ms), std::future_status::timeout);
    clock->advance(1s);
    ASSERT_EQ(push.wait_for(10s), std::future_status::ready);
    push.get();
    const std::string out = testing::internal::GetCapturedStdout();
    rec.release();
    EXPECT_NE(out.find("ERROR:"), std::string::npos) << out;
    EXPECT_NE(out.find("no answer within 5000 ms"), std::string::npos) << out;
}

TEST_F(NotificationTest, MobilePush) {
    // A reference into `common`, so each assignment through `p` takes effect for the next call.
    config::push& p = common.VornServerInfo.PushInfo;
    EXPECT_FALSE(pushNotification("reg-1", "approval", 42, "t", "m"));  // no service configured

    p.MobilePushURL = rec.url() + "/send";
    p.MobilePushKey = "sender-secret";
    std::string out = output([] { EXPECT_TRUE(pushNotification("reg-1", "approval", 42, "Title <x>", "a & b")); });
    // A 500 from the service still makes `pushNotification` return true; only the transport
    // failure further down returns false.
    rec.answer(500);
    // The log of all three runs is gathered in `out`, so that the last check covers the
    // successful, the 500 and the failed call.
    out += output([] { EXPECT_TRUE(pushNotification("reg-2", "reject", -1, "", "")); });
    auto r = rec.requests();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].path, "/send");
    EXPECT_EQ(r[0].contentType, "application/json");
    EXPECT_EQ(r[0].headers["authorization"], "key=sender-secret");
    EXPECT_EQ(r[0].body,
              "{\"data\":{\"kind\":\"approval\",\"message\":\"a \\u0026 b\",\"takeout_id\":42,"
              "\"title\":\"Title \\u003cx\\u003e\"},\"to\":\"reg-1\"}\n");
    // A negative number has to survive as a signed JSON number.
    EXPECT_EQ(r[1].json["data"]["takeout_id"], -1);

    vtest::ReservedPort refusing;
    p.MobilePushURL = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/send";
    out += output([] { EXPECT_FALSE(pushNotification("reg-1", "approval", 42, "t", "m")); });
    // The key travels in the authorization header and must not leak into the log, even when the
    // call fails.
    EXPECT_EQ(out.find("sender-secret"), std::string::npos) << out;
}

}  // namespace
}  // namespace vorn
