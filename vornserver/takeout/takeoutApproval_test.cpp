#include "vornserver/takeout/takeoutApproval.h"

#include <gtest/gtest.h>

#include "testing/serverTr.h"
#include "vornserver/protocol/session.h"
#include "vornserver/takeout/takeout_testing.h"
#include "vornserver/takeout/trApprovalTakeoutDocuments.h"

namespace vorn::takeouttest {
namespace {

const char* const noRights = "Can't found the request record or you have no rights to approval for this request";
const char* const decided = "Approves or rejects for only the request not yet approved or rejected";

class ApprovalTest : public TakeoutTest {
protected:
    // ATD1 as `userID` sends it.
    trApprovalTakeoutDocuments decide(const std::string& userID, int64_t id, const std::string& approved,
                                      const std::string& comment) {
        session s;
        s.userID = userID;
        trApprovalTakeoutDocuments t;
        EXPECT_TRUE(vtest::runTr(t, s, "ATD1", {vtest::i64(id), vtest::text(approved), vtest::text(comment)}));
        return t;
    }

    // status, approval_comment ("null" when unset) and whether modified_at moved.
    std::vector<std::string> state(int64_t id) {
        auto r = rows(
            "select status, ifnull(approval_comment, 'null'), modified_at <> created_at from takeout_master "
            "where id = ?",
            id);
        return r.empty() ? std::vector<std::string>{} : r[0];
    }
};

// The approver approves: the status, comment and time change, and the
// requester is told with the request's files.
TEST_F(ApprovalTest, ApproveTellsTheRequester) {
    addRequest(7, "kim", "boss");
    addFileRow(7, 4000000000, "/s/a.doc", "Sales/a <1>.doc", 1);
    addFileRow(7, 12, "/tap/takeout_1", "mac:/AA/b.txt", 2);
    trApprovalTakeoutDocuments t = decide("boss", 7, "1", "take it");
    EXPECT_EQ(t.result.v, "1");
    EXPECT_EQ(t.resultText.v, "success");
    EXPECT_EQ(state(7), (std::vector<std::string>{"2", "take it", "1"}));
    const auto pushes = posts("/push");
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].field("domain"), "KELM");
    EXPECT_EQ(pushes[0].field("userId"), "kim");
    const std::string message = pushes[0].field("message");
    const nlohmann::json parsed = nlohmann::json::parse(message);
    // The database's order of the rows is the message's.
    const bool bigFirst = parsed["files"][0]["hash"] == 4000000000;
    const std::string a = R"({"hash":4000000000,"location":"secure","path":"Sales/a \u003c1\u003e.doc"})";
    const std::string b = R"({"hash":12,"location":"domestic","path":"mac:/AA/b.txt"})";
    EXPECT_EQ(message, R"({"approval_comment":"take it","approver_user_id":"boss","approver_user_name":"boss name",)"
                       R"("command":"takeout_documents_approved","files":[)" +
                           (bigFirst ? a + "," + b : b + "," + a) +
                           R"(],"internal_push":true,"server_address":"10.0.0.5","service_port":10080,)"
                           R"("takeout_id":7})"
                           "\n");
    EXPECT_EQ(posts("/phone").size(), 0u);
}

// Only "1" approves; a rejection with an empty comment still tells the
// requester; a request without files tells "files" as null.
TEST_F(ApprovalTest, AnythingButOneRejects) {
    struct Case {
        const char* approved;
        const char* comment;
        const char* status;
    };
    const Case cases[] = {{"0", "", "3"}, {"yes", "no way", "3"}, {"", "x", "3"}, {"1", "", "2"}};
    int64_t id = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.approved);
        addRequest(++id, "kim", "boss");
        const size_t before = posts("/push").size();
        EXPECT_EQ(decide("boss", id, c.approved, c.comment).result.v, "1");
        EXPECT_EQ(state(id), (std::vector<std::string>{c.status, c.comment, "1"}));
        const auto pushes = posts("/push");
        ASSERT_EQ(pushes.size(), before + 1);
        const nlohmann::json message = nlohmann::json::parse(pushes.back().field("message"));
        EXPECT_EQ(message["command"], "takeout_documents_approved");
        EXPECT_EQ(message["approval_comment"], c.comment);
        EXPECT_TRUE(message["files"].is_null());
    }
}

