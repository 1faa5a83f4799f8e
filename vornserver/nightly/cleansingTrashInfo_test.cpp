#include "vornserver/nightly/cleansingTrashInfo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testing/adminTables.h"
#include "testing/iofail.h"
#include "testing/outputTap.h"
#include "testing/pauseClock.h"
#include "vesk/base/failure.h"
#include "vornserver/core/common.h"
#include "vornserver/files/fileOps_testing.h"
#include "vornserver/files/globalDeleteFile.h"
#include "vornserver/state/state_testing.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vtest::sqlExec;

constexpr int64_t organized = 137;

// The repository of each case is its own folder: REPOSITORY_PATH is the case
// folder and REPOSITORY_DEFAULT "T1", so the trash folder of the organised
// folder "team" of corporation C1 is <case>/T1/C/.C1/.organized/team/.trash.
class TrashTest : public vtest::FileOpTest {
protected:
    void SetUp() override {
        FileOpTest::SetUp();
        admin = std::make_unique<vtest::AdminTables>(common.db);
        sqlExec("delete from cleansing_trash_info_history");
        setConf("REPOSITORY_PATH", root());
        setConf("REPOSITORY_DEFAULT", "T1");
        addFolderRow("C1", organized, "team");
        trash = root() + "/T1/C/.C1/.organized/team/.trash";
        fs::create_directories(trash);
    }

    static void setConf(const std::string& key, const std::string& value) {
        sqlExec("replace into global_conf(gc_key, gc_value) values(?, ?)", {key, value});
    }
    static void addFolderRow(const std::string& corpID, int64_t type, const std::string& name) {
        sqlExec("insert into folder_info(ci_corpid, fi_type, fi_name) values(?, ?, ?)", {corpID, type, name});
    }

    // A trash_info row as a delete writes it.
    static void record(const std::string& trashPath, const std::string& user = "u1", int64_t size = 1,
                       const std::string& destPath = "/orig") {
        sqlExec("insert into trash_info(ui_userid, fi_folderid, ti_path, ti_destid, ti_destpath, ti_regdate, "
                "ti_fullpath, ti_isfolder, ti_trashpath, ti_size) values(?, '3', 'x', 0, ?, now(), 0, 0, ?, ?)",
                {user, destPath, trashPath, size});
    }
    std::vector<std::string> recorded() { return rows("select ti_trashpath from trash_info order by id"); }

    // History rows as "type|user|size|path|trash path", in the order written.
    std::vector<std::string> history() {
        return rows(
            "select concat(type, '|', user_id, '|', size, '|', path, '|', trash_path) from "
            "cleansing_trash_info_history order by issue_date, type, trash_path");
    }

    // Runs the job under a clock that records its pauses instead of waiting
    // and calls `onPause` (if set) with the number of each pause.
    void run() {
        auto clock = std::make_shared<vtest::PauseRecorder>();
        clock->onPause(onPause);
        vesk::ScopedClock scoped(clock);
        cleansingTrashInfo();
        pauses = clock->pauses();
    }
    int count(std::chrono::milliseconds d) const { return static_cast<int>(std::count(pauses.begin(), pauses.end(), d)); }

    std::unique_ptr<vtest::AdminTables> admin;
    std::string trash;
    std::function<void(size_t)> onPause;
    std::vector<vesk::Clock::duration> pauses;
};

TEST_F(TrashTest, NothingToDoLogsStartAndEndOnly) {
    sqlExec("delete from folder_info");
    vtest::OutputTap tap;
    run();
    EXPECT_TRUE(pauses.empty());
    const std::string out = tap.text();
    EXPECT_NE(out.find("Starting the batch for cleansing trashes..."), std::string::npos);
    EXPECT_NE(out.find("Finished the batch for cleansing trashes."), std::string::npos);
}

TEST_F(TrashTest, EmptyTableGoesStraightToTheTrashFolders) {
    const std::string orphan = put("T1/C/.C1/.organized/team/.trash/lost.txt", "12345");
    run();
    EXPECT_FALSE(exists(orphan));
    // Phase 2 alone: one entry, one folder.
    EXPECT_EQ(pauses, (std::vector<vesk::Clock::duration>{10ms, 200ms}));
    EXPECT_EQ(history(), (std::vector<std::string>{"2||5||" + orphan}));
}

