#pragma once
// Tests of the revision store: the server's environment with an empty revision
// folder and an empty revision_info table for each case, a storage folder of
// the case's own, and readers of the rows and files the store keeps.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/server.h"
#include "testing/tempdir.h"
#include "vesk/crypto/hash.h"
#include "vesk/database/xsql.h"
#include "vesk/util/path.h"
#include "vornserver/core/common.h"

namespace vtest {

class RevisionTest : public ::testing::Test {
protected:
    struct Row {
        std::string file, revisionPath, user, comment, created;
        bool sizeSet = false;
        int64_t size = 0;
    };

    void SetUp() override {
        namespace fs = std::filesystem;
        (void)serverEnv();
        fs::remove_all(revisionFolder());
        fs::create_directories(revisionFolder());
        fs::remove_all(root());
        fs::create_directories(root());
        sql("delete from revision_info");
    }

    static std::string revisionFolder() { return vorn::common.VornServerInfo.ServerInfo.RevisionPath; }

    // This case's own folder in the storage.
    static std::string root() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        return serverEnv().storageRoot + "/" + info->test_suite_name() + "." + info->name();
    }

    static void sql(const std::string& text, const vesk::xsql::Arguments& args = {}) {
        auto [res, err] = vorn::common.db.Exec(text, args);
        ASSERT_FALSE(err) << text << ": " << err.text();
    }

    // A file with its folders under this case's folder; returns its path.
    static std::string file(const std::string& rel, const std::string& content) {
        const std::filesystem::path path = std::filesystem::path(root()) / rel;
        std::filesystem::create_directories(path.parent_path());
        writeFile(path, content);
        return path.string();
    }

    // The entry at `path` held in its folder, as a request holds what it judged.
    static vesk::HeldPath held(const std::string& path) {
        auto held = vesk::HoldJudged(vorn::common.VornServerInfo.ServerInfo.ServicePath, path);
        EXPECT_TRUE(held.ok()) << path << ": " << held.err.text();
        return std::move(held.value);
    }

    // A revision file of that content in the revision folder.
    std::string revision(const std::string& content) {
        const std::string path = revisionFolder() + "/kelmrev_t" + std::to_string(++made_);
        writeFile(path, content);
        return path;
    }

    // A row as the store writes it; `created` "now" is the database's time.
    static void addRow(const std::string& file, int64_t seq, const std::string& revisionPath,
                       const std::string& created = "now", const std::string& user = "u1",
                       const std::string& comment = "") {
        if (created == "now") {
            sql("insert into revision_info(file_hash, file, seq, revision_path, created, user_id, comment) "
                "values(?, ?, ?, ?, now(), ?, ?)",
                {vesk::StringHash(file), file, seq, revisionPath, user, comment});
        } else {
            sql("insert into revision_info(file_hash, file, seq, revision_path, created, user_id, comment) "
                "values(?, ?, ?, ?, ?, ?, ?)",
                {vesk::StringHash(file), file, seq, revisionPath, created, user, comment});
        }
    }

    // The revision numbers of the file, ascending.
    static std::vector<int64_t> seqs(const std::string& file) {
        auto [rows, err] = vorn::common.db.Query(
            "select seq from revision_info where file_hash = ? and file = binary ? order by seq",
            vesk::StringHash(file), file);
        EXPECT_FALSE(err) << err.text();
        std::vector<int64_t> out;
        while (rows.Next()) out.push_back(rows.Int64At(0));
        return out;
    }

    static Row rowOf(const std::string& file, int64_t seq) {
        auto [rows, err] = vorn::common.db.Query(
            "select file, revision_path, ifnull(user_id, ''), ifnull(comment, ''), "
            "date_format(created, '%Y-%m-%d %H:%i:%s'), size from revision_info where file_hash = ? and seq = ?",
            vesk::StringHash(file), seq);
        EXPECT_FALSE(err) << err.text();
        Row r;
        if (!rows.Next()) {
            ADD_FAILURE() << "no revision " << seq << " of " << file;
            return r;
        }
        r.file = rows.StringAt(0);
        r.revisionPath = rows.StringAt(1);
        r.user = rows.StringAt(2);
        r.comment = rows.StringAt(3);
        r.created = rows.StringAt(4);
        r.sizeSet = rows.IsValidAt(5);
        r.size = rows.Int64At(5);
        return r;
    }

    // The names in the revision folder, sorted.
    static std::vector<std::string> revisionFiles() {
        std::vector<std::string> out;
        if (!std::filesystem::exists(revisionFolder())) return out;
        for (const auto& e : std::filesystem::directory_iterator(revisionFolder())) {
            out.push_back(e.path().filename().string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    int made_ = 0;
};

}  // namespace vtest
