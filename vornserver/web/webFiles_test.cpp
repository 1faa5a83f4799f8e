// The file routes end to end: the real program on a private database and a
// temporary storage root, driven over HTTP on 127.0.0.1 like a browser.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/adminTables.h"
#include "testing/fakebin.h"
#include "testing/realServer.h"
#include "testing/tempdir.h"
#include "testing/testpool.h"
#include "testing/wireFiles.h"
#include "testing/wireLogin.h"
#include "vesk/base/fd.h"
#include "vesk/base/io.h"
#include "vesk/http/http.h"
#include "testing/server.h"
#include "vornserver/core/common.h"
#include "vornserver/crypto/fileCipher.h"
#include "vornserver/hq/sharedState.h"
#include "vornserver/web/webFiles.h"
#include "vornserver/web/web_testing.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vtest::Raw;
using vtest::RawBrowser;

// The address here is the one HandlesCloseWithTheWebSession passes to login by hand, so both kinds
// of test run with the same network address.
constexpr const char* kIfconfig = "eth0: flags=4163<UP>  mtu 1500\n        ether 02:42:0a:00:00:09\n";
constexpr time_t kTime = 1700000000;  // 2023/11/14 22:13:20 UTC
// Tests compare this with the whole answer, so a route that adds a field of its own to a plain
// success fails them.
const json kSuccess = {{"message", "success"}, {"result", true}};

// Like kSuccess this is matched against the entire JSON answer, so the message must agree to the
// letter, the path in front of it included.
json refusal(const std::string& message) { return {{"message", message}, {"result", false}}; }

vesk::xsql::DB testDB() { return vesk::xsql::DB(vtest::openTestPool()); }

// The count starts at -1, which no count(*) can give, so a failed query is not mistaken for an
// empty table. The failure is recorded but the caller goes on. Callers compare a count before with
// one after, because earlier steps may have left rows.
int64_t count(const std::string& sql) {
    int64_t n = -1;
    EXPECT_FALSE(testDB().QueryRow(sql).Scan(n)) << sql;
    return n;
}

