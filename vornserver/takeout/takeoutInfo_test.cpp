/*
 * Runs the list (RTDL) and detail (RTDI) transactions against rows the tests write, and compares
 * the JSON texts they answer. The fixture's two helpers open a fresh session for the given user on
 * each call, so what a test sees comes from the database and the user ID alone. Dates depend on
 * the process's time zone, which the detail test pins for its own duration.
 */
#include "vornserver/takeout/takeoutInfo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>

#include "testing/serverTr.h"
#include "vornserver/protocol/session.h"
#include "vornserver/takeout/takeout_testing.h"
#include "vornserver/takeout/trGetRequestTakeoutDocumentsInfo.h"
#include "vornserver/takeout/trGetRequestTakeoutDocumentsList.h"

namespace vorn::takeouttest {
namespace {

// The refusal as the detail gives it; the transaction puts "User[<name>]: " before it.
const char* const notAParty =
    "Can't provide the takeout requestion information because you are not a approver or requester of the requestion";

// The server's local zone set to a fixed rule for one test.
class FixedZone {
public:
    // Keeps the old TZ value before overwriting it; tzset makes the C library take up the new one.
    explicit FixedZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    // A TZ that was not set is removed again, not set to "", since an empty value is a zone of its
    // own (UTC) to the C library.
    ~FixedZone() {
        if (old_) {
            ::setenv("TZ", old_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    // Empty when TZ was not set before.
    std::optional<std::string> old_;
};

class InfoTest : public TakeoutTest {
protected:
    // Expects success itself, so a user without requests must also succeed, with an empty list.
    std::string list(const std::string& userID) {
        session s;
        s.userID = userID;
        trGetRequestTakeoutDocumentsList t;
        EXPECT_TRUE(vtest::runTr(t, s, "RTDL", {}));
        EXPECT_EQ(t.result.v, "1");
        EXPECT_EQ(t.resultText.v, "success");
        return t.takeoutIDs.v;
    }
    // Leaves the result unchecked and hands back the whole transaction, since refusals are read
    // through it too.
    trGetRequestTakeoutDocumentsInfo info(const std::string& userID, int64_t id) {
        session s;
        s.userID = userID;
        trGetRequestTakeoutDocumentsInfo t;
        EXPECT_TRUE(vtest::runTr(t, s, "RTDI", {vtest::i64(id)}));
        return t;
    }
};

// Each party lists the requests it takes part in, each once.
TEST_F(InfoTest, ListsTheRequestsOfBothParties) {
    EXPECT_EQ(list("kim"), "{\"takeouts\":[]}\n");
    addRequest(5, "kim", "boss");
    // The same user on both sides: the request must still be listed once.
    addRequest(6, "boss", "boss");
    addRequest(7, "other", "deputy");
    // The query sets no order, so IDs are sorted before they are compared.
    auto ids = [](const std::string& text) {
        std::vector<int64_t> out;
        const nlohmann::json parsed = nlohmann::json::parse(text);
        for (const auto& item : parsed["takeouts"]) out.push_back(item["takeout_id"]);
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(list("kim"), "{\"takeouts\":[{\"takeout_id\":5}]}\n");
    EXPECT_EQ(ids(list("boss")), (std::vector<int64_t>{5, 6}));
    EXPECT_EQ(ids(list("deputy")), (std::vector<int64_t>{7}));
    EXPECT_EQ(list("nobody"), "{\"takeouts\":[]}\n");
}

// A pending request, then the same rejected, read by either party in the
// server's zone; an uploaded document shows its archive copy as its path.
TEST_F(InfoTest, DetailOfPendingAndRejectedRequests) {
    // The sign in a TZ rule counts westward, so "XYZ-3" is three hours east of UTC and prints as
    // "+0300 XYZ".
    FixedZone zone("XYZ-3");
    addRequest(5, "kim", "boss");
    addFileRow(5, 77, "/tap/takeout_9", "mac:/AA/a & b.txt", 2);
    trGetRequestTakeoutDocumentsInfo pending = info("kim", 5);
    EXPECT_EQ(pending.result.v, "1");
    EXPECT_EQ(pending.resultText.v, "success");
    // Compared byte for byte: sorted keys, the escaped "&" and the closing newline all count.
    EXPECT_EQ(pending.info.v,
              R"({"approval_comment":"","approver":"boss","approver_user_name":"boss name",)"
              R"("created_at":"2019-05-02 14:03:07 +0300 XYZ","files":[{"hash":77,"location":"domestic",)"
              R"("logical_path":"mac:/AA/a \u0026 b.txt","path":"/tap/takeout_9"}],)"
              R"("modified_at":"2019-05-02 14:03:07 +0300 XYZ","reason":"for the fair","requester":"kim",)"
              R"("requester_user_name":"kim name","status":1})"
              "\n");

    exec(
        "update takeout_master set status = 3, approval_comment = 'not now', modified_at = '2019-05-03 08:00:00' "
        "where id = 5");
    trGetRequestTakeoutDocumentsInfo rejected = info("boss", 5);
    const nlohmann::json detail = nlohmann::json::parse(rejected.info.v);
    EXPECT_EQ(detail["status"], 3);
    EXPECT_EQ(detail["approval_comment"], "not now");
    EXPECT_EQ(detail["modified_at"], "2019-05-03 08:00:00 +0300 XYZ");
}

// A request without files reads "files" as null; a stranger and an unknown
// ID are refused alike, an unreadable request by its ID.
TEST_F(InfoTest, RefusalsAndGaps) {
    addRequest(5, "kim", "boss");
    EXPECT_TRUE(nlohmann::json::parse(info("kim", 5).info.v)["files"].is_null());
    // "other" is no party of request 5 and request 6 does not exist; both must read the same text.
    for (auto [who, id] : {std::pair{"other", 5}, std::pair{"kim", 6}}) {
        SCOPED_TRACE(who);
        trGetRequestTakeoutDocumentsInfo t = info(who, id);
        EXPECT_EQ(t.result.v, "0");
        EXPECT_EQ(t.resultText.v, std::string("User[") + who + " name]: " + notAParty);
        EXPECT_EQ(t.info.v, "");
    }
    // The user is still a party, so the count passes and the unset date is what refuses.
    exec("update takeout_master set created_at = null where id = 5");
    trGetRequestTakeoutDocumentsInfo unset = info("boss", 5);
    EXPECT_EQ(unset.resultText.v, "User[boss name]: Can't find the information of the takeout ID 5");
}

}  // namespace
}  // namespace vorn::takeouttest
