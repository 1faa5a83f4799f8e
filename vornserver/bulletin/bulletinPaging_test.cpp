// Paging through the notices and the filter of what a reader may see.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "vornserver/bulletin/bulletin.h"
#include "vornserver/bulletin/bulletin_testing.h"

namespace vorn::bulletintest {
namespace {

using bulletin::page;
using bulletin::Session;

using PagingTest = BulletinTest;

TEST_F(PagingTest, TwentyFiveNoticesByTenForwardBackAndRoundAgain) {
    for (int64_t id = 1; id <= 25; ++id) addNotice(id, 1, "");
    Session s;

    auto first = bulletin::InquiryStart(common.db, s, "kim", 10, false);
    ASSERT_FALSE(first.err) << first.err->Cause;
    EXPECT_TRUE(first.hasMore);
    EXPECT_EQ(ids(first.records), down(25, 16));
    EXPECT_EQ(s.userID, "kim");
    EXPECT_EQ(s.recordsPerPage, 10);
    EXPECT_EQ(s.pages, (std::vector<page>{{25, 16}}));

    auto second = bulletin::InquiryNext(common.db, s);
    ASSERT_FALSE(second.err);
    EXPECT_TRUE(second.hasMore);
    EXPECT_EQ(ids(second.records), down(15, 6));

    auto third = bulletin::InquiryNext(common.db, s);
    ASSERT_FALSE(third.err);
    EXPECT_FALSE(third.hasMore);
    EXPECT_EQ(ids(third.records), down(5, 1));
    EXPECT_EQ(s.pages, (std::vector<page>{{25, 16}, {15, 6}, {5, 1}}));

    // Back from the third page: the second again, read from its first notice.
    auto back = bulletin::InquiryPrev(common.db, s);
    ASSERT_FALSE(back.err);
    EXPECT_EQ(ids(back.records), down(15, 6));
    EXPECT_EQ(s.pages, (std::vector<page>{{25, 16}, {15, 6}}));

    // Past the last page: an empty one, then the newest again.
    ASSERT_FALSE(bulletin::InquiryNext(common.db, s).err);
    auto empty = bulletin::InquiryNext(common.db, s);
    ASSERT_FALSE(empty.err);
    EXPECT_TRUE(empty.records.empty());
    EXPECT_FALSE(empty.hasMore);
    EXPECT_EQ(s.pages.back(), page{});
    auto again = bulletin::InquiryNext(common.db, s);
    ASSERT_FALSE(again.err);
    EXPECT_TRUE(again.hasMore);
    EXPECT_EQ(ids(again.records), down(25, 16));

    // With one page, the page before is the first page.
    ASSERT_FALSE(bulletin::InquiryStart(common.db, s, "kim", 10, false).err);
    auto sole = bulletin::InquiryPrev(common.db, s);
    ASSERT_FALSE(sole.err);
    EXPECT_EQ(ids(sole.records), down(25, 16));
    EXPECT_EQ(s.pages, (std::vector<page>{{25, 16}}));
}

TEST_F(PagingTest, BadPageRequestsAreRefused) {
    for (int64_t id = 1; id <= 3; ++id) addNotice(id, 1, "");

    // A session that never started: each next appends an empty page.
    Session fresh;
    for (size_t round = 1; round <= 2; ++round) {
        auto next = bulletin::InquiryNext(common.db, fresh);
        ASSERT_TRUE(next.err);
        EXPECT_EQ(next.err->Code, 1);
        EXPECT_EQ(next.err->Cause, "Invalid request!");
        EXPECT_EQ(fresh.pages, std::vector<page>(round));
    }
    Session unstarted;
    auto prev = bulletin::InquiryPrev(common.db, unstarted);
    ASSERT_TRUE(prev.err);
    EXPECT_EQ(prev.err->Code, 1);
    EXPECT_TRUE(unstarted.pages.empty());

    // Page sizes below one leave a started session as it was.
    Session s;
    ASSERT_FALSE(bulletin::InquiryStart(common.db, s, "kim", 2, true).err);
    for (int64_t count : {0, -3}) {
        auto start = bulletin::InquiryStart(common.db, s, "lee", count, false);
        ASSERT_TRUE(start.err) << count;
        EXPECT_EQ(start.err->Code, 1);
        EXPECT_EQ(start.err->Cause, "Invalid request!");
        EXPECT_EQ(s.userID, "kim");
        EXPECT_TRUE(s.activeOnly);
        EXPECT_EQ(s.recordsPerPage, 2);
        EXPECT_EQ(s.pages, (std::vector<page>{{3, 2}}));
    }
}

// Every combination of visibility, target, reader, expiry and withdrawal:
// with activeOnly a reader sees exactly the active, unexpired notices meant
// for everyone, his organisation or himself; without it every notice.
TEST_F(PagingTest, TheActiveFilterShowsWhatIsMeantForTheReader) {
    vtest::AdminUser kim;
    kim.id = "kim";
    kim.orgID = "O1";
    admin.addUser(kim);

    struct Reader {
        std::string id, org;  // "ghost" has no user_info row: organisation ""
    };
    struct Expiry {
        int64_t type;
        std::string at;
        bool shown;
    };
    const Expiry expiries[] = {{1, "curdate()", true},
                               {1, "curdate() - interval 1 day", false},
                               {2, "curdate() - interval 1 day", true}};
    for (const Reader& reader : {Reader{"kim", "O1"}, Reader{"ghost", ""}}) {
        exec("delete from bulletinboard_master");
        std::set<int64_t> expected;
        int64_t id = 0;
        for (int64_t publicType : {1, 2, 4, 7}) {
            for (bool matching : {true, false}) {
                std::string target = matching ? "" : "elsewhere";
                if (publicType == 2) target = matching ? reader.org : (reader.org.empty() ? "O1" : "O2");
                if (publicType == 4) target = matching ? reader.id : "someone";
                for (const Expiry& e : expiries) {
                    for (const char* active : {"1", "0"}) {
                        addNotice(++id, publicType, target, e.type, e.at, active);
                        const bool meant = publicType == 1 || ((publicType == 2 || publicType == 4) && matching);
                        if (meant && e.shown && active == std::string("1")) expected.insert(id);
                    }
                }
            }
        }
        Session s;
        auto got = bulletin::InquiryStart(common.db, s, reader.id, 100, true);
        ASSERT_FALSE(got.err) << got.err->Cause;
        EXPECT_FALSE(got.hasMore);
        const std::vector<int64_t> shown = ids(got.records);
        EXPECT_EQ(std::set<int64_t>(shown.begin(), shown.end()), expected) << reader.id;
        EXPECT_TRUE(std::is_sorted(shown.rbegin(), shown.rend()));
        // 1 × 2 targets × 2 unexpired kinds, and one each for 2 and 4.
        EXPECT_EQ(expected.size(), 8u);

        auto all = bulletin::InquiryStart(common.db, s, reader.id, 100, false);
        ASSERT_FALSE(all.err);
        EXPECT_EQ(ids(all.records), down(id, 1)) << reader.id;
    }
}

TEST_F(PagingTest, RecordsCarryTheirDatesAndAttachmentCount) {
    addNotice(7, 2, "O1", 2, "null", "0", "'2019-05-02 14:03:07'", "null");
    addNotice(8, 1, "", 1, "'2031-02-04'", "1", "'2019-05-02 23:59:59'", "'2020-01-03 00:00:01'");
    exec("update bulletinboard_master set context = null where id = 7");
    for (int64_t f : {1, 2}) {
        exec("insert into bulletinboard_file(bulletinboard_id, file_id, name, path, size) values(8, ?, 'n', 'p', 1)",
             f);
    }
    Session s;
    auto got = bulletin::InquiryStart(common.db, s, "kim", 5, false);
    ASSERT_FALSE(got.err);
    ASSERT_EQ(got.records.size(), 2u);
    EXPECT_EQ(bulletin::toJSON(got.records[0]), (nlohmann::json{{"active", "1"},
                                                                {"attach_files", 2},
                                                                {"context", "body"},
                                                                {"created_by", "writer"},
                                                                {"expire_at", "2031/02/04"},
                                                                {"expire_type", 1},
                                                                {"id", 8},
                                                                {"modified_at", "2020/01/03"},
                                                                {"public_type", 1},
                                                                {"registered_at", "2019/05/02"},
                                                                {"target", ""},
                                                                {"title", "notice 8"}}));
    // No last day and never changed: both read as the registration date.
    EXPECT_EQ(bulletin::toJSON(got.records[1]), (nlohmann::json{{"active", "0"},
                                                                {"attach_files", 0},
                                                                {"context", ""},
                                                                {"created_by", "writer"},
                                                                {"expire_at", "2019/05/02"},
                                                                {"expire_type", 2},
                                                                {"id", 7},
                                                                {"modified_at", "2019/05/02"},
                                                                {"public_type", 2},
                                                                {"registered_at", "2019/05/02"},
                                                                {"target", "O1"},
                                                                {"title", "notice 7"}}));
}

}  // namespace
}  // namespace vorn::bulletintest