// Who is not the approver, and a decided request, are refused and nothing
// changes.
TEST_F(ApprovalTest, RefusedDecisionsChangeNothing) {
    admin.addUser(user("deputy", "O7"));
    addRequest(7, "kim", "deputy");
    admin.addTakeoutAgent("boss", "deputy");
    addRequest(8, "kim", "boss", takeoutRejected);
    struct Case {
        const char* who;
        int64_t id;
        const char* failure;
    };
    const Case cases[] = {
        {"boss", 7, noRights},   // the delegator of a request his agent decides
        {"kim", 7, noRights},    // the requester
        {"other", 7, noRights},  // a stranger
        {"deputy", 99, noRights}, {"boss", 8, decided},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.who) + " " + std::to_string(c.id));
        trApprovalTakeoutDocuments t = decide(c.who, c.id, "1", "yes");
        EXPECT_EQ(t.result.v, "0");
        EXPECT_EQ(t.resultText.v, std::string("User[") + c.who + " name]: " + c.failure);
    }
    EXPECT_EQ(state(7), (std::vector<std::string>{"1", "null", "0"}));
    EXPECT_EQ(state(8), (std::vector<std::string>{"3", "null", "0"}));

    EXPECT_EQ(decide("deputy", 7, "1", "first").result.v, "1");
    trApprovalTakeoutDocuments again = decide("deputy", 7, "0", "second");
    EXPECT_EQ(again.resultText.v, std::string("User[deputy name]: ") + decided);
    EXPECT_EQ(state(7)[0], "2");
    EXPECT_EQ(state(7)[1], "first");
    EXPECT_EQ(posts("/push").size(), 1u);
}

// Two decisions at once: the one that reads the request before the other
// commits still finds it decided when it writes.
TEST_F(ApprovalTest, OfTwoDecisionsAtOnceOneWins) {
    addRequest(7, "kim", "boss");
    auto [first, err1] = common.db.Begin();
    ASSERT_FALSE(err1);
    auto [second, err2] = common.db.Begin();
    ASSERT_FALSE(err2);
    // The second's snapshot is taken while the request is undecided.
    auto [seen, seenErr] = second.QueryCol("select status from takeout_master where id = 7");
    ASSERT_FALSE(seenErr);
    EXPECT_EQ(seen.Int64At(0), 1);
    EXPECT_EQ(approvalTakeoutDocuments(first, 7, true, "one", "boss"), "");
    ASSERT_FALSE(first.Commit());
    EXPECT_EQ(approvalTakeoutDocuments(second, 7, false, "two", "boss"), decided);
    ASSERT_FALSE(second.Commit());
    EXPECT_EQ(state(7), (std::vector<std::string>{"2", "one", "1"}));
    EXPECT_EQ(posts("/push").size(), 1u);
}

// A decision that fails in the database is raised and rolled back.
TEST_F(ApprovalTest, ADatabaseFailureRollsBack) {
    addRequest(7, "kim", "boss");
    exec("alter table takeout_files rename to takeout_files_gone");
    session s;
    s.userID = "boss";
    trApprovalTakeoutDocuments t;
    testing::internal::CaptureStdout();
    EXPECT_THROW(vtest::runTr(t, s, "ATD1", {vtest::i64(7), vtest::text("1"), vtest::text("c")}), std::exception);
    testing::internal::GetCapturedStdout();
    exec("alter table takeout_files_gone rename to takeout_files");
    EXPECT_EQ(state(7), (std::vector<std::string>{"1", "null", "0"}));
    EXPECT_EQ(posts("/push").size(), 0u);
}

}  // namespace
}  // namespace vorn::takeouttest
