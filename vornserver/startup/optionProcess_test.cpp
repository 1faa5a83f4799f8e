// The command-line actions through the real vornserver program: the version
// history and the usage text, the actions on a running server against a
// loopback stand-in of its routes, the protect switch and the WORM wipe.

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fmt/format.h>
#include <regex>
#include <string>
#include <vector>

#include "testing/cmdRoutes.h"
#include "testing/listener.h"
#include "testing/tempdir.h"
#include "vornserver/core/instanceProof.h"
#include "vornserver/startup/instanceLock.h"
#include "vornserver/startup/serverRun_testing.h"
#include "vornserver/history/activityHistory.h"

namespace {

using namespace serverrun;

// Runs the program with the run's configuration folder and `options`; returns its exit code.
int runAction(ServerRun& run, const std::vector<std::string>& options) {
    // The options come last, so one given without a value, such as a bare -switch, really ends the
    // command line. The exit code is read from ended() once the program has stopped, so this
    // helper suits actions that end, not a start that goes on to serve.
    std::vector<std::string> args = {"-config", run.conf().string()};
    args.insert(args.end(), options.begin(), options.end());
    run.start(args);
    return run.ended().code;
}

// Splits at newlines and drops them. A final newline adds no empty line: "a\nb\n" gives "a" and
// "b", because at is then 4, the size of the text. An empty line in the middle is kept as an empty
// string, so the callers can count it.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // A last line without a newline ends at the end of the text. With npos left in place, at =
        // end + 1 would wrap round to 0 and the loop would start over without end.
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

bool endsWith(const std::string& out, const std::string& tail) { return out.ends_with(tail); }

// Runs -updatelog without and with -config, both times with the configuration file deleted. The
// same deletion makes -help end with 2 in the Help test, so a 0 here shows that the history is
// printed before the configuration is opened.
TEST(UpdateLog, PrintsTheHistoryWithoutConfiguration) {
    for (bool withConfig : {false, true}) {
        SCOPED_TRACE(withConfig);
        ServerRun run;
        run.ownConfigFile();
        fs::remove(run.conf() / "vornserver.conf");  // proves that no configuration is read
        std::vector<std::string> args = {"-updatelog"};
        if (withConfig) args = {"-config", run.conf().string(), "-updatelog"};
        run.start(args);
        EXPECT_EQ(run.ended().code, 0);
        const std::string out = run.output();
        // Searching backwards from position 0 can match only there, so this is a test for a
        // prefix. The banner's length is then cut off, which is valid only once the prefix is
        // known to be present.
        ASSERT_EQ(out.rfind(kBanner, 0), 0u) << out;
        const std::vector<std::string> lines = linesOf(out.substr(std::string(kBanner).size()));
        ASSERT_EQ(lines.size(), 103u) << out;
        // Must match the whole line: two or three single-digit parts and an optional date, as in
        // "4.0" or "7.0 (Aug 1 2019)". A version line with trailing text falls to the other branch
        // and fails there for want of the indent.
        static const std::regex version("[4-7]\\.[0-9](\\.[0-9])?( \\((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|"
                                        "Dec) [0-9]{1,2} (2018|2019)\\))?");
        int versions = 0;
        for (const std::string& line : lines) {
            if (std::regex_match(line, version)) {
                ++versions;
            } else {
                // What is not a version has to be a description: two spaces, then at least nine
                // more characters. An empty or cut-off line fails here.
                EXPECT_TRUE(line.starts_with("  ") && line.size() > 10) << line;
            }
        }
        EXPECT_EQ(versions, 40);
        EXPECT_EQ(lines.front(), "4.0");
        EXPECT_NE(std::find(lines.begin(), lines.end(), "7.0 (Aug 1 2019)"), lines.end());
        // The action has to end before any log folder is made, either beside the configuration or
        // in the run's own folder.
        EXPECT_FALSE(fs::exists(run.conf() / "logs"));
        EXPECT_FALSE(fs::exists(run.dir() / "logs"));
    }
}

// The usage text depends on two settings. Server mode lists the server actions, the edition
// without WORM lists -switch in their place, and the edition with WORM lists -resetworm instead of
// -switch. The -version and -config entries are expected in all three.
TEST(Help, FollowsTheMode) {
    struct Case {
        const char* name;
        bool wendal, worm;
        std::vector<std::string> present, absent;
    };
    // The strings begin with the two spaces of the usage's indent, so they match an option's own
    // entry rather than a mention of it inside a sentence.
    const Case cases[] = {
        {"server", false, false,
         {"  -start\n", "  -stop\n", "  -status\n", "  -orghist <organization ID> -days <days>\n", "  -indexing\n",
          "  -updatelog\n", "  -decrypt <source path> [-R] [-o <output-file>] \n",
          "  -encrypt <source path> [-R] [-o <output-file>] \n"},
         {"  -switch", "  -resetworm"}},
        {"edition", true, false,
         {"  -switch <on or off>\n  Turn on or off the protect switch. This is only for Kelm Wendal mode\n"},
         {"  -start", "  -resetworm", "  -orghist", "  -decrypt"}},
        {"edition with WORM", true, true,
         {"  -resetworm\n  Remove all files in the storage to reset the Native WORM\n"},
         {"  -start", "  -switch", "  -orghist", "  -decrypt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerRun run;
        run.useDatabase();
        run.set("server", "kelm_wendal_mode", c.wendal ? "true" : "false");
        // fmt writes a bool as true or false, which gives the attribute the same spelling as the
        // setting above it.
        run.addElement(fmt::format("<kelm_wendal native_worm=\"{}\"/>", c.worm));
        EXPECT_EQ(runAction(run, {"-help"}), 0);
        const std::string out = run.output();
        // The usage is cut out from its heading onwards, so that output printed before it cannot
        // satisfy or spoil the searches below. The assertion has to come before substr, which
        // throws when given npos.
        const size_t at = out.find("Display Usage.\nUsage: vornserver [options]\noptions:\n");
        ASSERT_NE(at, std::string::npos) << out;
        const std::string usage = out.substr(at);
        EXPECT_NE(usage.find("  -version\n  Display the version information\n"), std::string::npos) << usage;
        EXPECT_TRUE(endsWith(usage,
                             "\n\n  -config <configuration file directory>\n  Set the directory of the configuration "
                             "file\n"))
            << usage;
        for (const std::string& p : c.present) EXPECT_NE(usage.find(p), std::string::npos) << p << "\n" << usage;
        for (const std::string& a : c.absent) EXPECT_EQ(usage.find(a), std::string::npos) << a << "\n" << usage;
        // Looked for in the whole output, not just the usage: an action that ends start-up must
        // not reach the point where the server reports its port.
        EXPECT_EQ(out.find("The vornserver listening port"), std::string::npos);
    }

    // The configuration comes first: without it there is no usage text.
    ServerRun run;
    // The file is made first and then removed, so the folder given with -config exists and only
    // the file in it is missing.
    run.ownConfigFile();
    fs::remove(run.conf() / "vornserver.conf");
    EXPECT_EQ(runAction(run, {"-help"}), 2);
    EXPECT_EQ(run.output().find("Display Usage."), std::string::npos) << run.output();
    EXPECT_NE(run.output().find("Can't open the file '"), std::string::npos) << run.output();
}

// A run whose web_server settings point at `port` on the loopback address.
void pointAt(ServerRun& run, int port) {
    run.useDatabase();
    run.set("web_server", "local_address", "127.0.0.1");
    run.set("web_server", "port", std::to_string(port));
}

// Holds the lock of the run's configuration as its running server would,
// with `webPort` recorded as the port its web interface answers on.
vorn::instanceLock holdLock(ServerRun& run, int webPort) {
    // The lock is taken by the test process itself, so the program reports this process's pid as
    // the running server. EXPECT is used because ASSERT needs a function that returns nothing.
    vorn::lockAttempt attempt = vorn::takeInstanceLock(run.conf().string());
    EXPECT_TRUE(attempt.lock.held()) << attempt.err.text();
    // Client port 1 is a fixed marker that the expected messages repeat; the web port is the one
    // on which the program looks for the running server.
    attempt.lock.publish(1, webPort);
    // The move is needed because a member of a local object is not moved implicitly on return. The
    // caller has to keep the result for as long as the server should seem to be running.
    return std::move(attempt.lock);
}

// The test holds the lock and answers on the recorded web port, so the program under test sees a
// running server. The program first posts to /selfLogin with a challenge, and sends its real
// request only if the answer proves knowledge of the lock's token. Each case fixes the exit code,
// the text and the exact routes asked.
TEST(RunningServer, ActionsAgainstAnAnsweringServer) {
    using Req = vtest::CmdRoutes::Request;
    struct Case {
        const char* name;
        std::vector<std::string> options;
        bool proves;  // the routes answer the challenge as the configuration's server
        bool shutdownResult, sessionsResult;
        int code;
        std::string tail;              // the output's end; for -status checked by pattern
        std::vector<std::string> paths;  // routes asked, in order
    };
    const std::string other = "Another program answers on http://127.0.0.1:";
    // An empty tail selects another check: -start is matched against the lock's details, -status
    // against the pattern below. The start case lists no routes because the held lock alone tells
    // it that a server is running.
    const Case cases[] = {
        {"start", {"-start"}, true, true, true, 0, "", {}},
        {"stop refused", {"-stop"}, true, false, true, 2, "Can't stop the server\n", {"/selfLogin", "/shutdown"}},
        {"stop, another program", {"-stop"}, false, true, true, 2, "): -stop asked nothing more of it\n",
         {"/selfLogin"}},
        {"status", {"-status"}, true, true, true, 0, "", {"/selfLogin", "/getActiveSessions"}},
        {"status refused", {"-status"}, true, true, false, 2,
         "Can't get the active sessions information from the running server. System error occurred\n",
         {"/selfLogin", "/getActiveSessions"}},
        {"status, another program", {"-status"}, false, true, true, 2, "): -status asked nothing more of it\n",
         {"/selfLogin"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vtest::CmdRoutes routes;
        routes.setShutdownResult(c.shutdownResult);
        routes.setActiveSessionsResult(c.sessionsResult);
        // The connection count of 3 is given apart from the two sessions, so a program that
        // counted the list instead would print 2 and fail. 18446744073709551615 is the largest
        // unsigned 64-bit value; read as signed it would come out as -1.
        routes.setActiveSessions(3, {{"kim", "1", "00:11:22:33:44:55", "desk-1", 10, 20},
                                     {"lee", "2", "66:77:88:99:aa:bb", "desk-2", 18446744073709551615ull, 0}});
        ServerRun run;
        pointAt(run, routes.port());
        // Must be taken before the program starts and held until it has ended. Without a holder
        // the program would find no server for this configuration.
        vorn::instanceLock lock = holdLock(run, routes.port());
        if (c.proves) {
            // The proof is computed from the token of the very lock held above. Where this is
            // skipped, the routes still answer the login but cannot prove themselves, which is how
            // a different program on that port looks.
            routes.setProver(vorn::instanceChallengeField, vorn::instanceProofKey,
                             [token = lock.token()](const std::string& challenge) {
                                 return vorn::instanceProof(token, challenge);
                             });
        }
        EXPECT_EQ(runAction(run, c.options), c.code);
        const std::string out = run.output();
        const std::string holder = fmt::format("pid {}", ::getpid());
        if (c.options[0] == "-start") {
            EXPECT_NE(out.find("The server has running already\nThe server of this configuration: " + holder + " ("),
                      std::string::npos)
                << out;
            EXPECT_TRUE(endsWith(out, "), client port 1, web port " + std::to_string(routes.port()) + "\n")) << out;
        } else if (!c.proves) {
            // The message has to name both sides: the address where something answered, and the
            // pid of the lock's holder that was expected there.
            EXPECT_NE(out.find(other + std::to_string(routes.port()) + ", not the server of this configuration (" +
                               holder),
                      std::string::npos)
                << out;
            EXPECT_TRUE(endsWith(out, c.tail)) << out;
        } else if (!c.tail.empty()) {
            EXPECT_TRUE(endsWith(out, c.tail)) << out;
        } else {
            // Everything the test controls is matched literally. The text in brackets after the
            // pid and the number of database connections vary from run to run, so the first is
            // left open and the second is captured.
            static const std::regex status(
                "\nThe server of this configuration: pid [0-9]+ \\([^\n]*\\), client port 1, web port [0-9]+\n"
                "3 connection\\(s\\) has established\n([0-9]+) database connection\\(s\\) has established\n"
                "2 session\\(s\\) has active ---\n"
                "\tkim : 1 \\(mac:00:11:22:33:44:55\\) \\(machine_name:desk-1\\) \\(read bytes:10\\) \\(wrote bytes:20\\)\n"
                "\tlee : 2 \\(mac:66:77:88:99:aa:bb\\) \\(machine_name:desk-2\\) \\(read bytes:18446744073709551615\\) "
                "\\(wrote bytes:0\\)\n$");
            std::smatch m;
            ASSERT_TRUE(std::regex_search(out, m, status)) << out;
            // The count comes from the database and not from the routes, so only a lower bound can
            // be checked.
            EXPECT_GE(std::stoi(m[1].str()), 1);
        }
        EXPECT_EQ(out.find("The vornserver listening port"), std::string::npos) << out;
        const std::vector<Req> asked = routes.requests();
        // Has to stop the test on a mismatch, because the loop indexes the expected paths by the
        // number of requests received. It also proves that an unproven server got nothing after
        // the login.
        ASSERT_EQ(asked.size(), c.paths.size());
        for (size_t i = 0; i < asked.size(); ++i) {
            EXPECT_EQ(asked[i].path, c.paths[i]);
            // The login's cookie goes back with the second post.
            EXPECT_EQ(asked[i].cookie, i == 0 ? "" : routes.sessionCookie()) << asked[i].path;
        }
    }
}

// No lock is held and nothing answers on the web port. Both -stop and -status then end with 2,
// while -start finds no obstacle and serves.
TEST(RunningServer, NothingListening) {
    struct Case {
        const char* option;
        int code;
        std::string tail;
    };
    const Case cases[] = {
        {"-stop", 2, "The server hasn't running now\n"},
        {"-status", 2, "The server doesn't running now!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        ServerRun run;
        vtest::ReservedPort refusing;
        pointAt(run, refusing.port());
        EXPECT_EQ(runAction(run, {c.option}), c.code);
        EXPECT_TRUE(endsWith(run.output(), c.tail)) << run.output();
    }

    // -start without a running server becomes the server (whose own web
    // service then finds the held port taken: only the client port counts here).
    ServerRun run;
    vtest::ReservedPort refusing;
    pointAt(run, refusing.port());
    // Started directly and not through runAction, which waits for the program to end. This one
    // keeps serving until stop() below.
    run.start({"-config", run.conf().string(), "-start"});
    ASSERT_TRUE(run.waitForListening()) << run.output();
    EXPECT_EQ(run.output().find("The server has running already"), std::string::npos);
    run.stop();
}

// In the edition's mode -status is not an action, so the program carries on and serves. The web
// port leads to recording routes, so even a first login attempt would show up in the requests.
TEST(RunningServer, EditionModeIgnoresTheServerActions) {
    vtest::CmdRoutes routes;
    ServerRun run;
    pointAt(run, routes.port());
    run.set("server", "kelm_wendal_mode", "true");
    run.start({"-config", run.conf().string(), "-status"});
    ASSERT_TRUE(run.waitForListening()) << run.output();
    EXPECT_TRUE(routes.requests().empty());
    run.stop();
}

TEST(Indexing, FillsTheIndexFromTheStorageAndResetEmptiesIt) {
    ServerRun run;
    run.useDatabase();
    // The mixed case is deliberate input: notes.txt has to be indexed although the setting says
    // TXT, while skip.md matches neither extension.
    run.set("indexing", "exts", "docx,TXT");
    const fs::path storage = run.dir() / "storage/T1";
    fs::create_directories(storage / "org/team");
    vtest::writeFile(storage / "org/team/plan 2021.docx", "x");
    vtest::writeFile(storage / "notes.txt", "x");
    vtest::writeFile(storage / "org/skip.md", "x");
    vesk::xsql::DB db = testDB();
    // n starts at -1, which no count can be, so a query that fails cannot pass for an expected 0.
    auto count = [&](const std::string& table) {
        int64_t n = -1;
        EXPECT_FALSE(db.QueryRow("select count(*) from " + table).Scan(n)) << table;
        return n;
    };

    EXPECT_EQ(runAction(run, {"-indexing"}), 0) << run.output();
    EXPECT_NE(run.output().find("Indexing a file '" + (storage / "org/team/plan 2021.docx").string() +
                                "' has been completed"),
              std::string::npos)
        << run.output();
    // plan 2021.docx and notes.txt. The extension makes no token of its own, and the folders above
    // org, such as T1, do not count as folder names.
    EXPECT_EQ(count("indexing_file_master"), 2);
    EXPECT_EQ(count("indexing_filename_token"), 3);    // plan, 2021, notes
    EXPECT_EQ(count("indexing_foldername_token"), 2);  // org, team
    EXPECT_EQ(count("indexing_stop_words"), 94);

    // From here on the index holds a row for a file that is gone from the disk, which shows
    // whether -remove_trash touches such rows.
    fs::remove(storage / "notes.txt");
    EXPECT_EQ(runAction(run, {"-indexing", "-remove_trash"}), 0) << run.output();
    EXPECT_EQ(count("indexing_file_master"), 2);  // pruning the vanished is the full run's

    // A reset empties the file and token tables and does not fill them again, although plan
    // 2021.docx is still in the storage. The 94 stop words are not derived from the files and have
    // to survive.
    EXPECT_EQ(runAction(run, {"-indexing", "-reset"}), 0) << run.output();
    EXPECT_EQ(count("indexing_file_master"), 0);
    EXPECT_EQ(count("indexing_filename_token"), 0);
    EXPECT_EQ(count("indexing_foldername_token"), 0);
    EXPECT_EQ(count("indexing_stop_words"), 94);
}

TEST(Indexing, RefusedWithoutTheSearchIndex) {
    ServerRun run;
    run.useDatabase();
    // A broken view in the place of a table shows no columns, and its name
    // keeps the table from being made.
    vesk::xsql::DB db = testDB();
    // The order matters: the table has to go before a view can take its name, and the base table
    // has to exist while the view is created. Dropping the base afterwards is what breaks the
    // view.
    ASSERT_FALSE(db.Exec("drop table if exists indexing_file_master").err);
    ASSERT_FALSE(db.Exec("create table gone_base (a int)").err);
    ASSERT_FALSE(db.Exec("create view indexing_file_master as select a from gone_base").err);
    ASSERT_FALSE(db.Exec("drop table gone_base").err);
    // An EXPECT, so that a wrong exit code does not leave the test before the view is dropped. A
    // view left behind would block the table for later runs on the same database.
    EXPECT_EQ(runAction(run, {"-indexing", "-reset"}), 2);
    ASSERT_FALSE(db.Exec("drop view indexing_file_master").err);
    EXPECT_NE(run.output().find("Can't create the table 'indexing_file_master'"), std::string::npos) << run.output();
    EXPECT_TRUE(endsWith(run.output(), "The search index is not available\n")) << run.output();
}

// Protection is the default outcome: the value has to be exactly "off" in lower case to turn it
// off. "OFF", "on" and a missing value all store "on", and outside the edition the option is
// refused with 2.
TEST(ProtectSwitch, OnlyOffTurnsItOff) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        bool wendal;
        int code;
        std::optional<std::string> stored;
        std::string tail;
    };
    const std::string on = "The protect switch has on.\n";
    const std::string off =
        "The protect switch has off. NOTE!! The Kelm Wendal can't protect the freezed folders while the switch has "
        "off.\n";
    const Case cases[] = {
        {"off", {"-switch", "off"}, true, 0, "off", off},
        {"OFF", {"-switch", "OFF"}, true, 0, "on", on},
        {"on", {"-switch", "on"}, true, 0, "on", on},
        {"no value", {"-switch"}, true, 0, "on", on},
        {"outside the edition", {"-switch", "off"}, false, 2, "untouched",
         "Can use the -switch option only in the case of the server running as Kelm Wendal mode.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A value the program never writes. If it is still there afterwards, the refused case
        // stored nothing; if it is gone, the program did write.
        storeSetting("protect_switch", "untouched");
        ServerRun run;
        run.useDatabase();
        run.set("server", "kelm_wendal_mode", c.wendal ? "true" : "false");
        EXPECT_EQ(runAction(run, c.options), c.code);
        EXPECT_TRUE(endsWith(run.output(), c.tail)) << run.output();
        EXPECT_EQ(setting("protect_switch"), c.stored);
    }
    // The last case leaves "untouched" behind, which must not stay in the database the tests
    // share.
    storeSetting("protect_switch", std::nullopt);
}

// The wipe needs the edition and WORM together and an absolute storage root. It then removes what
// lies directly in the root, with its contents, except names that start with a dot. A refusal or
// failure leaves the storage as it was.
TEST(ResetWORM, EmptiesTheStorageButHiddenEntries) {
    const std::string refusal =
        "Can use the -resetworm option only in the case of the server running as Kelm Wendal WORM mode\n";
    vtest::TempDir outside;
    vtest::writeFile(outside / "keep.txt", "outside");

    struct Case {
        const char* name;
        bool wendal, worm;
        std::string root;  // "" : the run's storage root
        // False writes root into the settings even when it is empty, which separates an empty
        // configured path from the run's default one.
        bool useRoot;
        int code;
        std::string tail;
        bool emptied;
    };
    const Case cases[] = {
        {"WORM mode", true, true, "", true, 0, "", true},
        {"edition without WORM", true, false, "", true, 2, refusal, false},
        {"server mode", false, true, "", true, 2, refusal, false},
        {"empty root", true, true, "", false, 2, "Resetting the WORM storage has been failed. ", false},
        {"relative root", true, true, "storage/T1", false, 2, "Resetting the WORM storage has been failed. ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerRun run;
        run.useDatabase();
        const fs::path root = run.dir() / "storage/T1";
        fs::create_directories(root / "a/b");
        fs::create_directories(root / ".hidden");
        vtest::writeFile(root / "a/b/deep.txt", "x");
        vtest::writeFile(root / "top.txt", "x");
        vtest::writeFile(root / ".hidden/kept.txt", "x");
        // A wipe that followed this link would delete keep.txt. The link itself has to go, while
        // the folder it points to stays complete.
        fs::create_directory_symlink(outside.path(), root / "link");
        run.set("server", "kelm_wendal_mode", c.wendal ? "true" : "false");
        run.addElement(fmt::format("<kelm_wendal native_worm=\"{}\"/>", c.worm));
        if (!c.useRoot) run.set("server", "service_path", c.root);
        EXPECT_EQ(runAction(run, {"-resetworm"}), c.code);
        const std::string out = run.output();
        // A successful wipe is recognised by the absence of any failure message, so an empty tail
        // asks for that.
        if (c.tail.empty()) {
            EXPECT_EQ(out.find("Resetting the WORM storage"), std::string::npos) << out;
        } else {
            // Searched for inside the output because a failure message goes on with its reason
            // after the fixed part. Only the closing newline is certain.
            EXPECT_NE(out.find(c.tail), std::string::npos) << out;
            EXPECT_TRUE(endsWith(out, "\n")) << out;
        }
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(root)) left.push_back(e.path().filename().string());
        // A directory is listed in no defined order. After sorting, .hidden comes first, since the
        // dot sorts before letters.
        std::sort(left.begin(), left.end());
        if (c.emptied) {
            EXPECT_EQ(left, std::vector<std::string>{".hidden"});
            EXPECT_EQ(vtest::readFile(root / ".hidden/kept.txt"), "x");
        } else {
            EXPECT_EQ(left, (std::vector<std::string>{".hidden", "a", "link", "top.txt"}));
        }
        EXPECT_EQ(vtest::readFile(outside / "keep.txt"), "outside");
        EXPECT_EQ(out.find("The vornserver listening port"), std::string::npos) << out;
    }
}

}  // namespace

namespace {

using namespace serverrun;

// The folder table of the administration side, made in this binary's database when missing.
void orgFolder(const std::string& orgID, const std::string& corpID, const std::string& path) {
    // ASSERT needs a function without a result, which this lambda is. The printed statement tells
    // which of the three failed.
    auto exec = [](const std::string& sql, const vesk::xsql::Arguments& args = {}) {
        vesk::Error err = testDB().Exec(sql, args).err;
        ASSERT_FALSE(err) << sql << ": " << err.text();
    };
    exec("create table if not exists general_folder_info (idx bigint not null, corp_id varchar(40) null, org_id "
         "varchar(20) null, sys_id varchar(16) null, folder_id int null, path text not null, parent_path text null, "
         "depth int not null, display text null, description text null, owner varchar(20) null, registered_at "
         "datetime not null, modified_at datetime null, is_folder smallint not null, is_trash smallint not null, "
         "share_type smallint not null, group_type smallint not null, is_sub_domain smallint not null, size bigint "
         "not null, shared_at datetime null, keep_term int null, primary key(idx), unique key(folder_id)) "
         "engine=InnoDB default charset=utf8");
    // The row below has the fixed key 1, so a row from an earlier call has to go first or the
    // insert would fail as a duplicate.
    exec("delete from general_folder_info");
    // The corporation comes before the organisation here, the reverse of this function's
    // parameters. The columns not named may be null; the others get a value because the table
    // demands one.
    exec("insert into general_folder_info(idx, corp_id, org_id, path, depth, registered_at, is_folder, is_trash, "
         "share_type, group_type, is_sub_domain, size) values(1, ?, ?, ?, 1, now(), 1, 0, 0, 2, 0, 0)",
         {corpID, orgID, path});
}

// First the refusals and empty results, with the log cleared, then one logged file seen through
// both histories: by organisation and by user.
TEST(Histories, ArgumentsAndListing) {
    // This run is expected to be refused, since "x" is no organisation ID. It is needed for its
    // side effect: without the tables it makes, clearing data_log below would fail.
    ServerRun first;  // makes the schema in this binary's database
    first.useDatabase();
    ASSERT_EQ(runAction(first, {"-orghist", "x", "-days", "1"}), 2);
    ASSERT_FALSE(testDB().Exec("delete from data_log").err);
    orgFolder("5", "Cq", "/Sales");

    struct Case {
        std::vector<std::string> options;
        int code;
        std::string tail;
    };
    // Numbers must be whole: "5x" and "1 2" are refused for what follows the digits. In "-phist
    // -days 1" the next option is not taken as the user's name, hence the different message.
    // 9223372036854775807 is the largest signed 64-bit value, so 24 times as many hours cannot
    // fit.
    const Case cases[] = {
        {{"-orghist", "5"}, 2, "\nInvalid argument\n"},
        {{"-orghist", "5", "-days", "seven"}, 2, "\nInvalid argument\n"},
        {{"-orghist", "5x", "-days", "1"}, 2, "\nInvalid argument\n"},
        {{"-orghist", "5", "-days", "1 2"}, 2, "\nInvalid argument\n"},
        // 0 stands for a week; the log holds nothing in it.
        {{"-orghist", "5", "-days", "0"}, 2, "\nThere is no file action in the last 7 days\n"},
        {{"-phist", "kim", "-days", "0"}, 2, "\nThere is no file action in the last 7 days\n"},
        {{"-phist", "kim"}, 2, "\nInvalid argument\n"},
        {{"-phist", "-days", "1"}, 2, "\nInvalid user ID\n"},
        // A window whose hours overflow is refused with the action's usage; the
        // widest one taken reaches back to the start of the log.
        {{"-phist", "kim", "-days", "9223372036854775807"},
         2,
         "\nInvalid argument\n  -phist <user ID> -days <days>\n  Display recently modified files for the specific "
         "user\n"},
        {{"-orghist", "5", "-days", std::to_string(vorn::maxHistoryDays + 1)},
         2,
         "\nInvalid argument\n  -orghist <organization ID> -days <days>\n  Display recently modified files in the "
         "specific organization\n"},
        {{"-orghist", "5", "-days", std::to_string(vorn::maxHistoryDays)},
         2,
         fmt::format("\nThere is no file action in the last {} days\n", vorn::maxHistoryDays)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.options));
        ServerRun run;
        run.useDatabase();
        EXPECT_EQ(runAction(run, c.options), c.code);
        EXPECT_TRUE(endsWith(run.output(), c.tail)) << run.output();
    }

    // A file written within the window is listed below its organisation's folder.
    ServerRun run;
    run.useDatabase();
    // Below the storage root this is /C/Sales/plan.doc, the same path the log row gets as its
    // destination. The folder Sales is the one orgFolder registered for organisation 5.
    const fs::path file = run.dir() / "storage/T1/C/Sales/plan.doc";
    fs::create_directories(file.parent_path());
    vtest::writeFile(file, "x");
    // Cq ties the row to the corporation of organisation 5, the type CF is what the listings show
    // as "created", and now() puts it inside the window of one day.
    ASSERT_FALSE(testDB()
                     .Exec("insert into data_log(ci_corpid, ui_userid, dl_filepath, dl_destpath, dl_type, dl_regdate) "
                           "values('Cq', 'nobody9', '', '/C/Sales/plan.doc', 'CF', now())")
                     .err);
    // A leading plus sign is accepted, so "+5" finds organisation 5.
    EXPECT_EQ(runAction(run, {"-orghist", "+5", "-days", "1"}), 0);
    // The path is shown relative to the organisation's folder, so /C/Sales/plan.doc becomes
    // /plan.doc. The time and zone depend on the machine and are matched by form only.
    static const std::regex listing("\nHistory of files in  ---\n'/plan\\.doc' by \\(nobody9\\) last updated\\(created\\) "
                                    "at [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [-+][0-9]{4} [^\n]+\n$");
    EXPECT_TRUE(std::regex_search(run.output(), listing)) << run.output();

    ServerRun personal;
    personal.useDatabase();
    // This run has a folder of its own, so it is pointed at the storage of the run above, where
    // plan.doc was written.
    personal.set("server", "service_path", (run.dir() / "storage/T1").string());
    EXPECT_EQ(runAction(personal, {"-phist", "nobody9", "-days", "1"}), 0);
    // The user stands in the heading, so the line has no "by" part, and the path is given from the
    // storage root instead of from an organisation's folder.
    static const std::regex mine("\nHistory of files for the user \\(nobody9\\) ---\n'/C/Sales/plan\\.doc' last "
                                 "updated\\(created\\) at [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} [-+][0-9]{4} [^\n]+\n$");
    EXPECT_TRUE(std::regex_search(personal.output(), mine)) << personal.output();
    // The row would otherwise turn up in later histories read from the same database.
    ASSERT_FALSE(testDB().Exec("delete from data_log").err);
}

}  // namespace
