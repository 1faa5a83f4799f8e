/*
 * Runs the organisation and personal activity requests against a test database and real files,
 * then compares the decoded replies row by row. A test first adds folders and permissions where it
 * needs them, then calls created, which writes a file and logs its creation. oahs and pahs run one
 * request each and decode the reply through answer, while row builds the text expected for one
 * entry. The expected lists are exact, so they depend on SetUp emptying the log and setting the
 * windows and the row limit.
 */
#include "vornserver/history/trOrgActivityHistory.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/adminTables.h"
#include "testing/metaTest.h"
#include "testing/serverTr.h"
#include "testing/wireClient.h"
#include "vesk/database/zone_testing.h"
#include "vornserver/core/timeText.h"
#include "vornserver/history/trPersonalActivityHistory.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using answerRows = std::vector<std::string>;

// The inherited sessions stand for the two users: s is u1 (Una, organisation 100) and other is u2
// (Dov, organisation 200).
class ActivityHistoryTrTest : public vtest::MetaTest {
protected:
    void SetUp() override {
        vtest::MetaTest::SetUp();
        // Comes after the base SetUp because it works on common.db.
        admin = std::make_unique<vtest::AdminTables>(common.db);
        vtest::AdminUser u1 = vtest::serverUser("u1", "pw");
        u1.name = "Una";
        u1.orgID = "100";
        admin->addUser(u1);
        vtest::AdminUser u2 = vtest::serverUser("u2", "pw");
        u2.name = "Dov";
        u2.orgID = "200";
        admin->addUser(u2);
        // A row already in the log would turn up in the exact lists that the tests compare.
        ASSERT_FALSE(common.db.Exec("delete from data_log").err);
        common.VornServerInfo.StatisticInfo.OrganizeActivityHistoryDays = 7;
        common.VornServerInfo.StatisticInfo.PersonalActivityHistoryDays = 7;
        common.VornServerInfo.StatisticInfo.MaxRecord = 30;
    }
    void TearDown() override {
        // The logged paths of these tests all begin with /C, so removing this one directory clears
        // their files.
        fs::remove_all(fs::path(root) / "C");
        vtest::MetaTest::TearDown();
    }

    // A file on the storage at its logged path, created by `user` `minutesAgo`
    // minutes ago; returns the row's time.
    vesk::xsql::TimePoint created(const std::string& user, const std::string& logged, int minutesAgo) {
        // Joining an absolute path would discard root, so the leading slash is cut: "/C/A/a.txt"
        // lands in root as C/A/a.txt.
        const fs::path p = fs::path(root) / logged.substr(1);
        fs::create_directories(p.parent_path());
        vtest::writeFile(p, "x");
        const vesk::xsql::TimePoint when = vesk::xsql::Now() - std::chrono::minutes(minutesAgo);
        auto res = common.db.Exec(
            "insert into data_log(ci_corpid, ui_userid, dl_filepath, dl_destpath, dl_type, dl_regdate) "
            "values('C1', ?, ?, ?, 'CF', ?)",
            user, logged, logged, when);
        EXPECT_FALSE(res.err) << res.err.text();
        // The caller builds its expected row from the same time that was stored.
        return when;
    }

    // The answer as a client reads it: result, resultText, then one
    // "field|field|..." text per row of `fields` elements.
    static answerRows answer(base& t, int fields) {
        const std::string frame = vtest::replyFrame(t);
        // The first 8 bytes of the frame come before the answer's own fields.
        vtest::WireReader in(frame.substr(8));
        answerRows out;
        out.push_back(in.boolText());
        out.push_back(in.text());
        // A failed answer carries a count as well, zero, so it decodes to just two elements.
        const uint32_t count = in.count();
        for (uint32_t i = 0; i < count; ++i) {
            std::string row;
            for (int f = 0; f < fields; ++f) row += (f ? "|" : "") + in.text();
            out.push_back(row);
        }
        // Bytes left over would mean that the rows hold more elements than `fields`.
        EXPECT_TRUE(in.atEnd());
        return out;
    }
    answerRows oahs(session& who) {
        trOrgActivityHistory t;
        EXPECT_TRUE(vtest::runTr(t, who, "OAHS", {}));
        // Path, user ID, user name, time and organisation ID; the personal answer stops after the
        // time.
        return answer(t, 5);
    }
    answerRows pahs(session& who) {
        trPersonalActivityHistory t;
        EXPECT_TRUE(vtest::runTr(t, who, "PAHS", {}));
        return answer(t, 4);
    }

    // The expected text of one row. With an organisation ID it has five parts, as in
    // "/a.txt|u1|Una|time|7"; an empty one gives the four parts of the personal answer.
    static std::string row(const std::string& path, const std::string& user, vesk::xsql::TimePoint when,
                           const std::string& orgID = "") {
        std::string out = fmt::format("{}|{}|{}|{}", path, user, user == "u1" ? "Una" : "Dov", timeText(when));
        return orgID.empty() ? out : out + "|" + orgID;
    }

    std::unique_ptr<vtest::AdminTables> admin;
    vtest::ScopedZone zone{"Asia/Seoul"};
};

