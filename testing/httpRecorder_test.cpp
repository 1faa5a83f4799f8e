/*
 * Drives the recorder over real loopback connections with the project's own HTTP client, then
 * compares what was recorded with what was sent. The cases cover form, JSON and plain bodies,
 * answers per path, cookies, uploads, holding and refusing. The form decoder is also checked
 * directly on edge cases.
 */
#include "testing/httpRecorder.h"

#include <gtest/gtest.h>

#include <future>

#include "testing/listener.h"
#include "testing/tempdir.h"
#include "vesk/http/http.h"

namespace vtest {
namespace {

using namespace std::chrono_literals;

TEST(HttpRecorder, RecordsFormsAndJson) {
    HttpRecorder rec;
    vesk::http::Client client;
    int status = 0;
    ASSERT_FALSE(vesk::http::HTTPFormPostEx(client, rec.url() + "/moveDoc",
                                            {{"b", {"x y&z"}}, {"a", {"%s"}}}, &status));
    EXPECT_EQ(status, 200);
    auto json = vesk::http::Post(client, rec.url() + "/send", "application/json", "{\"k\":[1,2]}\n");
    ASSERT_FALSE(json.err);
    rec.answer(500, "oops", "text/plain");
    auto bad = vesk::http::Post(client, rec.url() + "/x", "text/plain", "hello");
    ASSERT_FALSE(bad.err);
    EXPECT_EQ(bad.value.status, 500);
    EXPECT_EQ(bad.value.body, "oops");

    auto r = rec.requests();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].method, "POST");
    EXPECT_EQ(r[0].path, "/moveDoc");
    EXPECT_EQ(r[0].contentType, "application/x-www-form-urlencoded");
    // fieldNames() sorts, so the order differs from the one in which the fields were posted.
    EXPECT_EQ(r[0].fieldNames(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(r[0].field("a"), "%s");
    EXPECT_EQ(r[0].field("b"), "x y&z");
    EXPECT_EQ(r[1].contentType, "application/json");
    EXPECT_EQ(r[1].json, nlohmann::json::parse("{\"k\":[1,2]}"));
    EXPECT_TRUE(r[1].form.empty());
    // "hello" is no JSON, which leaves the parsed value discarded while the raw body is kept.
    EXPECT_TRUE(r[2].json.is_discarded());
    EXPECT_EQ(r[2].body, "hello");
}

TEST(HttpRecorder, AnswersPerPathSetsItsCookieAndRecordsUploads) {
    HttpRecorder rec;
    rec.answer(200, "{\"all\":1}");
    rec.answerPath("/login", 201, "{\"login\":1}");
    rec.setCookie("sid=abc");
    vesk::http::Client client;  // keeps cookies
    auto login = vesk::http::Post(client, rec.url() + "/login", "application/x-www-form-urlencoded", "");
    ASSERT_FALSE(login.err);
    EXPECT_EQ(login.value.status, 201);
    EXPECT_EQ(login.value.body, "{\"login\":1}");
    TempDir dir;
    // The explicit length of 10 keeps the zero byte and what follows it; a plain literal would end
    // after "%PDF".
    writeFile(dir / "scan.pdf", std::string("%PDF\0bytes", 10));
    nlohmann::json answer;
    ASSERT_FALSE(vesk::http::HTTPUploadPostEx(client, rec.url() + "/up", {{"user_id", {"kim"}}, {"ext", {".pdf"}}},
                                              "file", (dir / "scan.pdf").string(), answer));
    EXPECT_EQ(answer, nlohmann::json::parse("{\"all\":1}"));

    auto r = rec.requests();
    ASSERT_EQ(r.size(), 2u);
    // The cookie arrives with the first answer, so only the second request can carry it.
    EXPECT_EQ(r[0].headers.count("cookie"), 0u);
    EXPECT_EQ(r[1].headers["cookie"], "sid=abc");
    EXPECT_EQ(r[1].fieldNames(), (std::vector<std::string>{"ext", "user_id"}));
    EXPECT_EQ(r[1].field("user_id"), "kim");
    ASSERT_EQ(r[1].files.size(), 1u);
    EXPECT_EQ(r[1].files[0].field, "file");
    EXPECT_EQ(r[1].files[0].fileName, "scan.pdf");
    EXPECT_EQ(r[1].files[0].content, std::string("%PDF\0bytes", 10));
}

TEST(HttpRecorder, HangsUntilReleasedAndRefusesWhenStopped) {
    HttpRecorder rec;
    rec.hang();
    // Posted from another thread because the call blocks until release().
    auto post = std::async(std::launch::async, [&] {
        vesk::http::Client client;
        return vesk::http::Post(client, rec.url() + "/push", "text/plain", "x");
    });
    // Waiting for the record first makes the next check mean something: the post has arrived and
    // is being held, not merely still on its way.
    ASSERT_TRUE(rec.waitForRequests(1));
    EXPECT_EQ(post.wait_for(50ms), std::future_status::timeout);
    rec.release();
    EXPECT_FALSE(post.get().err);

    rec.refuse();
    vesk::http::Client client;
    EXPECT_TRUE(vesk::http::Post(client, rec.url() + "/push", "text/plain", "x").err);
}

TEST(DecodeForm, Cases) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(decodeForm(""), Pairs{});
    // "%26" turns into an ampersand only after the split, "c" has no "=" and gets an empty value,
    // and the empty pair between "&&" is dropped.
    EXPECT_EQ(decodeForm("a=1&b=x+y%26z&c&&d="), (Pairs{{"a", "1"}, {"b", "x y&z"}, {"c", ""}, {"d", ""}}));
    EXPECT_EQ(decodeForm("p=%2"), (Pairs{{"p", "%2"}}));
}

}  // namespace
}  // namespace vtest