TEST_F(TrashTest, RecordsAreReadInPagesOfAHundredWithoutDeletes) {
    const std::string item = put("T1/C/.C1/.organized/team/.trash/kept.txt");
    for (int i = 0; i < 250; ++i) record(item);
    run();
    EXPECT_EQ(recorded().size(), 250u);
    EXPECT_TRUE(history().empty());
    EXPECT_EQ(count(10ms), 251);  // 250 records, then the one entry of the folder
    EXPECT_EQ(count(200ms), 1);   // the folder only: no page deleted anything
}

// The last record of each page is gone: each page's delete shows where the
// page ended (after 100, 200 and 250 records), deleted rows shift nothing, and
// the read after the short page finds a record added meanwhile.
TEST_F(TrashTest, PagesEndAfterTheirLastRecordAndTheShortPageIsReadOnceMore) {
    sqlExec("delete from folder_info");
    const std::string item = put("T1/C/.C1/.organized/team/.trash/kept.txt");
    for (int i = 1; i <= 250; ++i) record(i % 100 == 0 || i == 250 ? trash + "/gone" + std::to_string(i) : item);
    onPause = [&](size_t n) {
        if (n == 253) record(trash + "/late");  // the pause after the third page
    };
    run();
    std::vector<size_t> longPauses;
    for (size_t i = 0; i < pauses.size(); ++i) {
        if (pauses[i] == 200ms) longPauses.push_back(i + 1);
    }
    EXPECT_EQ(longPauses, (std::vector<size_t>{101, 202, 253, 255}));
    EXPECT_EQ(recorded().size(), 247u);
    EXPECT_EQ(history().size(), 4u);
}

TEST_F(TrashTest, RecordOfAnItemRemovedByHandGoesWithItsHistory) {
    const std::string kept = put("T1/C/.C1/.organized/team/.trash/kept.txt");
    record(kept);
    record(trash + "/removed.txt", "u7", 42, root() + "/docs/removed.txt");
    // The history column holds 20 characters of a longer user ID.
    record(trash + "/long.txt", std::string(30, 'l'), 7, "/long");
    vtest::OutputTap tap;
    run();
    EXPECT_EQ(recorded(), (std::vector<std::string>{kept}));
    EXPECT_EQ(sortedRows("select concat(type, '|', user_id, '|', size, '|', path, '|', trash_path) from "
                         "cleansing_trash_info_history"),
              (std::vector<std::string>{"1|" + std::string(20, 'l') + "|7|/long|" + trash + "/long.txt",
                                        "1|u7|42|" + root() + "/docs/removed.txt|" + trash + "/removed.txt"}));
    EXPECT_NE(tap.text().find("Missing trash file '" + trash +
                              "/removed.txt' that exists on the record but in the file path. The record will be "
                              "removed"),
              std::string::npos);
}

// Only an item known to be gone releases its record: a path that cannot be
// examined (a link loop on the way) keeps it.
TEST_F(TrashTest, ItemThatCannotBeExaminedKeepsItsRecord) {
    fs::create_directories(root() + "/elsewhere");
    fs::create_symlink("loop", root() + "/elsewhere/loop");
    const std::string behind = root() + "/elsewhere/loop/item.txt";
    record(behind);
    vtest::OutputTap tap;
    run();
    EXPECT_EQ(recorded(), (std::vector<std::string>{behind}));
    EXPECT_TRUE(history().empty());
    EXPECT_NE(tap.text().find("Can't examine the trash file '" + behind + "' of a trash record, so the record is kept"),
              std::string::npos);
}

TEST_F(TrashTest, ItemsWithoutRecordGoAndMetadataStays) {
    const std::string file = put("T1/C/.C1/.organized/team/.trash/orphan.txt", "123");
    const std::string folder = trash + "/orphan folder";
    put("T1/C/.C1/.organized/team/.trash/orphan folder/inside.txt");
    put("T1/C/.C1/.organized/team/.trash/orphan folder/sub/deeper.txt");
    const std::string recordedFile = put("T1/C/.C1/.organized/team/.trash/recorded.txt");
    record(recordedFile);
    const std::string metadata = put("T1/C/.C1/.organized/team/.trash/.metadata/state");
    const std::string upper = put("T1/C/.C1/.organized/team/.trash/.METADATA");
    struct stat folderStat {};
    ASSERT_EQ(::lstat(folder.c_str(), &folderStat), 0);

    vtest::OutputTap tap;
    run();
    EXPECT_FALSE(exists(file));
    EXPECT_FALSE(exists(folder));
    EXPECT_FALSE(exists(upper));
    EXPECT_TRUE(exists(recordedFile));
    EXPECT_TRUE(exists(metadata));
    std::vector<std::string> expected = {"2||1||" + upper,
                                         "2||" + std::to_string(folderStat.st_size) + "||" + folder, "2||3||" + file};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sortedRows("select concat(type, '|', user_id, '|', size, '|', path, '|', trash_path) from "
                         "cleansing_trash_info_history"),
              expected);
    EXPECT_NE(tap.text().find("Missing trash record for '" + file +
                              "' that file exists on the trash folder. The file will be removed"),
              std::string::npos);
    // One record, four entries examined (".metadata" is not), one folder.
    EXPECT_EQ(count(10ms), 5);
    EXPECT_EQ(count(200ms), 1);
}