// AT_SYMLINK_NOFOLLOW dates a link itself rather than its target, which the listing test needs for
// `dir/ln`. The ASSERT leaves only this function, so after a failure the calling test still runs
// on.
void setTime(const fs::path& path) {
    const timespec times[2] = {{kTime, 0}, {kTime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The real server with one web user logged in through a raw browser.
struct Served {
    vtest::FakeBin bin;
    vtest::RealServer server;
    // Built late, through a pointer, because the web port is asked for only after the server has
    // started.
    std::unique_ptr<RawBrowser> web;
    fs::path root;

    // The order matters: settings and key are in place before start(), the user exists before the
    // login, and the root is read from the running server. `policy` has an effect only together
    // with `encrypted`. The checks are EXPECTs, since gtest's ASSERTs cannot be used in a
    // constructor.
    explicit Served(bool encrypted = false, bool policy = false) {
        bin.program("ifconfig", kIfconfig);
        if (encrypted) {
            server.set("serverside_encryption", "use_serverside_encryption", "true");
            server.set("serverside_encryption", "file_encrypt", policy ? "true" : "false");
            // The key must equal the one downloads() seals its container with, or the server could
            // not open that file.
            auto [res, err] = testDB().Exec("replace into global_props(name, value) values('file_encryption_key', ?)",
                                            std::string(64, 'a'));
            EXPECT_FALSE(err) << err.text();
        }
        // tempPath() builds the same path again; change both together, or the checks for leftovers
        // look in the wrong folder.
        server.set("serverside_encryption", "temp_path", (server.confDir().parent_path() / "webtemp").string());
        server.start();
        vtest::AdminTables admin(testDB());
        admin.addUser(vtest::webUser("kim", "kim-pw", "O1"));
        // Read by the access decision of every path (none registered here).
        vtest::secretFolderTables(testDB());
        root = server.storageRoot();
        web = std::make_unique<RawBrowser>(server.webPort());
        // The login goes through the browser object the tests then use, so their later requests
        // run as kim.
        EXPECT_EQ(web->postJSON("/login", {{"id", {"kim"}}, {"pwd", {"kim-pw"}}}), kSuccess);
    }
    // Joined as text, not with fs::path's `/`: there a right side with a leading slash replaces
    // the left one, and root / "/a.txt" would be just /a.txt. Dots stay as written too, so
    // at("/../x") reaches the server unresolved.
    std::string at(const std::string& relative) const { return root.string() + relative; }
    fs::path tempPath() const { return server.confDir().parent_path() / "webtemp"; }
};

TEST(WebFiles, ListingsTreesAndConfinement) {
    Served s;
    RawBrowser& web = *s.web;
    const fs::path& root = s.root;

    // An empty folder still answers with a `files` array, so a browser can tell it from a refusal.
    fs::create_directories(root / "empty");
    EXPECT_EQ(web.postJSON("/getFiles", {{"path", {s.at("/empty")}}}), (json{{"files", json::array()},
                                                                           {"message", "success"},
                                                                           {"result", true}}));
    vtest::writeFile(root / "a.txt", "hello");
    // An existing entry of the wrong kind gets the system's own text for it, after the path as it
    // was sent.
    EXPECT_EQ(web.postJSON("/getFiles", {{"path", {s.at("/a.txt")}}}), refusal(s.at("/a.txt") + ": Not a directory"));
    EXPECT_EQ(web.postJSON("/getFiles"), refusal("Invalid request, the argument 'path' required"));

    // Every entry: hidden ones, the trash, a link as itself.
    fs::create_directories(root / "dir/sub");
    fs::create_directories(root / "dir/.trash");
    vtest::writeFile(root / "dir/f.txt", "abc");
    vtest::writeFile(root / "dir/.hidden", "");
    fs::create_directory_symlink("sub", root / "dir/ln");
    // Times are set once everything is in place, because creating an entry changes the time of the
    // folder that holds it.
    for (const char* e : {"dir/f.txt", "dir/.hidden", "dir/ln", "dir/sub", "dir/.trash"}) setTime(root / e);
    const json listed = web.postJSON("/getFiles", {{"path", {s.at("/dir")}}});
    // An ASSERT, because the loop and the look at index 2 below rely on five entries being there.
    ASSERT_EQ(listed["files"].size(), 5u) << listed;
    // Type 1 is a folder and 2 everything else here, so `ln` is 2 although it points to a folder.
    // The order is checked as well: by name, with the dot names ahead of the letters.
    const std::vector<std::pair<std::string, int>> expected = {
        {".hidden", 2}, {".trash", 1}, {"f.txt", 2}, {"ln", 2}, {"sub", 1}};
    for (size_t i = 0; i < expected.size(); ++i) {
        const json& f = listed["files"][i];
        EXPECT_EQ(f["name"], expected[i].first);
        EXPECT_EQ(f["type"], expected[i].second) << f;
        EXPECT_EQ(f["last_modified_at"], "2023/11/14 22:13:20") << f;
    }
    EXPECT_EQ(listed["files"][2]["size"], 3);

    EXPECT_EQ(web.postJSON("/getFileInfo", {{"path", {s.at("/dir/f.txt")}}}),
              (json{{"last_modified_at", "2023/11/14 22:13:20"},
                    {"message", "success"},
                    {"result", true},
                    {"size", 3},
                    {"type", 2}}));
    EXPECT_EQ(web.postJSON("/getFileInfo", {{"path", {s.at("/dir/sub")}}})["type"], 1);
    EXPECT_EQ(web.postJSON("/getFileSize", {{"path", {s.at("/dir/f.txt")}}}),
              (json{{"message", "success"}, {"result", true}, {"size", 3}}));

    // Trees: folders only, never the trash, never a linked folder.
    fs::create_directories(root / "t/a/a1/a11");
    fs::create_directories(root / "t/b");
    fs::create_directories(root / "t/.trash/x");
    // The file, the trash and the link `link` to `a` are bait: none of them may show up in the
    // three trees below.
    vtest::writeFile(root / "t/file", "");
    fs::create_directory_symlink("a", root / "t/link");
    // The depth is passed as text, as a form field carries it, and only the tree itself is handed
    // back for comparison.
    auto tree = [&](const std::string& depth) {
        return web.postJSON("/getSubFolders", {{"base_path", {s.at("/t")}}, {"limit_depth", {depth}}})["sub_paths"];
    };
    // Depth 0 gives the direct subfolders with empty lists, depth 1 adds `a1` below `a`, and -1
    // sets no limit, so `a11` appears as well. A folder cut off by the limit looks the same as one
    // without subfolders: `a1` is [] at depth 1.
    EXPECT_EQ(tree("0"), json::parse(R"([{"a":[]},{"b":[]}])"));
    EXPECT_EQ(tree("1"), json::parse(R"([{"a":[{"a1":[]}]},{"b":[]}])"));
    EXPECT_EQ(tree("-1"), json::parse(R"([{"a":[{"a1":[{"a11":[]}]}]},{"b":[]}])"));

    // Paths outside the storage root are answered as missing ones, and
    // nothing outside is read or changed.
    vtest::TempDir outside;
    vtest::writeFile(outside / "secret.txt", "outside");
    fs::create_directory_symlink(outside.path(), root / "out");
    // Taken before the refused copies, so that the check after the loop shows they logged nothing.
    int64_t copies = count("select count(*) from data_log where dl_type = 'CP'");
    // Four ways out: an absolute path elsewhere, dots that climb above the root, a link that leads
    // outside, and a file behind that link. Each expected text repeats the path as sent, so the
    // answer must not show where it really leads.
    for (const std::string& p : {std::string("/etc"), s.at("/../x"), s.at("/out"), s.at("/out/secret.txt")}) {
        const std::string missing = p + ": No such file or directory";
        EXPECT_EQ(web.postJSON("/getFiles", {{"path", {p}}}), refusal(missing)) << p;
        EXPECT_EQ(web.postJSON("/getFileInfo", {{"path", {p}}}), refusal(missing)) << p;
        EXPECT_EQ(web.postJSON("/getFileSize", {{"path", {p}}}), refusal(missing)) << p;
        // This route has no refusal to give here: a path outside yields an empty tree.
        EXPECT_EQ(web.postJSON("/getSubFolders", {{"base_path", {p}}, {"limit_depth", {"-1"}}})["sub_paths"],
                  json::array())
            << p;
        Raw download = web.post("/downloadFile", {{"path", {p}}});
        EXPECT_EQ(download.status, 404) << p;
        EXPECT_EQ(download.body, "Can't find the file - Not Found") << p;
        EXPECT_EQ(web.postJSON("/copyFolder", {{"source_path", {p}}, {"dest_path", {s.at("/copied")}}}),
                  refusal("Source path doesn't exists"))
            << p;
        // The source is a good file inside the root, so only the destination can be the reason for
        // this refusal.
        EXPECT_EQ(web.postJSON("/copyFolder", {{"source_path", {s.at("/a.txt")}}, {"dest_path", {p + "/a.txt"}}}),
                  refusal("Failed to copy"))
            << p;
        EXPECT_EQ(web.postJSON("/scrutinizeFolderSize", {{"path", {p}}}), refusal("The target path doesn't exist"))
            << p;
    }
    // `copied` was the destination of each refused copy above, so it would exist had one of them
    // gone through.
    EXPECT_FALSE(fs::exists(root / "copied"));
    // With the count below: the outside folder holds one entry, and it is still secret.txt, so no
    // copy was written through the link.
    EXPECT_EQ(fs::directory_iterator(outside.path())->path().filename(), "secret.txt");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1);
    EXPECT_EQ(count("select count(*) from data_log where dl_type = 'CP'"), copies);

    // A copy inside the root: one "CP" row.
    EXPECT_EQ(web.postJSON("/copyFolder", {{"source_path", {s.at("/dir")}}, {"dest_path", {s.at("/dir2")}}}),
              kSuccess);
    EXPECT_EQ(vtest::readFile(root / "dir2/f.txt"), "abc");
    // The link is copied as a link. Its target is the relative `sub`, so in the copy it points to
    // the copy's own subfolder.
    EXPECT_TRUE(fs::is_symlink(root / "dir2/ln"));
    // A copied folder counts once, however many entries it holds.
    EXPECT_EQ(count("select count(*) from data_log where dl_type = 'CP'"), copies + 1);
    EXPECT_EQ(web.postJSON("/copyFolder", {{"source_path", {s.at("/dir")}}}), refusal("Invalid request"));

    // Moves: /moveFile and /moveFolder alike.
    EXPECT_EQ(web.postJSON("/moveFile", {{"source_path", {s.at("/dir2/f.txt")}}, {"dest_path", {s.at("/dir2/g.txt")}}}),
              kSuccess);
    EXPECT_EQ(web.postJSON("/moveFolder", {{"source_path", {s.at("/dir2")}}, {"dest_path", {s.at("/dir3")}}}),
              kSuccess);
    EXPECT_EQ(vtest::readFile(root / "dir3/g.txt"), "abc");
    EXPECT_FALSE(fs::exists(root / "dir2"));
    EXPECT_EQ(web.postJSON("/moveFile", {{"source_path", {s.at("/dir3")}}}), refusal("Invalid request"));
    // Only the result is compared, not the message; the next check makes sure that the refused
    // move left its source in place.
    EXPECT_EQ(web.postJSON("/moveFolder", {{"source_path", {s.at("/dir3")}}, {"dest_path", {"/etc/dir3"}}})["result"],
              false);
    EXPECT_TRUE(fs::exists(root / "dir3"));
}

TEST(WebFilesTimes, ListingsWriteTheTimeTextOfEveryEntry) {
    // Both ends of the worked-out range and past them, leap days, century
    // years, the last second of days and years, and a sweep in between.
    std::vector<std::time_t> times = {0,          59,          86399,        86400,        951782400,  951868799,
                                      4107542399, 4107542400,  1700000000,   253402300799, 253402300800,
                                      -1,         -86401,      -62135596800, 978307199,    978307200};
    // Each step is 37 days and 3599 seconds, so the time of day shifts along with the date. The
    // sweep adds about 79,000 times.
    for (std::time_t t = 0; t < 253402300799; t += 86400 * 37 + 3599) times.push_back(t);
    for (const std::time_t t : times) {
        // Starting with a bracket shows that the text is appended and what was in `out` is kept.
        std::string out = "[";
        appendWebTime(out, t);
        // webTimeText is the reference: the faster way must give the same text, also for years
        // outside the range it works out itself.
        EXPECT_EQ(out, "[" + webTimeText(t)) << t;
    }
}

TEST(WebFiles, CreateOpenReadAndHandles) {
    Served s;
    RawBrowser& web = *s.web;
    const fs::path& root = s.root;

    // These routes take paths that start at the storage root, so /made becomes root/made; the
    // listing routes above were given full server paths.
    EXPECT_EQ(web.postJSON("/createFolder", {{"path", {"/made"}}}), kSuccess);
    EXPECT_TRUE(fs::is_directory(root / "made"));
    EXPECT_EQ(web.postJSON("/createFile", {{"path", {"/made/new.bin"}}}), kSuccess);
    EXPECT_TRUE(fs::is_regular_file(root / "made/new.bin"));
    EXPECT_EQ(web.postJSON("/createFile", {{"path", {"/made/new.bin"}}}), refusal("The file already exists"));
    // The upper-case value checks that the flag is read without regard to case.
    EXPECT_EQ(web.postJSON("/createFile", {{"path", {"/made/new.bin"}}, {"overwrite", {"TRUE"}}}), kSuccess);
    EXPECT_EQ(web.postJSON("/createFile"), refusal("Invalid request, the argument 'path' required"));
    EXPECT_EQ(web.postJSON("/createFolder"), refusal("Invalid request, the argument 'path' required"));
    EXPECT_EQ(web.postJSON("/createFolder", {{"path", {"/../escaped"}}})["result"], false);
    // One level above the root is where the dots would have put the folder.
    EXPECT_FALSE(fs::exists(root.parent_path() / "escaped"));

    // 3 MB read back in chunks through a handle.
    std::string data(3 << 20, '\0');
    // The shift every 509 bytes makes the pattern repeat only after 6617 bytes. The chunk size of
    // 1,000,000 is no multiple of that, so a chunk read from the wrong start does not match.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + (i * 7 + i / 509) % 26);
    vtest::writeFile(root / "made/big.bin", data);
    const json opened = web.postJSON("/openFile", {{"path", {"/made/big.bin"}}, {"readonly", {"true"}}});
    ASSERT_EQ(opened["result"], true) << opened;
    const int64_t handle = opened["handle"];
    std::string back;
    // What has arrived so far sets the next start. If each read is filled, the starts are 0,
    // 1000000, 2000000 and 3000000, the last giving 145728 bytes; the read at 3145728, the end of
    // the file, is an empty 200 and ends the loop.
    for (;;) {
        Raw r = web.post("/readFile", {{"handle", {std::to_string(handle)}},
                                       {"start_index", {std::to_string(back.size())}},
                                       {"bytes_to_read", {"1000000"}}});
        // Must stop the test: a refusal has a text as its body, which would be added to the data
        // and keep the loop going.
        ASSERT_EQ(r.status, 200) << r.body;
        if (r.body.empty()) break;
        back += r.body;
    }
    // EXPECT_TRUE instead of EXPECT_EQ, so that a failure does not print megabytes.
    EXPECT_TRUE(back == data);
    // Counts and positions their fields cannot carry are refused, not cut to their low bits.
    for (const auto& [count, start] : {std::pair{"0", "0"}, {"4294967297", "0"}, {"-1", "0"}, {"0x100000001", "0"},
                                       {"10", "-1"}, {"99999999999999999999", "0"}}) {
        // 4294967297 and 0x100000001 are both 2^32 + 1: cut to 32 bits they would pass as a count
        // of 1. The twenty nines do not fit in 64 bits either, and 0 is refused as a count
        // although it fits.
        Raw r = web.post("/readFile", {{"handle", {std::to_string(handle)}},
                                       {"start_index", {start}},
                                       {"bytes_to_read", {count}}});
        EXPECT_EQ(r.status, 404) << count << " at " << start;
        EXPECT_EQ(r.body, "Invalid parameter has been requested - Not Found") << count << " at " << start;
    }
    EXPECT_EQ(web.postJSON("/openFile"), refusal("Invalid request, the argument 'path' required"));
    EXPECT_EQ(web.postJSON("/openFile", {{"path", {"/../big.bin"}}})["result"], false);

    // A wire client's handle is not the browser's.
    vtest::AdminTables admin(testDB());
    admin.addUser(vtest::serverUser("wire-lee", "pw"));
    vtest::WireClient c(s.server.port());
    vtest::wireLoginAs(c, "wire-lee", "pw");
    vtest::WireFiles files(c, vtest::registerWireSession(c, "AA-BB-09", "lee-pc"));
    const vtest::WireAnswer wire = files.open("/made/big.bin", {.readonly = true});
    // The handle must really be open on the wire side, or the 404 below would prove nothing about
    // whose it is.
    ASSERT_TRUE(wire.ok) << wire.text;
    Raw foreign = web.post("/readFile", {{"handle", {std::to_string(wire.value)}}, {"bytes_to_read", {"10"}}});
    EXPECT_EQ(foreign.status, 404);

}

// A handle /openFile registered is closed when its web session is released,
// while another web session of the same user keeps their client session.
TEST(WebFilesInProcess, HandlesCloseWithTheWebSession) {
    vtest::serverEnv();
    vtest::AdminTables admin(common.db);
    admin.addUser(vtest::webUser("kim", "kim-pw", "O1"));
    vtest::writeFile(fs::path(common.VornServerInfo.ServerInfo.ServicePath) / "h.txt", "abc");
    auto first = std::dynamic_pointer_cast<webSession>(newWebSession());
    auto second = std::dynamic_pointer_cast<webSession>(newWebSession());
    // Same user, organisation and hardware address, only the port differs: this is what lets both
    // web sessions share one client session, as the ASSERT below requires.
    first->login("kim", "O1", "127.0.0.1:1", "02:42:0a:00:00:09");
    second->login("kim", "O1", "127.0.0.1:2", "02:42:0a:00:00:09");
    const std::string id = first->state().clientSessionID;
    ASSERT_EQ(second->state().clientSessionID, id);

    vesk::web::Request request;
    request.Method = "POST";
    request.RemoteAddr = "127.0.0.1:1";
    request.Form["path"] = {"/h.txt"};
    vesk::web::Param open(request);
    // The route is called directly, without HTTP, so the test decides which of the two web
    // sessions opens the file.
    webDoc{}.openFile(open, *first);
    ASSERT_EQ(open.Ret["result"], true) << open.Ret;
    const int64_t handle = open.Ret["handle"];
    // An empty path is how the lookup shows that a handle is gone; here it must still be there.
    EXPECT_FALSE(getFileHandle(id, handle).path.empty());

    first->Release();
    EXPECT_TRUE(getFileHandle(id, handle).path.empty());
    // The second session still holds the client session, so the handle went because the first was
    // released, not because the client session ended.
    EXPECT_EQ(webHoldersOf(id), 1);
    second->Release();
}

TEST(WebFiles, SuperRoutes) {
    Served s;
    RawBrowser& web = *s.web;
    vtest::writeFile(s.root / "doc.odt", "document");
    s.bin.program("xvfb-run", "");
    // The script takes the word after --outdir as the folder and the last argument as the source,
    // and writes the three letters pdf under the source's name with its ending replaced: doc.odt
    // gives doc.pdf.
    s.bin.hook("xvfb-run", R"(out=""; prev=""; for a in "$@"; do [ "$prev" = "--outdir" ] && out="$a"; prev="$a"; done
name=$(basename "$a"); printf 'pdf' > "$out/${name%.*}.pdf")");
    const vesk::http::Form unlock = {{"file", {s.at("/doc.odt")}}};
    const vesk::http::Form convert = {{"target", {s.at("/doc.odt")}}, {"timeout", {"20"}}};
    // kim is logged in already, so these refusals show that an ordinary login is not enough for
    // the two routes.
    EXPECT_EQ(web.postJSON("/unlockFileForcely", unlock), refusal("Only can use this after selfLogin()"));
    EXPECT_EQ(web.postJSON("/convertToPDF", convert), refusal("Only can use this after selfLogin()"));

    EXPECT_EQ(web.postJSON("/selfLogin"), kSuccess);
    EXPECT_EQ(web.postJSON("/unlockFileForcely", unlock), kSuccess);
    EXPECT_EQ(web.postJSON("/unlockFileForcely", {{"file", {"/etc/passwd"}}}), refusal("Can't unlock"));
    EXPECT_EQ(web.postJSON("/convertToPDF", convert),
              (json{{"converted_file", s.at("/doc.pdf")}, {"message", "success"}, {"result", true}}));
    EXPECT_EQ(vtest::readFile(s.root / "doc.pdf"), "pdf");
    // Counted after the one good conversion, to show below that refused targets never start the
    // converter.
    const size_t conversions = s.bin.calls("xvfb-run").size();
    for (const std::string& p : {std::string("/etc/hosts"), s.at("/../x.odt")}) {
        EXPECT_EQ(web.postJSON("/convertToPDF", {{"target", {p}}, {"timeout", {"20"}}}),
                  refusal(p + ": No such file or directory"));
    }
    EXPECT_EQ(s.bin.calls("xvfb-run").size(), conversions);

    EXPECT_EQ(web.postJSON("/logoff"), kSuccess);
    // The logoff must end the super rights as well: the same requests that worked before it are
    // refused again.
    EXPECT_EQ(web.postJSON("/unlockFileForcely", unlock), refusal("Only can use this after selfLogin()"));
    EXPECT_EQ(web.postJSON("/convertToPDF", convert), refusal("Only can use this after selfLogin()"));
}

// A client's path of megabytes comes back cut, in the answer as in the log,
// whichever route it went to and whatever refused it.
TEST(WebFiles, AHugePathIsCutInAnswersAndLog) {
    Served s;
    RawBrowser& web = *s.web;
    // The name is 524288 characters long, far beyond what Linux takes for a file name (255 bytes)
    // or a path (4096), so no route can succeed with it.
    const std::string huge = s.at("/") + std::string(512 << 10, 'p');
    // A valid source for the copy case, which leaves the huge destination as the reason for its
    // refusal.
    fs::create_directories(s.root / "d");
    struct Case {
        const char* route;
        vesk::http::Form form;
    } cases[] = {
        {"/getFiles", {{"path", {huge}}}},
        {"/getFileSize", {{"path", {huge}}}},
        {"/createFolder", {{"path", {huge}}}},
        {"/createFile", {{"path", {huge}}}},
        {"/copyFolder", {{"source_path", {s.at("/d")}}, {"dest_path", {huge}}}},
        {"/moveFile", {{"source_path", {huge}}, {"dest_path", {s.at("/e")}}}},
        {"/scrutinizeFolderSize", {{"path", {huge}}}},
    };
    for (const Case& c : cases) {
        const size_t before = s.server.log().size();
        const Raw r = web.post(c.route, c.form);
        EXPECT_EQ(r.status, 200) << c.route;
        EXPECT_LT(r.body.size(), 4096u) << c.route;
        EXPECT_EQ(nlohmann::json::parse(r.body, nullptr, false)["result"], false) << c.route;
        // A short path after it: once its line is in, so is every line of the long one.
        const std::string marker = s.at("/marker-") + std::string(c.route).substr(1);
        // The marker carries the route's name without its slash, as in /marker-getFiles, so
        // waiting for it cannot be satisfied by an earlier case's line.
        web.post("/scrutinizeFolderSize", {{"path", {marker}}});
        ASSERT_TRUE(s.server.waitForLog(marker)) << c.route;
        const std::string added = s.server.log().substr(before);
        // The bound covers all that the log gained, the marker's lines included. The failure text
        // is itself cut to 300 characters.
        EXPECT_LT(added.size(), 4096u) << c.route << ": " << added.substr(0, 300);
    }
}

// The downloads of one server: plain bytes whatever the stored form, ranges
// and conditionals, one "FR" row per download, nothing left behind.
void downloads(bool encrypted, bool policy) {
    // The plain file is fetched in all three runs, so a server with encryption on must also serve
    // files that are not containers.
    Served s(encrypted, policy);
    RawBrowser& web = *s.web;
    std::string data(100000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('A' + i % 23);
    vtest::writeFile(s.root / "plain.txt", data);
    setTime(s.root / "plain.txt");
    std::vector<std::string> names = {"plain.txt"};
    if (encrypted) {
        auto cipher = makeEncryptFile(std::string(64, 'a'), "AES");
        ASSERT_FALSE(cipher.err) << cipher.err.text();
        vtest::TempDir work;
        // The unsealed source lies outside the storage root, so the root only ever gets the sealed
        // form.
        vtest::writeFile(work / "p", data);
        ASSERT_FALSE(cipher.value->EncryptFileTo((work / "p").string(), s.at("/sealed.bin")));
        // Without this a cipher that merely copied the file would let every check on the container
        // pass.
        ASSERT_NE(vtest::readFile(s.root / "sealed.bin"), data);
        // Sealing writes the file anew, so its time can be set only afterwards; Last-Modified and
        // the 304 below depend on it.
        setTime(s.root / "sealed.bin");
        names.push_back("sealed.bin");
    }
    for (const std::string& name : names) {
        const int64_t before = count("select count(*) from data_log where dl_type = 'FR'");
        const std::string path = s.at("/" + name);
        Raw whole = web.post("/downloadFile", {{"path", {path}}});
        EXPECT_EQ(whole.status, 200) << name << whole.body.substr(0, 100);
        EXPECT_TRUE(whole.body == data) << name;
        EXPECT_EQ(whole.header("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
        EXPECT_EQ(count("select count(*) from data_log where dl_type = 'FR'"), before + 1) << name;

        // Both ends of a range count, so 10-19 is ten bytes. They are positions in the plain
        // content, and the total of 100000 is the plain size too, even for the container.
        Raw part = web.send("GET", "/downloadFile?path=" + path, "", "Range: bytes=10-19\r\n");
        EXPECT_EQ(part.status, 206) << name;
        EXPECT_EQ(part.body, data.substr(10, 10)) << name;
        EXPECT_EQ(part.header("Content-Range"), "bytes 10-19/100000");

        // The date equals the file's time to the second, and equal counts as not modified.
        Raw same = web.send("GET", "/downloadFile?path=" + path, "",
                            "If-Modified-Since: Tue, 14 Nov 2023 22:13:20 GMT\r\n");
        EXPECT_EQ(same.status, 304) << name;
        EXPECT_EQ(same.body, "");
        // Two more rows than before, for the whole download and for the range; the 304 sent no
        // content and adds none.
        EXPECT_EQ(count("select count(*) from data_log where dl_type = 'FR'"), before + 2) << name;
    }
    const int64_t rows = count("select count(*) from data_log where dl_type = 'FR'");
    // A folder and a missing file get the same answer, so it does not tell which of the two the
    // path is.
    for (const std::string& p : {s.at("/made"), s.at("/missing.txt")}) {
        fs::create_directories(s.root / "made");
        Raw r = web.post("/downloadFile", {{"path", {p}}});
        EXPECT_EQ(r.status, 404) << p;
        EXPECT_EQ(r.body, "Can't find the file - Not Found") << p;
    }
    if (encrypted) {
        // A damaged container: its head promises more than it holds.
        std::string broken = "Veltrimaxoquandle";
        // The length is given because the text starts with a zero byte, at which a plain C string
        // would end.
        broken += std::string("\x00\x00\x10\x00\x00\x00\x00\x00", 8) + "short";
        vtest::writeFile(s.root / "broken.bin", broken);
        Raw r = web.post("/downloadFile", {{"path", {s.at("/broken.bin")}}});
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body, "Can't decrypt the requested file - Not Found");
        EXPECT_EQ(vtest::readFile(s.root / "broken.bin"), broken);
    }
    // The refused downloads, the damaged container among them, have left no row.
    EXPECT_EQ(count("select count(*) from data_log where dl_type = 'FR'"), rows);

    // Nothing left in the temporary folder (private to the server; made for containers only) or the root.
    // Only the server's records of its temporary files may lie there.
    if (fs::exists(s.tempPath())) {
        for (const auto& e : fs::directory_iterator(s.tempPath())) EXPECT_EQ(e.path().filename(), "temporaries");
    }
    // Looks through the whole root, as a working copy could also have been put beside the stored
    // file.
    for (auto it = fs::recursive_directory_iterator(s.root); it != fs::recursive_directory_iterator(); ++it) {
        EXPECT_EQ(it->path().filename().string().find("download"), std::string::npos) << it->path();
    }
    if (encrypted) {
        EXPECT_NE(vtest::readFile(s.root / "sealed.bin"), data) << "the stored form stays";
    }
}

// A raw connection to the web port.
vesk::UniqueFd connectWeb(int port) {
    // The descriptor is owned from the start, so it is closed on the failure path too; an empty
    // one is returned then, and the caller's write on it fails.
    vesk::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in a = vesk::io::LoopbackAddress(static_cast<uint16_t>(port));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return {};
    return fd;
}

// Reads from `fd` until `want` bytes are in or the peer closes.
std::string readSome(int fd, size_t want) {
    std::string data;
    char buf[65536];
    // Each wait is limited to 20 seconds, not the whole read. A timeout, an error and a close all
    // end the loop alike, so callers judge by the data that came.
    while (data.size() < want) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0) break;
        // Never takes more than `want`, so a second call goes on at the very next byte; the tests
        // that change a file halfway through a download join two calls that way.
        const ssize_t n = ::read(fd, buf, std::min(sizeof buf, want - data.size()));
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    return data;
}

// The session cookie of a fresh web login of kim.
std::string loginCookie(int port) {
    vesk::UniqueFd fd = connectWeb(port);
    const std::string body = "id=kim&pwd=kim-pw";
    // With "Connection: close" the server ends the connection after its answer, so readSome
    // returns at once instead of waiting for its timeout.
    const std::string request = "POST /login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    EXPECT_FALSE(vesk::io::WriteAll(fd.get(), request));
    const std::string answer = readSome(fd.get(), 1 << 20);
    const size_t at = answer.find("vesksessionID=");
    if (at == std::string::npos) return "";
    // The name and its equals sign are 14 characters. In "vesksessionID=abc; Path=/" the semicolon
    // is at 17, so 17 - 0 - 14 = 3 characters are taken: abc. Without a semicolon the length wraps
    // to a huge value and the rest of the answer is returned.
    return answer.substr(at + 14, answer.find(';', at) - at - 14);
}

// The server's open descriptors whose target begins with `prefix`.
size_t openBelow(pid_t pid, const std::string& prefix) {
    size_t n = 0;
    std::error_code ec;
    // On Linux each entry here is a link to what the descriptor has open. If the folder cannot be
    // read the loop is empty and the result is 0.
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code rc;
        // A descriptor closed since it was listed yields an empty path and is not counted. The
        // comparison is by text alone, so a prefix without a closing slash also matches longer
        // names that begin with it.
        if (fs::read_symlink(e.path(), rc).string().starts_with(prefix)) ++n;
    }
    return n;
}

TEST(WebFiles, PlainDownloadsServeTheStoredFileWithoutACopy) {
    Served s;
    const int port = s.server.webPort();
    const std::string cookie = loginCookie(port);
    ASSERT_FALSE(cookie.empty());
    // The name goes into the address without escaping, so it has to be made of plain characters.
    auto request = [&](const std::string& name, const std::string& extra = "") {
        return "GET /downloadFile?path=" + s.at("/" + name) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
               "Cookie: vesksessionID=" + cookie + "\r\n" + extra + "\r\n";
    };

    // One byte of a 1 GiB file, and a condition on it: answered without reading the rest.
    {
        vesk::UniqueFd big(::open((s.root / "big.bin").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
        // Setting the length alone makes a sparse file: it takes almost no disk space and reads as
        // zeros. The single Z therefore shows that the range came from the right place.
        ASSERT_EQ(::ftruncate(big.get(), off_t(1) << 30), 0);
        ASSERT_EQ(::pwrite(big.get(), "Z", 1, 123456789), 1);
    }
    const auto began = std::chrono::steady_clock::now();
    Raw one = s.web->send("GET", "/downloadFile?path=" + s.at("/big.bin"), "", "Range: bytes=123456789-123456789\r\n");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    EXPECT_EQ(one.status, 206);
    EXPECT_EQ(one.body, "Z");
    EXPECT_EQ(one.header("Content-Range"), "bytes 123456789-123456789/1073741824");
    EXPECT_LT(took, std::chrono::seconds(5));
    RecordProperty("one_byte_range_of_1GiB_ms", std::to_string(took.count()));
    // Any date later than the file's time will do; 2100 spares the test from setting that time.
    Raw same = s.web->send("GET", "/downloadFile?path=" + s.at("/big.bin"), "",
                           "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n");
    EXPECT_EQ(same.status, 304);

    // A hundred clients that read nothing of a 32 MiB file: each holds the
    // stored file open, none a copy in the temporary folder.
    const std::string mid(32 << 20, 'm');
    vtest::writeFile(s.root / "mid.bin", mid);
    std::vector<vesk::UniqueFd> idle;
    for (int i = 0; i < 100; ++i) {
        idle.push_back(connectWeb(port));
        // 32 MiB is far more than the socket buffers are expected to hold, so a client that does
        // not read keeps its download, and the server's open file, unfinished.
        ASSERT_FALSE(vesk::io::WriteAll(idle.back().get(), request("mid.bin")));
    }
    const std::string stored = (s.root / "mid.bin").string();
    // The server takes up the requests in its own time, so the count is awaited instead of checked
    // once.
    EXPECT_TRUE(vtest::waitUntil([&] { return openBelow(s.server.pid(), stored) >= 100; }))
        << openBelow(s.server.pid(), stored);
    // The server's own records of its temporaries (a folder and its lock) are
    // no copies.
    const std::string temp = s.tempPath().string();
    EXPECT_EQ(openBelow(s.server.pid(), temp) - openBelow(s.server.pid(), temp + "/temporaries/"), 0u);
    // One of them reads it all: the exact bytes.
    {
        // The limit of 64 MiB lies above the size of the answer, so reading goes on until the
        // server closes the connection.
        const std::string all = readSome(idle.front().get(), 64 << 20);
        const size_t head = all.find("\r\n\r\n");
        ASSERT_NE(head, std::string::npos);
        EXPECT_TRUE(all.substr(head + 4) == mid);
    }
    // Closes all hundred connections before the next part starts its own download.
    idle.clear();

    // A new file renamed over the one being sent: the client gets the old one whole.
    const std::string old(8 << 20, 'a');
    vtest::writeFile(s.root / "v.bin", old);
    vesk::UniqueFd replaced = connectWeb(port);
    ASSERT_FALSE(vesk::io::WriteAll(replaced.get(), request("v.bin")));
    // Reading the first 100000 bytes makes sure the download is under way, with the old file open,
    // before the name is given to another.
    std::string got = readSome(replaced.get(), 100000);
    vtest::writeFile(s.root / "v.new", std::string(8 << 20, 'b'));
    // Renaming changes only which file the name leads to. A descriptor opened earlier keeps the
    // old one, which is why the rest of the answer must still be all a's.
    fs::rename(s.root / "v.new", s.root / "v.bin");
    got += readSome(replaced.get(), 64 << 20);
    ASSERT_NE(got.find("\r\n\r\n"), std::string::npos);
    EXPECT_TRUE(got.substr(got.find("\r\n\r\n") + 4) == old);

    // The file written in place while it is sent: the answer is cut short, never mixed.
    const std::string before(32 << 20, 'c');
    vtest::writeFile(s.root / "w.bin", before);
    vesk::UniqueFd written = connectWeb(port);
    ASSERT_FALSE(vesk::io::WriteAll(written.get(), request("w.bin")));
    got = readSome(written.get(), 100000);
    {
        vesk::UniqueFd w(::open((s.root / "w.bin").c_str(), O_WRONLY | O_CLOEXEC));
        // The write lands at 30 MiB, well ahead of the 100000 bytes taken so far, and leaves the
        // size unchanged, so a changed length cannot give it away.
        ASSERT_EQ(::pwrite(w.get(), "dddd", 4, off_t(30) << 20), 4);
    }
    got += readSome(written.get(), 64 << 20);
    const size_t head = got.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos);
    const std::string body = got.substr(head + 4);
    // Shorter than the file and nothing but c's: the client can see that the answer is incomplete,
    // and no byte of the new content has reached it.
    EXPECT_LT(body.size(), before.size());
    EXPECT_EQ(body.find_first_not_of('c'), std::string::npos);
}

TEST(WebFiles, DownloadsPlain) { downloads(false, false); }
TEST(WebFiles, DownloadsContainersWithThePolicyOn) { downloads(true, true); }
// With file_encrypt off, containers stored already must still come out as plain bytes: the setting
// does not decide how they are read.
TEST(WebFiles, DownloadsContainersWithThePolicyOff) { downloads(true, false); }

}  // namespace
}  // namespace vorn
