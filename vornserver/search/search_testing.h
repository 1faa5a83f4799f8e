/*
 * Gives each test its own search index over tables that SetUp drops first, with a temporary folder
 * standing in as the service path. The helpers write files below that folder and read the outcome
 * straight from the database instead of asking the index. Rows are found by the hash of the full
 * path, so a test has to pass the same path string that was indexed. The settings are changed in
 * the process-wide `common`, so two of these tests cannot run at once in one process.
 */
#pragma once
// Tests of the search index: a fresh index over freshly made tables in this
// binary's database, a temporary storage root in `service_path` and the
// indexing settings, all put back at the end.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testing/server.h"
#include "testing/tempdir.h"
#include "vornserver/core/common.h"
#include "vornserver/core/util.h"
#include "vornserver/search/fileSearchIndex.h"

namespace vorn {

class SearchIndexTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes first, since the lines below use the server's settings and its database.
        vtest::serverEnv();
        savedRoot_ = common.VornServerInfo.ServerInfo.ServicePath;
        savedIndexing_ = common.VornServerInfo.IndexingInfo;
        common.VornServerInfo.ServerInfo.ServicePath = root();
        common.VornServerInfo.IndexingInfo.AllFiles = false;
        common.VornServerInfo.IndexingInfo.RealtimeUpdate = false;
        dropTables();
        index = createNewFileSearch(common.db);
        ASSERT_TRUE(index);
    }
    // Runs even when an assertion in SetUp failed; the saved values are right by then, since SetUp
    // stores them before its first check. The tables stay until the next SetUp drops them.
    void TearDown() override {
        common.VornServerInfo.ServerInfo.ServicePath = savedRoot_;
        common.VornServerInfo.IndexingInfo = savedIndexing_;
        common.search.reset();
    }

    static void dropTables() {
        for (const char* table : {"indexing_file_master", "indexing_filename_token", "indexing_foldername_token",
                                  "indexing_tag_token", "indexing_stop_words"}) {
            ASSERT_FALSE(common.db.Exec(std::string("drop table if exists ") + table).err);
        }
    }

    std::string root() const { return dir_.str(); }
    // Joins without adding a separator: `relative` has to bring its own slash unless the root ends
    // in one.
    std::string at(const std::string& relative) const { return root() + relative; }

    // Writes a file (and its folders) at `relative` below the root; returns its full path.
    std::string file(const std::string& relative, const std::string& content = "x") const {
        std::filesystem::create_directories(std::filesystem::path(at(relative)).parent_path());
        vtest::writeFile(at(relative), content);
        return at(relative);
    }

    // Uses EXPECT because ASSERT works only in functions returning void; the -1 keeps a failed
    // query from looking like an empty table.
    static int64_t count(const std::string& sql) {
        int64_t n = -1;
        EXPECT_FALSE(common.db.QueryRow(sql).Scan(n)) << sql;
        return n;
    }
    static int64_t hashOf(const std::string& path) { return stringHash(path); }

    // token -> hits of one file in a token table.
    static std::map<std::string, int64_t> tokensOf(const std::string& table, const std::string& path) {
        std::map<std::string, int64_t> out;
        auto [rows, err] =
            common.db.Query("select token, hits from " + table + " where filehash = ?", hashOf(path));
        EXPECT_FALSE(err) << err.text();
        while (rows.Next()) out[rows.String("token")] = rows.Int64("hits");
        return out;
    }
    static bool indexed(const std::string& path) {
        int64_t n = -1;
        EXPECT_FALSE(common.db.QueryRow("select count(*) from indexing_file_master where filehash = ?", hashOf(path))
                         .Scan(n));
        // Exactly one row counts as indexed: no row gives false, and so would two.
        return n == 1;
    }
    static void tag(const std::string& path, const std::string& token) {
        ASSERT_FALSE(
            common.db.Exec("insert into indexing_tag_token(token, filehash) values(?, ?)", token, hashOf(path)).err);
    }

    std::shared_ptr<fileSearchIndex> index;

private:
    vtest::TempDir dir_;
    std::string savedRoot_;
    config::indexing savedIndexing_;
};

}  // namespace vorn