// A row is compared in its clean form, and through links: whatever spelling
// names the item protects it. Records are examined in their clean form too,
// so a spelling through a folder that does not exist keeps record and item.
TEST_F(TrashTest, AnySpellingOfTheItemProtectsIt) {
    const std::string doubled = put("T1/C/.C1/.organized/team/.trash/doubled.txt");
    put("T1/C/.C1/.organized/team/.trash/trailing/x");
    const std::string dotted = put("T1/C/.C1/.organized/team/.trash/dotted.txt");
    const std::string linked = put("T1/C/.C1/.organized/team/.trash/linked.txt");
    const std::string wild = put("T1/C/.C1/.organized/team/.trash/a_b%c!.txt");
    const std::string lookalike = put("T1/C/.C1/.organized/team/.trash/aXb%c!.txt");
    fs::create_symlink(root() + "/T1", root() + "/alias");
    record(root() + "/T1/C/.C1/.organized/team/.trash//doubled.txt");
    record(trash + "/trailing/");
    record(root() + "/T1/C/./.C1/.organized/team/.trash/other/../dotted.txt");
    record(root() + "/alias/C/.C1/.organized/team/.trash/linked.txt");
    record(wild);
    run();
    for (const std::string& kept : {doubled, trash + "/trailing", dotted, linked, wild}) {
        EXPECT_TRUE(exists(kept)) << kept;
    }
    EXPECT_FALSE(exists(lookalike));
    EXPECT_EQ(history(), (std::vector<std::string>{"2||1||" + lookalike}));
}

// A delete moves its item first and records it afterwards: a record that
// arrives after the listing still saves the item.
TEST_F(TrashTest, RecordWrittenWhileTheJobPausesProtectsTheItem) {
    const std::string item = put("T1/C/.C1/.organized/team/.trash/arriving.txt");
    onPause = [&](size_t n) {
        if (n == 1) record(item);  // the pause after the one entry, before the removals
    };
    vtest::OutputTap tap;
    run();
    EXPECT_TRUE(exists(item));
    EXPECT_TRUE(history().empty());
    EXPECT_NE(tap.text().find("The trash item '" + item + "' has been recorded meanwhile, so it is kept"),
              std::string::npos);
}

// The items are removed from the trash folder that was listed: one swapped
// for a link to another folder between the listing and the removals leads
// them nowhere, and entries of that name there stay.
TEST_F(TrashTest, ATrashFolderSwappedForALinkAfterTheListingLeadsNowhere) {
    const std::string file = put("T1/C/.C1/.organized/team/.trash/lost.txt", "123");
    put("T1/C/.C1/.organized/team/.trash/lost folder/inside.txt");
    const std::string theirFile = put("elsewhere/lost.txt", "theirs");
    const std::string theirInside = put("elsewhere/lost folder/inside.txt", "theirs");
    struct stat folderStat {};
    ASSERT_EQ(::lstat((trash + "/lost folder").c_str(), &folderStat), 0);
    onPause = [&](size_t n) {
        if (n != 2) return;  // the pause after the second entry, before the removals
        fs::rename(trash, trash + "-listed");
        fs::create_directory_symlink(root() + "/elsewhere", trash);
    };
    run();
    EXPECT_EQ(vtest::readFile(theirFile), "theirs");
    EXPECT_EQ(vtest::readFile(theirInside), "theirs");
    EXPECT_FALSE(exists(trash + "-listed/lost.txt"));
    EXPECT_FALSE(exists(trash + "-listed/lost folder"));
    EXPECT_EQ(history(), (std::vector<std::string>{"2||" + std::to_string(folderStat.st_size) + "||" + trash + "/lost folder",
                                                   "2||3||" + file}));
}

