/*
 * Checks what the start-up loaders rebuild from the database after a simulated restart. A test
 * writes rows straight into the tables, which leaves memory untouched, then calls restart(), which
 * empties the in-process state, runs the four loaders in start-up's order and returns their
 * standard output. The results are then read from three places: the shared tables in memory, the
 * captured messages and the rows still in the database. Memory and rows are checked apart because
 * a loader may refuse a row and still keep it. The helpers that read shared state take globalSync
 * themselves, so a test must not hold it when calling them.
 */
#include "vornserver/state/loading.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "vornserver/state/coauthor.h"
#include "vornserver/state/fileHandles.h"
#include "vornserver/state/lockFiles.h"
#include "vornserver/state/sessionRegistry.h"
#include "vornserver/state/state_testing.h"

namespace vorn {
namespace {

// A restart: the tables as the last run left them, the in-process state empty,
// then the loaders in start-up's order.
class LoadingTest : public vtest::StateTest {
protected:
    // A failed ASSERT leaves only this helper, not the test that called it; gtest also requires
    // the void return type for it.
    void exec(const std::string& sql, const vesk::xsql::Arguments& args = {}) {
        auto [res, err] = common.db.Exec(sql, args);
        ASSERT_FALSE(err) << sql << ": " << err.text();
    }
    void lockRow(const std::string& user, const std::string& path) {
        exec("insert into lock_file(user_id, file, since) values(?, ?, now())", {user, path});
    }
    void accessRow(const std::string& user, const std::string& path) {
        exec("insert into access_file(user_id, path, since) values(?, ?, now())", {user, path});
    }
    // coauthor_file is read in the order of its key, the hash.
    void coauthorRow(int64_t order, const std::string& user, const std::string& path) {
        // The hash column receives the chosen order instead of a hash of the path, so a test
        // decides which row is loaded first.
        exec("insert into coauthor_file(hash, path, user_id, since) values(?, ?, ?, now())", {order, path, user});
    }
    void holdRow(int64_t handle, const std::string& path) {
        // The loaders read only file and handle from this table, so the other columns hold fixed
        // filler.
        exec("insert into hold_file(user_id, file_hash, file, since, handle, type) values('u1', 0, ?, now(), ?, 1)",
             {path, handle});
    }

    // Runs the four loaders and returns what they printed.
    std::string restart() {
        initHqGlobal();
        {
            // initHqGlobal does not reset the counter, so it is done here. The block must end
            // before the loaders run: hqLoadingFileHandleSeed locks the same non-recursive mutex.
            globalGuard held;
            fileHandleSeed = 0;
        }
        testing::internal::CaptureStdout();
        hqLoadingLockFiles();
        hqLoadingCoauthorFiles();
        hqLoadingHoldFiles();
        // Runs after the hold clean-up, so that handles of deleted rows no longer raise the
        // maximum.
        hqLoadingFileHandleSeed();
        return testing::internal::GetCapturedStdout();
    }