// u1 reaches organisation 7 both directly and through organisation 100, and 8 through 100 alone,
// yet a.txt must appear once. b.txt is 20 minutes old and a.txt 30, so b.txt leads. The files that
// must stay out are newer than both and would show at the top if they slipped in.
TEST_F(ActivityHistoryTrTest, OrganisationsOfTheUsersPermissions) {
    admin->addFolder(1, "Cx", "/A", 1, 2, "7");
    admin->addFolder(2, "Cx", "/B", 1, 2, "8");
    admin->addFolder(3, "Cx", "/Z", 1, 2, "9");                  // no permission
    admin->addFolder(4, "Cx", "/N", 1, 2, vesk::xsql::Value());  // no organisation
    admin->addFolder(5, "Cx", "/O", 1, 2, "0");                  // organisation 0
    admin->addFolder(6, "Cx", "/G", 1, 1, "10");                 // not an organisation's folder
    admin->addFolderPerm(1, "u1");
    admin->addFolderPerm(1, "100");  // the same organisation once more, through the user's own
    admin->addFolderPerm(2, "100");
    admin->addFolderPerm(3, "u2");
    // u1 does hold these permissions, so what keeps the folders out is their organisation ID or
    // group type.
    for (int64_t folder : {4, 5, 6}) admin->addFolderPerm(folder, "u1");

    const auto a = created("u1", "/C/A/a.txt", 30);
    const auto b = created("u2", "/C/B/sub/b.txt", 20);
    created("u2", "/C/Z/z.txt", 10);
    created("u1", "/C/N/n.txt", 9);
    created("u1", "/C/O/o.txt", 8);
    created("u1", "/C/G/g.txt", 7);

    EXPECT_EQ(oahs(*s), (answerRows{"1", "success", row("/sub/b.txt", "u2", b, "8"), row("/a.txt", "u1", a, "7")}));
    // u2's organisation holds no permission; its own reaches Z.
    EXPECT_EQ(oahs(*other).size(), 3u);
    // Seven characters cover the path and its separator; the time of this row was not kept for
    // comparison.
    EXPECT_EQ(oahs(*other)[2].substr(0, 7), "/z.txt|");

    // Without any permission.
    ASSERT_FALSE(common.db.Exec("delete from folder_perm").err);
    // No organisation at all is a failure, not an empty list. The user's name in front is not part
    // of the text that process passes to failWarn.
    EXPECT_EQ(oahs(*s), (answerRows{"0", "User[Una]: Can't get a organize activity history."}));
}

// No folder or permission is added here, and the paths come back whole, as logged. The change by
// u2 lies between the two of u1 and must be left out.
TEST_F(ActivityHistoryTrTest, PersonalHistoryOfTheUsersOwnChanges) {
    const auto a = created("u1", "/C/A/a.txt", 30);
    created("u2", "/C/B/b.txt", 20);
    const auto c = created("u1", "/C/C/c.txt", 10);
    EXPECT_EQ(pahs(*s), (answerRows{"1", "success", row("/C/C/c.txt", "u1", c), row("/C/A/a.txt", "u1", a)}));
}

TEST_F(ActivityHistoryTrTest, MaxRecordAndWindow) {
    admin->addFolder(1, "Cx", "/A", 1, 2, "7");
    admin->addFolderPerm(1, "u1");
    const auto first = created("u1", "/C/A/1.txt", 30);
    const auto second = created("u1", "/C/A/2.txt", 20);
    const auto third = created("u1", "/C/A/3.txt", 10);

    // A reference, so each change below acts on the settings that the next request reads.
    auto& stat = common.VornServerInfo.StatisticInfo;
    stat.MaxRecord = 2;
    // With three rows in the window and a limit of 2, the oldest, 1.txt, drops out.
    EXPECT_EQ(oahs(*s),
              (answerRows{"1", "success", row("/3.txt", "u1", third, "7"), row("/2.txt", "u1", second, "7")}));
    EXPECT_EQ(pahs(*s), (answerRows{"1", "success", row("/C/A/3.txt", "u1", third), row("/C/A/2.txt", "u1", second)}));
    stat.MaxRecord = 0;
    // A limit of 0 lets all rows through: result, text and three rows make 5 elements.
    EXPECT_EQ(oahs(*s).size(), 5u);
    EXPECT_EQ(pahs(*s), (answerRows{"1", "success", row("/C/A/3.txt", "u1", third), row("/C/A/2.txt", "u1", second),
                                    row("/C/A/1.txt", "u1", first)}));

    // Without the statistic element the windows are 0 days long and hold no row.
    stat = config::statistic{};
    EXPECT_EQ(oahs(*s), (answerRows{"0", "User[Una]: Can't get a organize activity history."}));
    EXPECT_EQ(pahs(*s), (answerRows{"0", "User[Una]: Can't get a personal activity history."}));

    // A window without any row fails too; an empty list in a window with rows does not.
    stat.OrganizeActivityHistoryDays = 7;
    stat.PersonalActivityHistoryDays = 7;
    // The window holds three rows, all by u1, so u2 gets a success with no rows.
    EXPECT_EQ(pahs(*other), (answerRows{"1", "success"}));
    ASSERT_FALSE(common.db.Exec("delete from data_log").err);
    EXPECT_EQ(pahs(*s), (answerRows{"0", "User[Una]: Can't get a personal activity history."}));
}

// The organisation IDs come from a statement whose failure cannot be answered.
TEST_F(ActivityHistoryTrTest, FailedPermissionStatementRaises) {
    // Renaming the table makes the permission query fail while its rows are kept.
    ASSERT_FALSE(common.db.Exec("rename table folder_perm to folder_perm_away").err);
    trOrgActivityHistory t;
    // An expectation, not an assertion, so the table gets its name back even when nothing is
    // thrown.
    EXPECT_ANY_THROW(vtest::runTr(t, *s, "OAHS", {}));
    ASSERT_FALSE(common.db.Exec("rename table folder_perm_away to folder_perm").err);
}

}  // namespace
}  // namespace vorn