// A removal that fails leaves a warning and no history row: the history
// tells only of items that are gone.
TEST_F(TrashTest, ItemThatCannotBeRemovedLeavesNoHistory) {
    const std::string file = put("T1/C/.C1/.organized/team/.trash/stuck.txt");
    const std::string folder = trash + "/stuck folder";
    const std::string inside = put("T1/C/.C1/.organized/team/.trash/stuck folder/inside.txt");
    vtest::Immutable stuckFile(file), stuckInside(inside);
    if (!stuckFile.held() || !stuckInside.held()) GTEST_SKIP() << "the file system keeps no immutable flag here";
    vtest::OutputTap tap;
    run();
    EXPECT_TRUE(exists(file));
    EXPECT_TRUE(exists(inside));
    EXPECT_TRUE(history().empty());
    const std::string out = tap.text();
    EXPECT_NE(out.find("Can't remove the trash item '" + file + "' that has no record. "), std::string::npos);
    EXPECT_NE(out.find("Can't remove the trash item '" + folder + "' that has no record. "), std::string::npos);
}

TEST_F(TrashTest, TrashFolderPathsFollowTheFolderType) {
    sqlExec("delete from folder_info");
    struct folderCase {
        int64_t type;
        std::string name, trashFolder;
        bool reconciled;
    };
    const std::vector<folderCase> cases = {
        {137, "org", "C/.C1/.organized/org/.trash", true},
        {265, "mine", "C/.C1/.private/mine/.trash", true},
        {153, "proj", "C/.C1/.project/proj/.trash", true},
        {1, "plain", "C/.C1-plain/.trash", true},
        {13, "t13", "C/.C1-t13/.trash", false},
        {65537, "t65537", "C/.C1-t65537/.trash", false},
        {25, "t25", "C/.C1-t25/.trash", false},
        {73, "t73", "C/.C1-t73/.trash", false},
        {512 | 137, "bit", "C/.C1/.organized/bit/.trash", false},
    };
    for (const folderCase& c : cases) {
        addFolderRow("C1", c.type, c.name);
        put("T1/" + c.trashFolder + "/item");
    }
    run();
    for (const folderCase& c : cases) {
        EXPECT_EQ(exists(root() + "/T1/" + c.trashFolder + "/item"), !c.reconciled) << c.type;
    }
}

TEST_F(TrashTest, FolderOutsideTheRepositoryIsSkipped) {
    sqlExec("delete from folder_info");
    addFolderRow("C1", 1, "x/../../../outside");  // <case>/outside/.trash
    const std::string outside = put("outside/.trash/precious.txt");
    ASSERT_TRUE(exists(outside));
    vtest::OutputTap tap;
    run();
    EXPECT_TRUE(exists(outside));
    EXPECT_TRUE(history().empty());
    EXPECT_NE(tap.text().find("lies outside the repository"), std::string::npos);
}

TEST_F(TrashTest, MissingSettingNamesNoFolder) {
    sqlExec("delete from global_conf where gc_key = 'REPOSITORY_DEFAULT'");
    const std::string item = put("T1/C/.C1/.organized/team/.trash/stays.txt");
    run();
    EXPECT_TRUE(exists(item));
    EXPECT_TRUE(pauses.empty());
}

// The two spellings of a trashed file's path, the delete's and this job's,
// agree: the file and its record both survive the night.
TEST_F(TrashTest, FileDeletedIntoItsTrashSurvivesWithItsRecord) {
    put("T1/C/.C1/.organized/team/docs/report.txt", "content");
    const fileLevel deleted = globalDeleteFile("", s.sessionID, s.userID, rel("T1/C/.C1/.organized/team/docs/report.txt"),
                                               s.orgID, rel("T1/C/.C1/.organized/team/.trash"), "3", "7", false,
                                               false, s.clientAddress, 0, s);
    ASSERT_TRUE(deleted.ok()) << deleted.err.text();
    ASSERT_EQ(recorded(), (std::vector<std::string>{trash + "/report.txt"}));
    run();
    EXPECT_EQ(vtest::readFile(trash + "/report.txt"), "content");
    EXPECT_EQ(recorded(), (std::vector<std::string>{trash + "/report.txt"}));
    EXPECT_TRUE(history().empty());
}

TEST_F(TrashTest, FailingHistoryInsertIsRaised) {
    record(trash + "/gone.txt");
    vtest::FailingStatement failing("cleansing_trash_info_history", "insert");
    EXPECT_THROW(run(), vesk::Failure);
    EXPECT_EQ(recorded(), (std::vector<std::string>{trash + "/gone.txt"}));
}

}  // namespace
}  // namespace vorn
