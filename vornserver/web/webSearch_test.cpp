// The search and folder-size routes over real HTTP on 127.0.0.1, against the
// route dispatcher served in this process over a temporary storage root.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/adminTables.h"
#include "testing/fakebin.h"
#include "testing/folderFlipper.h"
#include "testing/httpRecorder.h"
#include "testing/realServer.h"
#include "testing/tempdir.h"
#include "testing/testpool.h"
#include "testing/wireClient.h"
#include "testing/wireLogin.h"
#include "vornserver/background/foldersize.h"
#include "vornserver/core/timeText.h"
#include "vornserver/search/search_testing.h"
#include "vornserver/web/web_testing.h"

namespace vorn {
namespace {

using nlohmann::json;

constexpr const char* kIfconfig = "eth0: flags=4163<UP>  mtu 1500\n        ether 02:42:0a:00:00:09\n";

class WebSearch : public SearchIndexTest {
protected:
    void SetUp() override {
        SearchIndexTest::SetUp();
        savedServer_ = common.VornServerInfo.ServerInfo;
        common.search = index;
        common.VornServerInfo.IndexingInfo.AllFiles = true;
        common.VornServerInfo.IndexingInfo.MaxRange = 1000;
        common.VornServerInfo.IndexingInfo.MaxResult = 100;
        common.VornServerInfo.ServerInfo.SecretFolderSupport = true;
        common.VornServerInfo.ServerInfo.UpdateFolderSizeIntervalMinutes = 10;
        admin = std::make_unique<vtest::AdminTables>(common.db);
        admin->addUser(vtest::webUser("kim", "kim-pw", "O1"));
        vtest::secretFolderTables(common.db);
        bin.program("ifconfig", kIfconfig);
        web = std::make_unique<vtest::WebService>();
        browser = std::make_unique<vtest::Browser>(web->port());
        ASSERT_EQ(browser->post("/login", {{"id", {"kim"}}, {"pwd", {"kim-pw"}}})["result"], true);
    }
    void TearDown() override {
        browser.reset();
        web.reset();
        common.VornServerInfo.ServerInfo = savedServer_;
        SearchIndexTest::TearDown();
    }

    // The relative paths of a page of the kept results.
    std::vector<std::string> page(int64_t start, int64_t records) {
        json a = browser->post("/getSearchFiles",
                               {{"start_index", {std::to_string(start)}}, {"records", {std::to_string(records)}}});
        EXPECT_EQ(a["result"], true) << a;
        std::vector<std::string> out;
        for (const json& f : a["files"]) {
            EXPECT_TRUE(f.contains("last_modified") && f.contains("size")) << f;
            out.push_back(f["path"].get<std::string>().substr(root().size()));
        }
        return out;
    }

    json search(const std::string& text, const std::string& option = "", const vesk::http::Form& more = {}) {
        vesk::http::Form form = more;
        form["search_string"] = {text};
        form["find_option"] = {option};
        return browser->post("/searchFiles", form);
    }

    // `hit` indexed as a file named "memo".
    void indexMemo(const std::string& hit) {
        ASSERT_FALSE(common.db
                         .Exec("insert into indexing_file_master(filehash, path, filename, ext) values(?, ?, 'memo', "
                               "'txt')",
                               hashOf(hit), hit)
                         .err);
        ASSERT_FALSE(common.db
                         .Exec("insert into indexing_filename_token(token, filehash, hits, order_hits) "
                               "values('memo', ?, 1, 0)",
                               hashOf(hit))
                         .err);
    }

    // A file with its time set to `seconds`.
    void timedFile(const std::string& rel, const std::string& content, time_t seconds) {
        const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file(rel, content).c_str(), times, 0), 0);
    }

    // Searches "memo" for 200 rounds while `a` and `b` are swapped all the
    // time: every hit told has the size and time of the user's own files.
    void expectOwnFilesToldWhileSwapping(const std::string& a, const std::string& b, int64_t size, time_t seconds) {
        const std::string time = localTimeText(seconds, 0);
        vtest::FolderFlipper flipper(at(a), at(b));
        flipper.start();
        int told = 0;
        for (int round = 0; round < 200 && !HasFailure(); ++round) {
            SCOPED_TRACE(round);
            ASSERT_EQ(search("memo")["result"], true);
            json found = browser->post("/getSearchFiles", {{"start_index", {"0"}}, {"records", {"100"}}});
            for (const json& f : found["files"]) {
                EXPECT_EQ(f["size"], size) << f;
                EXPECT_EQ(f["last_modified"], time) << f;
                ++told;
            }
        }
        flipper.stop();
        EXPECT_GT(flipper.swaps(), 200);
        EXPECT_GT(told, 0);  // the control: the user's own files are told
    }

