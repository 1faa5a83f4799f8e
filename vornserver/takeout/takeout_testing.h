#pragma once
// Test ground of the takeout workflow: the server environment with the push
// server and the phones' push service played by one HTTP recorder ("/push"
// and "/phone"), a fresh archive folder, the converter played by a fake
// `xvfb-run` that writes the PDF, the administration's tables emptied, and an
// organisation whose folder "/C/Org/Sales" is labelled "Sales":
//
//   kim    requester of organisation O1
//   boss   O1's approver (ui_level with bit 32), phone "phone-boss" in English
//   other  another user of O1, neither party
//
// Files are stored below <storage>/C/Org/Sales by `store`.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/adminTables.h"
#include "testing/fakebin.h"
#include "testing/httpRecorder.h"
#include "testing/server.h"
#include "testing/tempdir.h"
#include "vesk/database/value.h"
#include "vornserver/core/common.h"
#include "vornserver/state/folderPaths.h"

namespace vorn::takeouttest {

namespace fs = std::filesystem;

// The office converter: writes <outdir><name>.pdf and says so.
inline const char* const convertHook = R"(name=${7##*/}; name=${name%.*}
printf 'PDF of %s\n' "$7" > "$6$name.pdf"
echo "convert $7 -> $6$name.pdf using filter : writer_pdf_Export")";

class TakeoutTest : public ::testing::Test {
protected:
    // The shared database, once the environment stands.
    static vesk::xsql::DB envDB() {
        vtest::serverEnv();
        return common.db;
    }

    void SetUp() override {
        savedPush_ = common.VornServerInfo.PushInfo;
        savedKelmS_ = common.VornServerInfo.KelmSInfo;
        savedServer_ = common.VornServerInfo.ServerInfo;
        config::push& p = common.VornServerInfo.PushInfo;
        p.ServerAddress = "127.0.0.1";
        p.Port = rec.port();
        p.Domain = "KELM";
        p.MobilePushURL = rec.url() + "/phone";
        p.MobilePushKey = "";
        config::kelmS& k = common.VornServerInfo.KelmSInfo;
        k.TakeoutArchivePath = archive().string();
        k.RepresentedServerAddress = "10.0.0.5";
        k.RepresentedServicePort = 10080;
        fs::create_directories(archive() / "domestic_temp");
        fs::remove_all(sales());
        fs::create_directories(sales());

        fakes.program("xvfb-run", "");
        fakes.hook("xvfb-run", convertHook);

        admin.addUser(user("kim", "O1"));
        vtest::AdminUser boss = user("boss", "O1");
        boss.level = 33;
        boss.androidPushID = "phone-boss";
        boss.androidLanguage = "english";
        admin.addUser(boss);
        admin.addUser(user("other", "O1"));
        admin.addLabelledFolder(1, "C1", "/Org/Sales", "Sales");
        exec("delete from takeout_files");
        {
            // Every test sees the labels it wrote, whatever the clock said before.
            std::lock_guard lock(folderPathsSync);
            lastModifyFolderPath = vesk::xsql::ZeroTime;
        }
    }

    void TearDown() override {
        common.VornServerInfo.PushInfo = savedPush_;
        common.VornServerInfo.KelmSInfo = savedKelmS_;
        common.VornServerInfo.ServerInfo = savedServer_;
        fs::remove_all(sales());
    }

    static vtest::AdminUser user(const std::string& id, const std::string& org) {
        vtest::AdminUser u;
        u.id = id;
        u.name = id + " name";
        u.orgID = org;
        u.level = 1;
        return u;
    }

    fs::path archive() const { return tmp / "TAP"; }
    static fs::path root() { return vtest::serverEnv().storageRoot; }
    static fs::path sales() { return root() / "C/Org/Sales"; }

    // Writes a file below the Sales folder and returns its full path.
    static std::string store(const std::string& relative, const std::string& content) {
        const fs::path file = sales() / relative;
        fs::create_directories(file.parent_path());
        vtest::writeFile(file, content);
        return file.string();
    }

    // The names in the archive folder (its "domestic_temp" left out), sorted.
    std::vector<std::string> archived() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(archive())) {
            if (e.path().filename() != "domestic_temp") names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    template <class... A>
    static void exec(const std::string& sql, const A&... args) {
        auto [res, err] = common.db.Exec(sql, args...);
        ASSERT_FALSE(err) << sql << ": " << err.text();
    }

    // Every row of a query, each column read as text ("" for NULL).
    template <class... A>
    static std::vector<std::vector<std::string>> rows(const std::string& sql, const A&... args) {
        auto [rec, err] = common.db.Query(sql, args...);
        EXPECT_FALSE(err) << sql << ": " << err.text();
        std::vector<std::vector<std::string>> out;
        while (rec.Next()) {
            std::vector<std::string> r;
            for (size_t i = 0; i < rec.Columns(); ++i) r.push_back(rec.StringAt(i));
            out.push_back(std::move(r));
        }
        return out;
    }
    template <class... A>
    static int64_t count(const std::string& sql, const A&... args) {
        auto [rec, err] = common.db.QueryCol(sql, args...);
        EXPECT_FALSE(err) << sql << ": " << err.text();
        return rec.Int64At(0);
    }

    // A request row written directly: `id` with `status`.
    static void addRequest(int64_t id, const std::string& requester, const std::string& approver, int64_t status = 1) {
        exec(
            "insert into takeout_master(id, status, requester, approver, reason, commandset_command, created_at, "
            "modified_at) values(?, ?, ?, ?, 'for the fair', 'cmd', '2019-05-02 14:03:07', '2019-05-02 14:03:07')",
            id, status, requester, approver);
    }
    static void addFileRow(int64_t id, int64_t hash, const std::string& path, const std::string& logical,
                           int64_t location) {
        exec(
            "insert into takeout_files(id, hash, path, archive_path, logical_path, md5, location, pdf_path) "
            "values(?, ?, ?, ?, ?, 'ab', ?, '')",
            id, hash, path, path, logical, location);
    }

    // The push server's posts and the phone pushes, in order.
    std::vector<vtest::HttpRequest> posts(const std::string& path) const {
        std::vector<vtest::HttpRequest> out;
        for (vtest::HttpRequest& r : rec.requests()) {
            if (r.path == path) out.push_back(std::move(r));
        }
        return out;
    }

    vtest::HttpRecorder rec;
    vtest::FakeBin fakes;
    vtest::TempDir tmp;
    vtest::AdminTables admin{envDB()};

private:
    config::push savedPush_;
    config::kelmS savedKelmS_;
    config::server savedServer_;
};

}  // namespace vorn::takeouttest
