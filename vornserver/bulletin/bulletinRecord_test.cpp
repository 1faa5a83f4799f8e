// Writing, changing, withdrawing and removing notices.

#include <gtest/gtest.h>

#include "vornserver/bulletin/bulletin.h"
#include "vornserver/bulletin/bulletin_testing.h"

namespace vorn::bulletintest {
namespace {

using RecordTest = BulletinTest;
using Rows = vtest::SqlRows;

constexpr const char* required = "The expire at required if the expire type equal 1";

Rows notice(int64_t id) {
    return vtest::sqlRows(common.db,
        "select public_type, expire_type, title, created_by, target, ifnull(expire_at, 'null'), active, context, "
        "modified_at is null, timestampdiff(second, registered_at, now()) < 60 from bulletinboard_master where id = ?",
        id);
}

TEST_F(RecordTest, NewNoticesAndTheirExpiry) {
    auto plain = bulletin::NewRecord(common.db, "kim", 2, 2, "Fair <2019>", "2031/12/24", "body text", "O1");
    ASSERT_FALSE(plain.err) << plain.err->Cause;
    EXPECT_GT(plain.bulletinID, 0);
    // The date is stored only for a notice that expires.
    EXPECT_EQ(notice(plain.bulletinID),
              (Rows{{"2", "2", "Fair <2019>", "kim", "O1", "null", "1", "body text", "1", "1"}}));

    auto dated = bulletin::NewRecord(common.db, "lee", 1, 1, "Closing", "2031/12/24", "", "");
    ASSERT_FALSE(dated.err);
    EXPECT_GT(dated.bulletinID, plain.bulletinID);
    EXPECT_EQ(notice(dated.bulletinID), (Rows{{"1", "1", "Closing", "lee", "", "2031-12-24", "1", "", "1", "1"}}));
    auto timed = bulletin::NewRecord(common.db, "lee", 1, 1, "Timed", "2031/12/25 23:59:59", "", "");
    ASSERT_FALSE(timed.err);
    EXPECT_EQ(notice(timed.bulletinID)[0][5], "2031-12-25");

    struct Case {
        std::string expireAt, cause;
    } refused[] = {
        {"", required},
        {"2031-12-24", "The expire at is invalid. Time text must be 'YYYY/MM/DD hh:mm:ss"},
        {"2031/xx/24", "The expire at is invalid. Time text' month is invalid format"},
        {"2031/12/24 10:00", "The expire at is invalid. Time text must be 'YYYY/MM/DD hh:mm:ss'"},
    };
    for (const Case& c : refused) {
        auto got = bulletin::NewRecord(common.db, "kim", 1, 1, "Refused", c.expireAt, "", "");
        ASSERT_TRUE(got.err) << c.expireAt;
        EXPECT_EQ(got.err->Code, 1);
        EXPECT_EQ(got.err->Cause, c.cause);
    }
    EXPECT_EQ(count("select count(*) from bulletinboard_master"), 3);
}

TEST_F(RecordTest, ChangesFollowTheLastWriterAndKeepTheDateOfOtherTypes) {
    auto made = bulletin::NewRecord(common.db, "kim", 1, 1, "First", "2031/12/24", "one", "");
    ASSERT_FALSE(made.err);
    const int64_t id = made.bulletinID;

    ASSERT_FALSE(bulletin::ModifyRecord(common.db, "lee", id, 4, 2, "Second", "2040/01/01", "two", "kim"));
    EXPECT_EQ(notice(id), (Rows{{"4", "2", "Second", "lee", "kim", "2031-12-24", "1", "two", "0", "1"}}));

    ASSERT_FALSE(bulletin::ModifyRecord(common.db, "park", id, 1, 1, "Third", "2032/01/05", "three", ""));
    EXPECT_EQ(notice(id), (Rows{{"1", "1", "Third", "park", "", "2032-01-05", "1", "three", "0", "1"}}));

    // Refusals change nothing; an unreadable date's text stands alone.
    for (auto [expireAt, cause] : {std::pair{"", required}, {"2032-01-06", "Time text must be 'YYYY/MM/DD hh:mm:ss"}}) {
        auto err = bulletin::ModifyRecord(common.db, "kim", id, 1, 1, "Refused", expireAt, "", "");
        ASSERT_TRUE(err) << expireAt;
        EXPECT_EQ(err->Code, 1);
        EXPECT_EQ(err->Cause, cause);
    }
    EXPECT_EQ(notice(id)[0][2], "Third");

    // A missing notice: nothing to change, and no failure.
    EXPECT_FALSE(bulletin::ModifyRecord(common.db, "kim", id + 100, 1, 2, "Ghost", "", "", ""));
    EXPECT_EQ(count("select count(*) from bulletinboard_master"), 1);
}

TEST_F(RecordTest, RemovalWithdrawsOrDeletesWithTheAttachmentRows) {
    addNotice(1, 1, "");
    addNotice(2, 1, "");
    for (int64_t notice : {1, 2}) {
        for (int64_t f : {1, 2}) {
            exec("insert into bulletinboard_file(bulletinboard_id, file_id, name, path, size) "
                 "values(?, ?, 'n', 'p', 1)",
                 notice, f);
        }
    }
    for (bool autoRemove : {false, true}) {
        auto err = bulletin::RemoveRecord(common.db, 9, autoRemove);
        ASSERT_TRUE(err);
        EXPECT_EQ(err->Code, 4);
        EXPECT_EQ(err->Cause, "Can't find the record");
    }

    ASSERT_FALSE(bulletin::RemoveRecord(common.db, 1, true));
    EXPECT_EQ(rows("select active from bulletinboard_master where id = 1"), (Rows{{"0"}}));
    EXPECT_EQ(count("select count(*) from bulletinboard_file where bulletinboard_id = 1"), 2);

    ASSERT_FALSE(bulletin::RemoveRecord(common.db, 1, false));
    EXPECT_EQ(count("select count(*) from bulletinboard_master where id = 1"), 0);
    EXPECT_EQ(count("select count(*) from bulletinboard_file where bulletinboard_id = 1"), 0);
    EXPECT_EQ(count("select count(*) from bulletinboard_file where bulletinboard_id = 2"), 2);

    // The notice's delete refused: its attachment rows are not lost either.
    exec("create trigger bulletin_keep before delete on bulletinboard_master for each row "
         "signal sqlstate '45000' set message_text = 'notices are kept'");
    auto refused = bulletin::RemoveRecord(common.db, 2, false);
    exec("drop trigger bulletin_keep");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->Code, 3);
    EXPECT_NE(refused->Cause.find("notices are kept"), std::string::npos) << refused->Cause;
    EXPECT_EQ(count("select count(*) from bulletinboard_master where id = 2"), 1);
    EXPECT_EQ(count("select count(*) from bulletinboard_file where bulletinboard_id = 2"), 2);
}

}  // namespace
}  // namespace vorn::bulletintest
