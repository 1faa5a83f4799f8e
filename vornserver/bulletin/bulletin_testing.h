#pragma once
// Test ground of the notice board: the server environment with both notice
// tables emptied, the administration's users emptied, a fresh folder "bb"
// below the storage root for attachments, and the office converter played by
// a fake `xvfb-run` that writes "PDF of <document>" as the PDF.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/adminTables.h"
#include "testing/fakebin.h"
#include "testing/server.h"
#include "testing/sqlRows.h"
#include "testing/tempdir.h"
#include "vornserver/bulletin/bulletin.h"
#include "vornserver/core/common.h"

namespace vorn::bulletintest {

namespace fs = std::filesystem;

// Whether the file at `pdf` is what the fake converter made of a document
// named `document`: it converts a private copy of the document, outside the
// storage, so only the copy's name is known.
inline bool convertedFrom(const fs::path& pdf, const std::string& document) {
    const std::string content = vtest::readFile(pdf);
    return content.starts_with("PDF of /") && content.ends_with("/" + document + "\n") &&
           content.find(vtest::serverEnv().storageRoot) == std::string::npos;
}

class BulletinTest : public ::testing::Test {
protected:
    static vesk::xsql::DB envDB() {
        vtest::serverEnv();
        return common.db;
    }

    void SetUp() override {
        exec("delete from bulletinboard_file");
        exec("delete from bulletinboard_master");
        fs::remove_all(folder());
        fs::create_directories(folder());
        fakes.program("xvfb-run", "");
        fakes.hook("xvfb-run", vtest::convertToPDFHook);
    }

    void TearDown() override { fs::remove_all(folder()); }

    // The attachments' folder below the storage root.
    static fs::path folder() { return fs::path(vtest::serverEnv().storageRoot) / "bb"; }
    // Writes a file in that folder and returns its full path.
    static std::string put(const std::string& name, const std::string& content = "content") {
        const fs::path file = folder() / name;
        vtest::writeFile(file, content);
        return file.string();
    }

    template <class... A>
    static void exec(const std::string& sql, const A&... args) {
        vtest::sqlExec(common.db, sql, args...);
    }
    template <class... A>
    static vtest::SqlRows rows(const std::string& sql, const A&... args) {
        return vtest::sqlRows(common.db, sql, args...);
    }
    template <class... A>
    static int64_t count(const std::string& sql, const A&... args) {
        return vtest::sqlCount(common.db, sql, args...);
    }

    // A notice written directly; `expireAt` and `modifiedAt` are SQL
    // expressions ("null", "curdate()", "'2019-05-02'").
    static void addNotice(int64_t id, int64_t publicType, const std::string& target, int64_t expireType = 2,
                          const std::string& expireAt = "null", const std::string& active = "1",
                          const std::string& registeredAt = "now()", const std::string& modifiedAt = "null") {
        exec("insert into bulletinboard_master(id, public_type, expire_type, title, created_by, target, expire_at, "
             "registered_at, modified_at, active, context) values(?, ?, ?, ?, 'writer', ?, " +
                 expireAt + ", " + registeredAt + ", " + modifiedAt + ", ?, 'body')",
             id, publicType, expireType, "notice " + std::to_string(id), target, active);
    }

    // The IDs of records, in order.
    static std::vector<int64_t> ids(const std::vector<bulletin::Record>& records) {
        std::vector<int64_t> out;
        for (const auto& r : records) out.push_back(r.id);
        return out;
    }
    // IDs from `high` down to `low`.
    static std::vector<int64_t> down(int64_t high, int64_t low) {
        std::vector<int64_t> out;
        for (int64_t i = high; i >= low; --i) out.push_back(i);
        return out;
    }

    vtest::FakeBin fakes;
    vtest::AdminTables admin{envDB()};
};

}  // namespace vorn::bulletintest
