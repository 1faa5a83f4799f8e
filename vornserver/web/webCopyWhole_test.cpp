// Copies and conversions end to end, over the web routes /copyFolder and
// /convertToPDF and the wire's general request jobs: racing copies onto one
// name leave one source whole; a server killed in the middle of a copy or a
// conversion leaves the destination as it was and nothing behind after its
// next start; a conversion's PDF lands beside the document it judged.

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/adminTables.h"
#include "testing/fakebin.h"
#include "testing/httpRecorder.h"
#include "testing/realServer.h"
#include "testing/tempdir.h"
#include "testing/testpool.h"
#include "testing/wireClient.h"
#include "testing/wireLogin.h"
#include "vesk/base/fd.h"
#include "vornserver/web/web_testing.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vtest::RawBrowser;

constexpr const char* kIfconfig = "eth0: flags=4163<UP>  mtu 1500\n        ether 02:42:0a:00:00:09\n";
const json kSuccess = {{"message", "success"}, {"result", true}};
constexpr size_t kSourceSize = 8 << 20;
constexpr int kRacers = 4;
constexpr int kRounds = 8;

vesk::xsql::DB testDB() { return vesk::xsql::DB(vtest::openTestPool()); }

// All of one source: kSourceSize bytes of one letter.
bool wholeSource(const std::string& s) {
    return s.size() == kSourceSize && s.find_first_not_of(s.front()) == std::string::npos;
}

// The real server with a push-server stand-in, one web user and one wire user.
struct Served {
    vtest::FakeBin bin;
    vtest::HttpRecorder push;
    vtest::RealServer server;
    fs::path root;

    Served() {
        bin.program("ifconfig", kIfconfig);
        server.set("push", "enable", "true");
        server.set("push", "server_address", "127.0.0.1");
        server.set("push", "port", std::to_string(push.port()));
        server.set("push", "domain", "example.org");
        start();
        vtest::AdminTables admin(testDB());
        admin.addUser(vtest::webUser("kim", "kim-pw", "O1"));
        admin.addUser(vtest::serverUser("lee", "lee-pw"));
        // Read by the access decision of every path (none registered here).
        vtest::secretFolderTables(testDB());
        root = server.storageRoot();
    }
    void start() {
        // Ports of the kernel's choosing again on a start after a kill.
        server.set("server", "port", "0");
        server.set("web_server", "port", "0");
        server.start();
    }
    std::unique_ptr<RawBrowser> browser() const {
        auto web = std::make_unique<RawBrowser>(server.webPort());
        EXPECT_EQ(web->postJSON("/login", {{"id", {"kim"}}, {"pwd", {"kim-pw"}}}), kSuccess);
        return web;
    }
    std::string at(const std::string& relative) const { return root.string() + relative; }
    size_t finishes() const {
        size_t n = 0;
        for (const auto& r : push.requests()) {
            n += json::parse(r.field("message"), nullptr, false).value("response_type", "") == "finish" ? 1 : 0;
        }
        return n;
    }
};

