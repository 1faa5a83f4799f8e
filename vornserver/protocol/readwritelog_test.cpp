/*
 * Checks how a log of byte counts per path becomes file action rows when it is flushed. The first
 * number given to add() ends up in an "FR" row and the second in a "CP" row, and a flush leaves
 * the log empty. Two tests pass logging() a writer of their own, one that collects and one that
 * throws, so the rows are seen without a database. The other two let the rows go into data_log and
 * read them back by idx, which is why they start the server environment and empty that table
 * first.
 */
#include "vornserver/protocol/readwritelog.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "testing/server.h"
#include "testing/sqlRows.h"
#include "vornserver/core/common.h"

namespace vorn {
namespace {

// The fields stand in the order of the writer's arguments, so the lambda below can fill a row by
// position. The defaulted comparison lets EXPECT_EQ compare whole vectors.
struct Row {
    std::string user, corp, folder, address, path, dest, action;
    uint64_t size;
    int api;
    bool operator==(const Row&) const = default;
};

TEST(ReadWriteLog, FlushWritesNonZeroTotalsOnce) {
    readwritelog log;
    log.add("/s/a.txt", 0, 60);
    log.add("/s/a.txt", 0, 40);
    // One count of the pair is zero, so this path must give a single row; the next path, with both
    // zero, must give none.
    log.add("/s/b.txt", 7, 0);
    log.add("/s/c.txt", 0, 0);
    log.add("/s/d.txt", 1, 2);
    std::vector<Row> rows;
    fileActionWriter w = [&](const std::string& u, const std::string& c, const std::string& f, const std::string& a,
                             const std::string& p, const std::string& d, const std::string& act, uint64_t size,
                             int api) { rows.push_back({u, c, f, a, p, d, act, size, api}); };
    log.logging("kim", "10.0.0.5:5000", 0, "corp1", "f9", w);
    // The two adds for a.txt come out as one row of 60 + 40 = 100. For d.txt, where both counts
    // are set, FR comes before CP.
    const std::vector<Row> want = {
        {"kim", "corp1", "f9", "10.0.0.5:5000", "/s/a.txt", "/s/a.txt", "CP", 100, 0},
        {"kim", "corp1", "f9", "10.0.0.5:5000", "/s/b.txt", "/s/b.txt", "FR", 7, 0},
        {"kim", "corp1", "f9", "10.0.0.5:5000", "/s/d.txt", "/s/d.txt", "FR", 1, 0},
        {"kim", "corp1", "f9", "10.0.0.5:5000", "/s/d.txt", "/s/d.txt", "CP", 2, 0},
    };
    EXPECT_EQ(rows, want);
    EXPECT_TRUE(log.files.empty());
    rows.clear();
    // With nothing added since the first flush, a second one must not call the writer.
    log.logging("kim", "10.0.0.5:5000", 0, "corp1", "f9", w);
    EXPECT_TRUE(rows.empty());
}

TEST(ReadWriteLog, RaisingWriterNeverRepeatsRows) {
    readwritelog log;
    log.add("/s/a", 5, 0);
    log.add("/s/b", 6, 0);
    int calls = 0;
    fileActionWriter failing = [&](const std::string&, const std::string&, const std::string&, const std::string&,
                                   const std::string&, const std::string&, const std::string&, uint64_t, int) {
        ++calls;
        throw std::runtime_error("database gone");
    };
    // Two paths wait, yet the writer runs once: its exception leaves logging() at the first row
    // and the second is not tried. The log must be empty even so, or a later flush would write
    // rows again.
    EXPECT_THROW(log.logging("u", "", 2, "0", "0", failing), std::runtime_error);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(log.files.empty());
}

TEST(ReadWriteLog, FlushIntoTheFileActionLog) {
    const vtest::ServerEnv& env = vtest::serverEnv();
    ASSERT_FALSE(common.db.Exec("delete from data_log").err);
    readwritelog log;
    log.add(env.storageRoot + "/a.txt", 10, 20);
    // Without a writer argument the rows go to the database. The expected paths lack the storage
    // root that add() was given.
    log.logging("kim", "10.0.0.5:5000", 0, "corp1", "f9");
    auto [r, err] = common.db.Query("select dl_filepath, dl_destpath, dl_type, dl_size from data_log order by idx");
    ASSERT_FALSE(err) << err.text();
    std::vector<std::string> got;
    while (r.Next()) got.push_back(r.StringAt(0) + " " + r.StringAt(1) + " " + r.StringAt(2) + " " + r.StringAt(3));
    EXPECT_EQ(got, (std::vector<std::string>{"/a.txt /a.txt FR 10", "/a.txt /a.txt CP 20"}));
    EXPECT_TRUE(log.files.empty());
}

// The counts and the action that flushes them are written together, in
// their order, each row with its own identity; the probe file keeps out.
TEST(ReadWriteLog, CountsThenTheActionInOrder) {
    const vtest::ServerEnv& env = vtest::serverEnv();
    ASSERT_FALSE(common.db.Exec("delete from data_log").err);
    const std::string root = env.storageRoot;
    readwritelog log;
    log.add(root + "/a.txt", 10, 20);
    log.add(root + "/b.txt", 0, 5);
    // The count is not zero, so only the name can keep this path out of the rows.
    log.add(root + "/__________", 1, 0);
    // User, corporation, folder and address all differ from those passed to loggingThen(), so a
    // row that took the flush's identity would show.
    const fileAction made{"lee", "corp2", "f8", "10.0.0.6:7000", root + "/new.txt", root + "/new.txt", "CF", 0, 3};
    log.loggingThen("kim", "10.0.0.5:5000", 3, "corp1", "f9", made);
    // The counts went out with the call before, so this one adds the MD row alone.
    log.loggingThen("kim", "10.0.0.5:5000", 3, "corp1", "f9", {"kim", "corp1", "f9", "10.0.0.5:5000", root + "/d",
                                                                root + "/d", "MD", 0, 3});
    EXPECT_EQ(vtest::sqlRows(common.db,
                             "select ui_userid, ci_corpid, fi_folderid, dl_ip, dl_filepath, dl_type, dl_size, api_type "
                             "from data_log order by idx"),
              (vtest::SqlRows{
                  {"kim", "corp1", "f9", "10.0.0.5:5000", "/a.txt", "FR", "10", "3"},
                  {"kim", "corp1", "f9", "10.0.0.5:5000", "/a.txt", "CP", "20", "3"},
                  {"kim", "corp1", "f9", "10.0.0.5:5000", "/b.txt", "CP", "5", "3"},
                  {"lee", "corp2", "f8", "10.0.0.6:7000", "/new.txt", "CF", "0", "3"},
                  {"kim", "corp1", "f9", "10.0.0.5:5000", "/d", "MD", "0", "3"},
              }));
    EXPECT_TRUE(log.files.empty());
}

}  // namespace
}  // namespace vorn