    vtest::FakeBin bin;
    std::unique_ptr<vtest::AdminTables> admin;
    std::unique_ptr<vtest::WebService> web;
    std::unique_ptr<vtest::Browser> browser;

private:
    config::server savedServer_;
};

using Paths = std::vector<std::string>;

TEST_F(WebSearch, KeepsPagesAndFiltersTheHits) {
    // Before any search: an empty page.
    EXPECT_EQ(browser->post("/getSearchFiles", {{"start_index", {"0"}}, {"records", {"10"}}}),
              (json{{"files", json::array()}, {"message", "success"}, {"result", true}}));

    for (const char* f : {"/a/report.txt", "/b/reporting.txt", "/b/airport.txt", "/SECRET_hr/report plan.txt",
                          "/SECRET_open/report open.txt"}) {
        file(f);
    }
    index->indexing(root(), {});
    ASSERT_FALSE(common.db
                     .Exec("insert into secret_folder_master(id, orgid, path) values(1, 'O1', ?), (2, 'O1', ?)",
                           at("/SECRET_hr"), at("/SECRET_open"))
                     .err);
    ASSERT_FALSE(common.db.Exec("insert into secret_folder_users(id, userid) values(1, 'lee'), (2, 'kim')").err);
    // A hit outside the storage root, as a stale row of another root would give.
    vtest::TempDir elsewhere;
    const std::string outside = (elsewhere / "report.txt").string();
    vtest::writeFile(outside, "x");
    ASSERT_FALSE(common.db
                     .Exec("insert into indexing_file_master(filehash, path, filename, ext) values(?, ?, 'report', 'txt')",
                           hashOf(outside), outside)
                     .err);
    ASSERT_FALSE(common.db
                     .Exec("insert into indexing_filename_token(token, filehash, hits, order_hits) "
                           "values('report', ?, 1, 1)",
                           hashOf(outside))
                     .err);

    // The match modes: whole words, prefix, suffix, like; other words and
    // other letter cases fall back to whole words. The secret folder of
    // another user and the path outside the root are dropped.
    struct Case {
        std::string option;
        std::string text;
        Paths found;
    } cases[] = {
        {"", "report", {"/SECRET_open/report open.txt", "/a/report.txt"}},
        {"Prefix", "report", {"/SECRET_open/report open.txt", "/a/report.txt"}},
        {"other", "report", {"/SECRET_open/report open.txt", "/a/report.txt"}},
        {"prefix", "reporti", {"/b/reporting.txt"}},
        {"suffix", "rport", {"/b/airport.txt"}},
        {"like", "orti", {"/b/reporting.txt"}},
    };
    for (const Case& c : cases) {
        json a = search(c.text, c.option);
        EXPECT_EQ(a["result_files"], c.found.size()) << c.option << " " << a;
        Paths got = page(0, 10);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.found) << c.option;
    }
    // The three flags: and-mode, tags only, no folder names.
    EXPECT_EQ(search("report open", "", {{"and_searching", {"true"}}})["result_files"], 1);
    tag(at("/b/airport.txt"), "quarterly");
    EXPECT_EQ(search("quarterly", "", {{"tag_only", {"TRUE"}}})["result_files"], 1);
    EXPECT_EQ(search("report", "", {{"tag_only", {"1"}}})["result_files"], 0);
    file("/hr/plan.txt");
    index->indexing(root(), {});
    EXPECT_EQ(search("hr")["result_files"], 1);  // the folder name
    EXPECT_EQ(search("hr", "", {{"exclude_foldername", {"t"}}})["result_files"], 0);

    // Target paths separated by bars.
    EXPECT_EQ(search("report", "prefix", {{"target_paths", {at("/a") + "|" + at("/b")}}})["result_files"], 2);

    // Pages of three kept results.
    ASSERT_EQ(search("report", "prefix")["result_files"], 3);
    const Paths all = page(0, 10);
    EXPECT_EQ(all.size(), 3u);
    EXPECT_EQ(page(3, 10), Paths{});
    EXPECT_EQ(page(-2, 4), (Paths{all[0], all[1]}));
    EXPECT_EQ(page(0, 0), Paths{});
    EXPECT_EQ(page(1, -5), Paths{});
    EXPECT_EQ(page(2, INT64_MAX), Paths{all[2]});

    // An empty search text is refused and keeps the results.
    EXPECT_EQ(browser->post("/searchFiles", {{"search_string", {""}}}),
              (json{{"message", "Invalid request, the argument 'search_string' required"}, {"result", false}}));
    EXPECT_EQ(page(0, 10), all);

    // Another browser has results of its own; one not logged in may not search.
    vtest::Browser other(web->port());
    EXPECT_EQ(other.post("/getSearchFiles", {{"start_index", {"0"}}, {"records", {"10"}}})["files"], json::array());
    EXPECT_EQ(other.post("/searchFiles", {{"search_string", {"report"}}}),
              (json{{"message", "Login first!"}, {"result", false}}));

    // Without a search index: refused, nothing kept.
    common.search.reset();
    EXPECT_EQ(search("report"), (json{{"message", "The search index is not available"}, {"result", false}}));
    EXPECT_EQ(page(0, 10), Paths{});
}