TEST(CopiesOnTheServer, RacingCopiesOntoOneNameLeaveOneSourceWhole) {
    Served s;
    fs::create_directories(s.root / "race");
    vtest::writeFile(s.root / "race/A", std::string(kSourceSize, 'A'));
    vtest::writeFile(s.root / "race/B", std::string(kSourceSize, 'B'));
    const fs::path dest = s.root / "race/dst";

    // A reader beside the copies never sees a part or a mix.
    std::atomic<bool> copying{true};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (copying) {
            const std::optional<std::string> seen = vtest::readFileIfThere(dest);
            if (seen && !wholeSource(*seen)) ++torn;
        }
    });

    std::vector<std::unique_ptr<RawBrowser>> browsers;
    for (int i = 0; i < kRacers; ++i) browsers.push_back(s.browser());
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("web round " + std::to_string(round));
        if (round % 2 == 0) fs::remove(dest);  // onto a missing name, then onto one that is there
        std::vector<json> answers(kRacers);
        std::vector<std::thread> racers;
        for (int i = 0; i < kRacers; ++i) {
            racers.emplace_back([&, i] {
                answers[static_cast<size_t>(i)] = browsers[static_cast<size_t>(i)]->postJSON(
                    "/copyFolder", {{"source_path", {s.at(i % 2 == 0 ? "/race/A" : "/race/B")}},
                                    {"dest_path", {dest.string()}}});
            });
        }
        for (std::thread& t : racers) t.join();
        for (const json& a : answers) EXPECT_EQ(a, kSuccess);
        const std::optional<std::string> result = vtest::readFileIfThere(dest);
        ASSERT_TRUE(result);
        EXPECT_TRUE(wholeSource(*result)) << result->size();
        EXPECT_TRUE(vtest::temporaryFiles(s.root).empty());
    }

    std::vector<std::unique_ptr<vtest::WireClient>> clients;
    for (int i = 0; i < kRacers; ++i) {
        clients.push_back(std::make_unique<vtest::WireClient>(s.server.port()));
        vtest::wireLoginAs(*clients.back(), "lee", "lee-pw");
    }
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("wire round " + std::to_string(round));
        if (round % 2 == 0) fs::remove(dest);
        const size_t before = s.finishes();
        for (int i = 0; i < kRacers; ++i) {
            const json param = {{"drive_letter", "X"},
                                {"target_drive_letter", "X"},
                                {"base_path", "/race"},
                                {"target_base_path", "/race"},
                                {"paths", {{{"source_path", i % 2 == 0 ? "/A" : "/B"}, {"dest_path", "/dst"}}}}};
            vtest::WireWriter w;
            w.text("copy").text(std::to_string(i)).text(param.dump());
            vtest::WireReader in = clients[static_cast<size_t>(i)]->call("GRQ1", w).reader();
            EXPECT_TRUE(in.boolean());
        }
        ASSERT_TRUE(serverrun::eventually([&] { return s.finishes() == before + kRacers; })) << s.server.log();
        size_t done = 0;
        for (const auto& r : s.push.requests()) {
            const json m = json::parse(r.field("message"), nullptr, false);
            if (m.value("response_type", "") == "finish" && m.value("result", false)) ++done;
        }
        EXPECT_EQ(done, static_cast<size_t>(round + 1) * kRacers);
        const std::optional<std::string> result = vtest::readFileIfThere(dest);
        ASSERT_TRUE(result);
        EXPECT_TRUE(wholeSource(*result)) << result->size();
        EXPECT_TRUE(vtest::temporaryFiles(s.root).empty());
    }
    copying = false;
    reader.join();
    EXPECT_EQ(torn, 0);
}

// A source far larger than a copy gets through before the kill: sparse, so it
// takes no room itself, while its copy is written out block by block.
void bigSparseFile(const fs::path& path) {
    vesk::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::ftruncate(fd.get(), off_t{1} << 30), 0);
    ASSERT_EQ(::pwrite(fd.get(), "head", 4, 0), 4);
}

TEST(CopiesOnTheServer, AServerKilledMidCopyLeavesTheDestinationAsItWas) {
    Served s;
    fs::create_directories(s.root / "big");
    bigSparseFile(s.root / "big/source");
    struct Case {
        const char* name;
        std::optional<std::string> before;  // the destination before the copy
    };
    const Case cases[] = {{"absent", std::nullopt}, {"there", std::string("the destination as it was")}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dest = s.root / "big" / (std::string("copy-") + c.name);
        if (c.before) vtest::writeFile(dest, *c.before);
        auto web = s.browser();
        std::thread request([&] {
            web->post("/copyFolder", {{"source_path", {s.at("/big/source")}}, {"dest_path", {dest.string()}}});
        });
        // The copy is written into an unnamed file of the destination's folder.
        const bool underWay =
            serverrun::eventually([&] { return vtest::unnamedFileWritten(s.server.pid(), s.root / "big"); });
        ASSERT_EQ(::kill(s.server.pid(), SIGKILL), 0);
        request.join();
        s.server.ended();
        ASSERT_TRUE(underWay) << s.server.log();
        // What the killed copy wrote went with its process.
        EXPECT_EQ(vtest::readFileIfThere(dest), c.before);
        EXPECT_TRUE(vtest::temporaryFiles(s.root).empty());

        // The next start's listing shows the destination as it was.
        s.start();
        EXPECT_EQ(vtest::readFileIfThere(dest), c.before);
        const json listed = s.browser()->postJSON("/getFiles", {{"path", {s.at("/big")}}});
        std::vector<std::string> names;
        for (const json& f : listed["files"]) names.push_back(f["name"]);
        std::vector<std::string> want = {"source"};
        if (c.before) want.insert(want.begin(), dest.filename().string());
        EXPECT_EQ(names, want) << listed;
        if (c.before) {
            EXPECT_EQ(listed["files"][0]["size"], c.before->size()) << listed;
        }
    }
}

// A converter that writes half a PDF into its output folder, says where it
// is (`marks`/converting) and waits there until `marks`/go appears, then
// writes the whole PDF of the document it was given (and `marks`/done).
std::string blockingConverter(const fs::path& marks) {
    return fmt::format(R"(out=""; prev=""; for a in "$@"; do [ "$prev" = "--outdir" ] && out="$a"; prev="$a"; done
name=$(basename "$a"); printf 'half a pdf' > "$out/${{name%.*}}.pdf"; : > {0}/converting
while [ ! -e {0}/go ]; do sleep 0.01; done
{{ printf 'pdf of '; cat "$a"; }} > "$out/${{name%.*}}.pdf"; : > {0}/done)",
                       marks.string());
}