    int64_t handleSeed() {
        globalGuard held;
        return fileHandleSeed;
    }
    // Gives each lock as "user/session path"; a lock taken back at start-up has an empty session
    // and reads "u1/ path". Sorting frees the tests from the table's own order.
    std::vector<std::string> lockMemory() {
        globalGuard held;
        std::vector<std::string> out;
        for (const auto& [path, info] : lockFiles) out.push_back(info.userID + "/" + info.sessionID + " " + path);
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<std::string> accessMemory() {
        globalGuard held;
        std::vector<std::string> out;
        for (const auto& [path, info] : accessFiles) {
            for (const auto& [user, session] : info.users) out.push_back(user + "/" + session + " " + path);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    // The search resumes one character after each match, so overlapping matches count too: "aa"
    // occurs twice in "aaa".
    static size_t count(const std::string& text, const std::string& part) {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }
};

TEST_F(LoadingTest, EmptyTablesLoadNothingQuietly) {
    EXPECT_EQ(restart(), "");
    EXPECT_TRUE(lockMemory().empty());
    EXPECT_TRUE(accessMemory().empty());
    // Taken only after lockMemory and accessMemory have returned, since each locks globalSync
    // itself.
    globalGuard held;
    EXPECT_TRUE(coauthorFiles.empty());
    EXPECT_EQ(fileHandleSeed, 0);
}

TEST_F(LoadingTest, LocksComeBackForFilesThatStillExist) {
    const std::string doc = file("doc.txt");
    const std::string twice = file("twice.txt");
    const std::string gone = dir.str() + "/gone.txt";
    lockRow("u1", doc);
    lockRow("u1", gone);
    lockRow("u2", twice);
    lockRow("u3", twice);

    const std::string out = restart();
    EXPECT_EQ(lockMemory(), (std::vector<std::string>{"u1/ " + doc, "u2/ " + twice}));
    EXPECT_EQ(count(out, "The user 'u1' requests locking file '" + gone + "' but can't find the file"), 1u) << out;
    EXPECT_EQ(count(out, "The user 'u3' requests lock file '" + twice + "' but the file already locked"), 1u) << out;
    // All four rows stay, including the one of the missing file and the one u3 lost to u2.
    EXPECT_EQ(sortedRows("select file from lock_file"), (std::vector<std::string>{doc, gone, twice, twice}));

    // Outside manual access mode another user is refused; the holder unlocks
    // and the row goes with the lock.
    const std::string s2 = hqRegisterClientSession("u2", "127.0.0.1", "m2", "");
    testing::internal::CaptureStdout();
    EXPECT_EQ(hqLockFile(doc, "u2", s2, true, false), -2);
    EXPECT_EQ(hqUnlockFile(doc, "u1", false, false), 1);
    testing::internal::GetCapturedStdout();
    // The lock came from a loaded row, and unlocking must still delete that row.
    EXPECT_EQ(rows("select file from lock_file where file = ?", doc).size(), 0u);
}

TEST_F(LoadingTest, AccessMarksComeBackWithoutSessions) {
    const std::string doc = file("doc.txt");
    accessRow("u1", doc);
    accessRow("u2", doc);
    // The same user and path again: the second row is reported and adds no second mark.
    accessRow("u1", doc);
    accessRow("u1", dir.str() + "/not/on/disk");  // not looked up on disk
    const std::string out = restart();
    EXPECT_EQ(accessMemory(), (std::vector<std::string>{"u1/ " + doc, "u1/ " + dir.str() + "/not/on/disk",
                                                        "u2/ " + doc}));
    EXPECT_EQ(count(out, "The user 'u1' has been set the access file '" + doc + "' already"), 1u) << out;
    EXPECT_EQ(rows("select count(*) from access_file"), (std::vector<std::string>{"4"}));
}

TEST_F(LoadingTest, AFailedLockQueryStillLoadsTheAccessMarks) {
    const std::string doc = file("doc.txt");
    accessRow("u1", doc);
    // Only the lock query fails; the access marks are read by a separate query in the same loader.
    exec("rename table lock_file to lock_file_away");
    const std::string out = restart();
    // The table gets its name back before the checks, whatever they find.
    exec("rename table lock_file_away to lock_file");
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(out.rfind("Error occurred: ", 0), 0u) << out;
    EXPECT_EQ(out.find('\n'), std::string::npos) << out;
    EXPECT_EQ(accessMemory(), (std::vector<std::string>{"u1/ " + doc}));
}

TEST_F(LoadingTest, CoauthorFolderBeforeItsFiles) {
    const std::string a = file("d/a.doc");
    const std::string b = file("d/sub/b.doc");
    const std::string d = dir.str() + "/d";
    coauthorRow(1, "u1", d);
    coauthorRow(2, "u2", a);  // a row of its own, read after the folder marked it
    const std::string out = restart();
    EXPECT_TRUE(hqIsCoauthorFile(d));
    EXPECT_TRUE(hqIsCoauthorFile(a));
    EXPECT_TRUE(hqIsCoauthorFile(b));
    // The folder's row already marked this file for u1, so the later row of u2 does not change the
    // owner.
    EXPECT_EQ(hqOwnerCoauthorFile(a), "u1");
    EXPECT_NE(out.find("The user 'u2' requests setting a file '" + a +
                       "' to be a co-authoring file but the file is a co-autoring file already"),
              std::string::npos)
        << out;
    EXPECT_EQ(rows("select count(*) from coauthor_file"), (std::vector<std::string>{"2"}));  // none written
}

TEST_F(LoadingTest, CoauthorFileBeforeItsFolder) {
    const std::string a = file("d/a.doc");
    const std::string b = file("d/b.doc");
    const std::string d = dir.str() + "/d";
    const std::string gone = dir.str() + "/gone.doc";
    // Loaded first, so b already belongs to u2 when the folder of u1 is walked.
    coauthorRow(1, "u2", b);
    coauthorRow(2, "u1", d);
    coauthorRow(3, "u1", gone);
    const std::string out = restart();
    EXPECT_TRUE(hqIsCoauthorFile(a));  // marked before the walk met b
    EXPECT_TRUE(hqIsCoauthorFile(b));
    // The folder fails as a whole once the walk meets b, yet the mark already given to a is not
    // taken back.
    EXPECT_FALSE(hqIsCoauthorFile(d));
    EXPECT_FALSE(hqIsCoauthorFile(gone));
    EXPECT_EQ(hqOwnerCoauthorFile(b), "u2");
    EXPECT_NE(out.find("The user 'u1' requests setting a folder '" + d + "' as a co-authoring folder but it failed."),
              std::string::npos)
        << out;
    EXPECT_EQ(rows("select count(*) from coauthor_file"), (std::vector<std::string>{"3"}));
}

TEST_F(LoadingTest, HoldRowsOfMissingFilesGoAndTheCounterFollowsTheRest) {
    const std::string kept = file("kept.txt");
    const std::string folder = dir.str() + "/folder";
    std::filesystem::create_directories(folder);
    const std::string fifo = dir.str() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    // The two largest handles, 50 and 60, belong to missing files, so the counter shows whether
    // the deletes came first: the maximum of 42, 7 and 9 is 42.
    holdRow(50, dir.str() + "/gone.txt");
    holdRow(42, kept);
    // A directory also opens for reading, so its row is kept.
    holdRow(7, folder);
    holdRow(9, fifo);  // opening must not wait for a writer
    holdRow(60, dir.str() + "/gone/too.txt");
    EXPECT_EQ(restart(), "");
    // The handles are compared as text, which puts "42" before "7".
    EXPECT_EQ(sortedRows("select handle from hold_file"), (std::vector<std::string>{"42", "7", "9"}));
    EXPECT_EQ(handleSeed(), 42);

    for (const char* path : {"kept.txt", "fifo"}) std::filesystem::remove(dir / path);
    std::filesystem::remove(folder);
    EXPECT_EQ(restart(), "");
    EXPECT_TRUE(rows("select handle from hold_file").empty());
    // max(handle) over an empty table is NULL, which does not scan into a number, so the loader
    // falls back to 0.
    EXPECT_EQ(handleSeed(), 0);
}

TEST_F(LoadingTest, FailedHoldQueryDeletesNothing) {
    holdRow(5, dir.str() + "/gone.txt");
    // Renaming one column breaks "select file, handle" but leaves "select max(handle)" working, so
    // the two loaders part ways.
    exec("alter table hold_file rename column file to file_away");
    initHqGlobal();
    testing::internal::CaptureStdout();
    hqLoadingHoldFiles();
    hqLoadingFileHandleSeed();
    const std::string out = testing::internal::GetCapturedStdout();
    exec("alter table hold_file rename column file_away to file");
    EXPECT_EQ(out.rfind("Error occurred: ", 0), 0u) << out;
    // The file is missing, but without a readable list the loader returns before any delete.
    EXPECT_EQ(rows("select handle from hold_file"), (std::vector<std::string>{"5"}));
    // The surviving row still sets the counter, even though its file is gone.
    EXPECT_EQ(handleSeed(), 5);
}

}  // namespace
}  // namespace vorn