TEST_F(WebSearch, HitsAreJudgedWhereTheirLinksLead) {
    // Rows of paths named through links, as real-time indexing writes them:
    // one into a secret folder the user is not let into, one out of the
    // storage, one to a folder he may see. Hits of many folders share them.
    file("/SECRET_hr/memo pay.txt");
    file("/open/memo open.txt");
    vtest::TempDir elsewhere;
    vtest::writeFile(elsewhere / "memo away.txt", "x");
    std::filesystem::create_directories(at("/links"));
    std::filesystem::create_directory_symlink(at("/SECRET_hr"), at("/links/hr"));
    std::filesystem::create_directory_symlink(elsewhere.path(), at("/links/away"));
    std::filesystem::create_directory_symlink("../open", at("/links/open"));
    for (int i = 0; i < 30; ++i) file("/many/f" + std::to_string(i) + "/memo.txt");
    index->indexing(root(), {});
    ASSERT_FALSE(common.db
                     .Exec("insert into secret_folder_master(id, orgid, path) values(1, 'O1', ?)", at("/SECRET_hr"))
                     .err);
    ASSERT_FALSE(common.db.Exec("insert into secret_folder_users(id, userid) values(1, 'lee')").err);
    for (const char* linked : {"/links/hr/memo pay.txt", "/links/away/memo away.txt", "/links/open/memo open.txt"}) {
        ASSERT_FALSE(common.db
                         .Exec("insert into indexing_file_master(filehash, path, filename, ext) values(?, ?, 'm', "
                               "'txt')",
                               hashOf(at(linked)), at(linked))
                         .err);
        ASSERT_FALSE(common.db
                         .Exec("insert into indexing_filename_token(token, filehash, hits, order_hits) "
                               "values('memo', ?, 9, 0)",
                               hashOf(at(linked)))
                         .err);
    }
    // The linked rows score highest, so the cut comes after them.
    common.VornServerInfo.IndexingInfo.MaxResult = 3;
    EXPECT_EQ(search("memo")["result_files"], 3);
    const Paths got = page(0, 10);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "/links/open/memo open.txt");
    for (const std::string& p : got) EXPECT_EQ(p.find("/links/hr"), std::string::npos) << p;
    common.VornServerInfo.IndexingInfo.MaxResult = 100;
    EXPECT_EQ(search("memo")["result_files"], 32);  // the open folder twice, the many, not the other two
}

TEST_F(WebSearch, ALinkHitTellsTheSizeAndTimeOfTheFileItWasJudgedFor) {
    // Two folders of links swapped all the time: in one the links lead into
    // a secret folder the user is not let into, in the other to his own
    // files. A hit that is kept must tell the size and time of a file of his.
    constexpr int links = 20;
    std::filesystem::create_directories(at("/l"));
    std::filesystem::create_directories(at("/l2"));
    for (int i = 0; i < links; ++i) {
        const std::string n = std::to_string(i);
        timedFile("/SECRET_hr/pay" + n + ".txt", std::string(1000, 's'), 1600000000);
        timedFile("/open/pay" + n + ".txt", "own", 1700000000);
        std::filesystem::create_symlink("../SECRET_hr/pay" + n + ".txt", at("/l/memo" + n + ".txt"));
        std::filesystem::create_symlink("../open/pay" + n + ".txt", at("/l2/memo" + n + ".txt"));
        indexMemo(at("/l/memo" + n + ".txt"));
    }
    ASSERT_FALSE(common.db
                     .Exec("insert into secret_folder_master(id, orgid, path) values(1, 'O1', ?)", at("/SECRET_hr"))
                     .err);
    ASSERT_FALSE(common.db.Exec("insert into secret_folder_users(id, userid) values(1, 'lee')").err);
    EXPECT_EQ(search("memo")["result_files"], 0);  // the control: no secret file is told

    expectOwnFilesToldWhileSwapping("/l", "/l2", 3, 1700000000);
}