// Every name below `dir`, relative to it, in order.
std::vector<std::string> namesBelow(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(e.path().lexically_relative(dir).string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ConversionsOnTheServer, AServerKilledMidConversionLeavesTheOldPDFAndNothingElse) {
    Served s;
    vtest::TempDir marks;
    s.bin.program("xvfb-run", "");
    s.bin.hook("xvfb-run", blockingConverter(marks.path()));
    vtest::writeFile(s.root / "doc.odt", "document");
    vtest::writeFile(s.root / "doc.pdf", "the PDF as it was");
    const fs::path temp = s.root.parent_path().parent_path() / "temp";

    RawBrowser web(s.server.webPort());
    ASSERT_EQ(web.postJSON("/selfLogin"), kSuccess);
    std::thread request([&] {
        web.post("/convertToPDF", {{"target", {s.at("/doc.odt")}}, {"timeout", {"600"}}});
    });
    const bool underWay = serverrun::eventually([&] { return fs::exists(marks / "converting"); });
    ASSERT_EQ(::kill(s.server.pid(), SIGKILL), 0);
    request.join();
    s.server.ended();
    // Let the orphaned converter end before the next start sweeps its folder.
    vtest::writeFile(marks / "go", "");
    ASSERT_TRUE(serverrun::eventually([&] { return fs::exists(marks / "done"); }));
    ASSERT_TRUE(underWay) << s.server.log();

    // The converter worked in a folder of the server's own, never in the storage.
    EXPECT_EQ(namesBelow(s.root), (std::vector<std::string>{"doc.odt", "doc.pdf"}));
    EXPECT_EQ(vtest::readFile(s.root / "doc.pdf"), "the PDF as it was");
    const auto workFolders = [&] {
        size_t n = 0;
        for (const std::string& name : namesBelow(temp)) n += name.find("/convert-") != std::string::npos ? 1 : 0;
        return n;
    };
    EXPECT_GT(workFolders(), 0u);
    // The next start removes what the killed one left there.
    s.start();
    EXPECT_EQ(workFolders(), 0u) << s.server.log();
    EXPECT_EQ(namesBelow(s.root), (std::vector<std::string>{"doc.odt", "doc.pdf"}));
    EXPECT_EQ(vtest::readFile(s.root / "doc.pdf"), "the PDF as it was");
}

// The folder of the document is moved away and a link to another folder put
// in its place while the converter runs: the PDF still lands beside the
// document judged, and nothing is written through the link.
TEST(ConversionsOnTheServer, ThePDFLandsBesideTheDocumentJudged) {
    Served s;
    vtest::TempDir marks;
    s.bin.program("xvfb-run", "");
    s.bin.hook("xvfb-run", blockingConverter(marks.path()));
    fs::create_directories(s.root / "d");
    fs::create_directories(s.root / "elsewhere");
    vtest::writeFile(s.root / "d/doc.odt", "document");
    vtest::writeFile(s.root / "elsewhere/doc.pdf", "another PDF");

    RawBrowser web(s.server.webPort());
    ASSERT_EQ(web.postJSON("/selfLogin"), kSuccess);
    json answer;
    std::thread request([&] {
        answer = web.postJSON("/convertToPDF", {{"target", {s.at("/d/doc.odt")}}, {"timeout", {"600"}}});
    });
    const bool underWay = serverrun::eventually([&] { return fs::exists(marks / "converting"); });
    fs::rename(s.root / "d", s.root / "moved");
    fs::create_directory_symlink(s.root / "elsewhere", s.root / "d");
    vtest::writeFile(marks / "go", "");
    request.join();
    ASSERT_TRUE(underWay) << s.server.log();

    EXPECT_EQ(answer, (json{{"converted_file", s.at("/moved/doc.pdf")}, {"message", "success"}, {"result", true}}));
    EXPECT_EQ(vtest::readFile(s.root / "moved/doc.pdf"), "pdf of document");
    EXPECT_EQ(vtest::readFile(s.root / "elsewhere/doc.pdf"), "another PDF");
    EXPECT_EQ(namesBelow(s.root), (std::vector<std::string>{"d", "elsewhere", "elsewhere/doc.pdf", "moved",
                                                             "moved/doc.odt", "moved/doc.pdf"}));
}

}  // namespace
}  // namespace vorn