TEST_F(WebSearch, APlainHitTellsTheSizeAndTimeOfTheFileItWasJudgedFor) {
    // The hits' folder swapped all the time with a link into a secret folder
    // the user is not let into, which holds files of the same names: a hit
    // that is kept must tell the size and time of a file of his.
    constexpr int hits = 20;
    std::filesystem::create_directories(at("/SECRET_hr"));
    std::filesystem::create_symlink("SECRET_hr", at("/p2"));
    for (int i = 0; i < hits; ++i) {
        const std::string n = std::to_string(i);
        timedFile("/SECRET_hr/memo" + n + ".txt", std::string(1000, 's'), 1600000000);
        timedFile("/p/memo" + n + ".txt", "own", 1700000000);
        indexMemo(at("/p/memo" + n + ".txt"));
    }
    ASSERT_FALSE(common.db
                     .Exec("insert into secret_folder_master(id, orgid, path) values(1, 'O1', ?)", at("/SECRET_hr"))
                     .err);
    ASSERT_FALSE(common.db.Exec("insert into secret_folder_users(id, userid) values(1, 'lee')").err);

    expectOwnFilesToldWhileSwapping("/p", "/p2", 3, 1700000000);
}

TEST_F(WebSearch, ScrutinizeFolderSizeQueuesMissingAndOldSizes) {
    fsMaxChannels = 0;  // folders only wait, so the queue shows what was asked
    auto ask = [&](const std::string& path) {
        return browser->post("/scrutinizeFolderSize", {{"path", {path}}, {"user_id", {"kim"}}});
    };
    auto stored = [&](const std::string& folder, int64_t size, int ageSeconds) {
        ASSERT_FALSE(common.db
                         .Exec("insert into folder_size_info(id, full_path, used_size, scrutinized_at) "
                               "values(?, ?, ?, now() - interval ? second)",
                               hashOf(folder), folder, size, ageSeconds)
                         .err);
    };
    auto queued = [](const std::string& folder) {
        const auto w = fsWaiting();
        return std::count(w.begin(), w.end(), folder);
    };
    struct Case {
        std::string name;
        std::optional<int64_t> size;
        int ageSeconds;
        bool measured;
    } cases[] = {
        {"norow", std::nullopt, 0, true},   {"zero", 0, 0, true},     {"negative", -5, 0, true},
        {"old", 4096, 605, true},           {"fresh", 4096, 595, false},
    };
    for (const Case& c : cases) {
        const std::string folder = at("/" + c.name);
        std::filesystem::create_directories(folder);
        if (c.size) stored(folder, *c.size, c.ageSeconds);
        EXPECT_EQ(ask(folder), (json{{"message", "success"}, {"result", true}, {"used_size", c.size.value_or(0)}}))
            << c.name;
        EXPECT_EQ(queued(folder), c.measured ? 1 : 0) << c.name;
    }
    // Asked again while it waits: still once in the queue.
    EXPECT_EQ(ask(at("/norow"))["result"], true);
    EXPECT_EQ(queued(at("/norow")), 1);

    // A file answers its size; a missing path, one outside the root or an
    // empty one is refused; none of them is queued.
    file("/f.bin", std::string(1234, 'x'));
    EXPECT_EQ(ask(at("/f.bin")), (json{{"message", "success"}, {"result", true}, {"used_size", 1234}}));
    for (const std::string& p : {at("/missing"), std::string("/etc"), at("/../x")}) {
        EXPECT_EQ(ask(p), (json{{"message", "The target path doesn't exist"}, {"result", false}})) << p;
    }
    std::filesystem::create_symlink("/tmp", at("/out"));
    EXPECT_EQ(ask(at("/out")), (json{{"message", "The target path doesn't exist"}, {"result", false}}));
    EXPECT_EQ(browser->post("/scrutinizeFolderSize"),
              (json{{"message", "Invalid request, the argument 'path' required"}, {"result", false}}));
    EXPECT_EQ(fsWaiting().size(), 4u);

    // The queued folders are measured once each by du, in the folder judged.
    bin.program("du", "8\tfolder\n");
    bin.hook("du", R"(pwd -P >> "$dir/du.where")");
    fsMaxChannels = 2;
    fsCreateChannel();
    ASSERT_TRUE(fsWaitIdle());
    for (const vtest::FakeCall& call : bin.calls("du")) EXPECT_EQ(call.args.front(), ".");
    std::vector<std::string> measured;
    std::ifstream where(bin.dir() / "du.where");
    for (std::string line; std::getline(where, line);) measured.push_back(line);
    std::sort(measured.begin(), measured.end());
    std::vector<std::string> expected;
    for (const char* name : {"/negative", "/norow", "/old", "/zero"})
        expected.push_back(std::filesystem::canonical(at(name)).string());
    EXPECT_EQ(measured, expected);
    fsMaxChannels = 0;
}

// Copies made by a general request's copy job on the real program, with
// real-time indexing on: the copy of one file is found, the files of a copied
// folder are found, and no folder comes back as a hit.
TEST(WebSearchOnTheServer, CopiesAreFoundAndFoldersAreNoHits) {
    vtest::FakeBin bin;
    bin.program("ifconfig", kIfconfig);
    vtest::HttpRecorder push;
    vtest::RealServer server;
    server.set("indexing", "realtime_update", "true");
    server.set("indexing", "all_files", "true");
    server.set("push", "server_address", "127.0.0.1");
    server.set("push", "port", std::to_string(push.port()));
    vesk::xsql::DB db(vtest::openTestPool());
    for (const char* table : {"indexing_file_master", "indexing_filename_token", "indexing_foldername_token",
                              "indexing_tag_token", "indexing_stop_words"}) {
        ASSERT_FALSE(db.Exec(std::string("drop table if exists ") + table).err);
    }
    const std::filesystem::path root = server.storageRoot();
    std::filesystem::create_directories(root / "docs/ledger");
    vtest::writeFile(root / "docs/summary.txt", "s");
    vtest::writeFile(root / "docs/ledger/inner.txt", "i");
    std::filesystem::create_directories(root / "copies");
    server.start();
    vtest::AdminTables admin(db);
    admin.addUser(vtest::serverUser("copy-kim", "pw"));
    admin.addUser(vtest::webUser("kim", "kim-pw", "O1"));
    vtest::secretFolderTables(db);

    vtest::WireClient c(server.port());
    vtest::wireLoginAs(c, "copy-kim", "pw");
    const json param = {{"drive_letter", "X"},
                        {"target_drive_letter", "Y"},
                        {"base_path", "/docs"},
                        {"target_base_path", "/copies"},
                        {"paths",
                         {{{"source_path", "/summary.txt"}, {"dest_path", "/summarycopy.txt"}},
                          {{"source_path", "/ledger"}, {"dest_path", "/ledgercopy"}}}}};
    vtest::WireWriter request;
    request.text("copy").text("7").text(param.dump());
    ASSERT_TRUE(c.call("GRQ1", request).reader().boolean());
    ASSERT_TRUE(server.waitForLog("to '" + (root / "copies/ledgercopy").string() + "'")) << server.log();

    vtest::Browser browser(server.webPort());
    ASSERT_EQ(browser.post("/login", {{"id", {"kim"}}, {"pwd", {"kim-pw"}}})["result"], true);
    auto hits = [&](const std::string& text) {
        json a = browser.post("/searchFiles", {{"search_string", {text}}, {"find_option", {""}}});
        EXPECT_EQ(a["result"], true) << a;
        json got = browser.post("/getSearchFiles", {{"start_index", {"0"}}, {"records", {"100"}}});
        std::vector<std::string> out;
        for (const json& f : got["files"]) out.push_back(f["path"].get<std::string>());
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(hits("summarycopy"), std::vector<std::string>{(root / "copies/summarycopy.txt").string()});
    EXPECT_EQ(hits("ledgercopy"), std::vector<std::string>{(root / "copies/ledgercopy/inner.txt").string()});
    // The original is found too once the start's indexing run has taken it,
    // which a busy machine may have let happen by now.
    const std::string copy = (root / "copies/ledgercopy/inner.txt").string();
    const std::vector<std::string> inner = hits("inner");
    EXPECT_NE(std::find(inner.begin(), inner.end(), copy), inner.end());
    for (const std::string& p : inner) EXPECT_TRUE(p == copy || p == (root / "docs/ledger/inner.txt").string()) << p;
}

}  // namespace
}  // namespace vorn
