// Runs the real vornserver program in temporary configuration folders: a copy
// of the sample configuration whose database is this test binary's own and
// whose ports and folders are fresh for each run.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "testing/adminTables.h"
#include "testing/database.h"
#include "testing/hqserver.h"
#include "testing/listener.h"
#include "testing/realServer.h"
#include "testing/tempdir.h"
#include "testing/testpool.h"
#include "testing/wireClient.h"
#include "testing/wireFiles.h"
#include "testing/wireLogin.h"
#include "vesk/base/clock.h"
#include "vesk/base/fd.h"
#include "vesk/base/io.h"
#include "vesk/crypto/hash.h"
#include "vesk/database/pool.h"
#include "vesk/database/xsql.h"
#include "vesk/process/process.h"
#include "vornserver/core/secretKey.h"
#include "vornserver/startup/serverRun_testing.h"

namespace {

using namespace serverrun;

// Sends one HTTP request and returns the whole answer.
std::string httpGet(int port, const std::string& path) {
    vesk::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr = vesk::io::LoopbackAddress(static_cast<uint16_t>(port));
    // A refused connection gives the same empty string as an answer without bytes. Callers that
    // cannot know when the port is ready therefore poll until the result is not empty, as
    // StartsServesAndEndsOnSignal does with eventually().
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return "";
    // HTTP/1.0 with no keep-alive asked for leaves it to the server to close the connection after
    // its answer. The read loop below depends on that close, for it looks at no Content-Length and
    // would otherwise block.
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (vesk::io::WriteAll(fd.get(), request)) return "";
    std::string answer;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        // Zero is the peer's close and a negative value an error. Both end the loop, so what had
        // arrived before an error is returned just like a complete answer.
        if (n <= 0) break;
        answer.append(buf, static_cast<size_t>(n));
    }
    return answer;
}

// Whether a client connection is served: the keep-alive is answered.
bool answersKeepAlive(int port) {
    vtest::WireClient client(port);
    vtest::WireReader in = client.call("C901").reader();
    // The fields are read in the order they are asked for: the boolean first, and the text only
    // when the boolean was true, since && stops at a false left side.
    return in.boolean() && in.text() == "success";
}

TEST(Startup, VersionAnswersWithoutConfiguration) {
    ServerRun run;
    run.start({"-version"});
    auto status = run.ended();
    EXPECT_TRUE(status.success()) << status.text();
    std::string out = run.output();
    // The banner becomes part of the pattern, so characters in it that have a meaning to
    // std::regex act as pattern and not as plain text. The commit must be exactly 40 lower-case
    // hex digits.
    std::regex expected(std::string(kBanner) +
                        "Git Commit Hash: [0-9a-f]{40}\nUTC Build Time: [0-9]{4}-[0-9]{2}-[0-9]{2}\\."
                        "[0-9]{2}:[0-9]{2}:[0-9]{2}\n");
    // regex_match has to cover the output from its first to its last character, so a single extra
    // line, such as a log or configuration message, fails the test.
    EXPECT_TRUE(std::regex_match(out, expected)) << out;
    EXPECT_FALSE(fs::exists(run.dir() / "logs"));
}

// Asking the version never starts a server: beside -config too, no
// configuration is read.
TEST(Startup, VersionBesideConfigurationFolderPrintsTheVersionOnly) {
    ServerRun run;
    run.ownConfigFile();
    // With the configuration file gone, an attempt to read it would end start-up with a message
    // naming the file. The successful status and the absence of its name below therefore show that
    // -version was answered before the configuration was touched.
    fs::remove(run.conf() / "vornserver.conf");
    run.start({"-config", run.conf().string(), "-version"});
    auto status = run.ended();
    EXPECT_TRUE(status.success()) << status.text();
    std::string out = run.output();
    EXPECT_NE(out.find("Git Commit Hash: "), std::string::npos) << out;
    EXPECT_EQ(out.find("vornserver.conf"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(run.conf() / "logs"));
}

TEST(Startup, UnreadableConfigurationEndsWithOneLine) {
    struct Case {
        const char* name;
        // The content is written over the run's own copy of the file; the malformed case stops
        // inside the opening server tag, so the file exists and opens but cannot be parsed.
        const char* content;  // nullptr: no file
        std::string line;
    };
    const Case cases[] = {
        {"missing", nullptr, "Can't open the file '"},
        {"malformed", "<vorn_server><server port=\"1\"", "has somethine wrong"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerRun run;
        run.ownConfigFile();
        if (c.content == nullptr) {
            fs::remove(run.conf() / "vornserver.conf");
        } else {
            vtest::writeFile(run.conf() / "vornserver.conf", c.content);
        }
        run.start();
        EXPECT_EQ(run.ended().code, 2);
        std::string out = run.output();
        // rfind with position 0 can match only at the start, so this is a starts-with test. It is
        // an ASSERT because the substr below cuts by the banner's length and would throw on a
        // shorter output.
        ASSERT_EQ(out.rfind(kBanner, 0), 0u) << out;
        std::string rest = out.substr(std::string(kBanner).size());
        EXPECT_NE(rest.find(c.line), std::string::npos) << out;
        // The first newline must also be the last character, which means exactly one line: "abc\n"
        // has size 4 and its newline at 3, while "a\nb\n" has it at 1 instead of 3. An empty rest
        // would pass here, as npos equals 0 - 1 in size_t, but the check above already fails on
        // it.
        EXPECT_EQ(rest.find('\n'), rest.size() - 1) << out;
        EXPECT_FALSE(fs::exists(run.conf() / "logs"));
    }
}

// The resource texts are loaded once the log is open, so the same error has to be found in two
// places: on the output and in the day file under the configuration folder. A failure of the
// configuration itself, in the test above, leaves no log folder.
TEST(Startup, MissingResourceFileEndsAfterTheLog) {
    ServerRun run;
    fs::remove(run.conf() / "resource.xml");
    run.start();
    EXPECT_EQ(run.ended().code, 2);
    std::string line = "Can't load a resource XML. Can't open the file '" + (run.conf() / "resource.xml").string() + "'";
    EXPECT_NE(run.output().find(line), std::string::npos) << run.output();
    EXPECT_NE(dayFileUnder(run.conf() / "logs").find(line), std::string::npos);
}

TEST(Startup, LogFolderFollowsTheConfigurationFolder) {
    struct Case {
        const char* name;
        // The paths are functions of the run because its temporary folders are known only after
        // the ServerRun has been made. An empty path means the configuration folder itself, a
        // relative one is taken from that folder and not from the working directory, and an
        // absolute one is used as it stands.
        std::function<std::string(const ServerRun&)> path;      // the configured log path
        std::function<fs::path(const ServerRun&)> expected;     // where the day file must be
    };
    const Case cases[] = {
        {"empty", [](const ServerRun&) { return std::string(); }, [](const ServerRun& r) { return r.conf(); }},
        {"relative", [](const ServerRun&) { return std::string("a/../logs2"); },
         [](const ServerRun& r) { return r.conf() / "logs2"; }},
        {"absolute", [](const ServerRun& r) { return (r.dir() / "abslog").string(); },
         [](const ServerRun& r) { return r.dir() / "abslog"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerRun run;
        run.set("log", "path", c.path(run));
        // Ends right after the log is made.
        fs::remove(run.conf() / "resource.xml");
        run.start();
        EXPECT_EQ(run.ended().code, 2);
        // The resource error serves as the marker: finding it in the day file under the expected
        // folder shows that the configured path was resolved as the case says.
        EXPECT_NE(dayFileUnder(c.expected(run)).find("Can't load a resource XML."), std::string::npos)
            << run.output();
    }
}

// Both outcomes end with status 2, so the status cannot tell a loaded policy from a failed one.
// What tells them apart is how far start-up came: the database message appears only when the lock
// policy step was passed.
TEST(Startup, LockPolicyFileIsReadFromItsPath) {
    struct Case {
        const char* name;
        std::function<std::string(const ServerRun&)> path;  // the configured lock_policy
        bool loads;
    };
    const Case cases[] = {
        {"empty: no file read", [](const ServerRun&) { return std::string(); }, true},
        {"relative", [](const ServerRun&) { return std::string("lockpolicy.xml"); }, true},
        {"absolute", [](const ServerRun& r) { return (r.dir() / "policy" / "lp.xml").string(); }, true},
        {"missing", [](const ServerRun&) { return std::string("absent.xml"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerRun run;
        fs::create_directories(run.dir() / "policy");
        // The policy is moved out of the configuration folder first and copied back for the cases
        // other than "absolute". That case can then load only from the configured path, because no
        // lockpolicy.xml is left under the usual name.
        fs::rename(run.conf() / "lockpolicy.xml", run.dir() / "policy" / "lp.xml");
        if (std::string(c.name) != "absolute") fs::copy_file(run.dir() / "policy" / "lp.xml", run.conf() / "lockpolicy.xml");
        // For the empty path the usual file is replaced by broken XML. If the server fell back to
        // that name instead of reading nothing, the load would fail and the database step would
        // not be reached.
        if (std::string(c.name).starts_with("empty")) vtest::writeFile(run.conf() / "lockpolicy.xml", "<LockPolicy><x");
        run.set("server", "lock_policy", c.path(run));
        // The database step comes next and ends start-up on the unusable connection string.
        run.start();
        EXPECT_EQ(run.ended().code, 2);
        std::string out = run.output();
        bool reachedDatabase = out.find("Can't connect with Database") != std::string::npos;
        EXPECT_EQ(reachedDatabase, c.loads) << out;
        if (!c.loads) {
            EXPECT_NE(out.find("ERROR:"), std::string::npos) << out;
            EXPECT_NE(out.find("Can't open the file '" + (run.conf() / "absent.xml").string() + "'"),
                      std::string::npos)
                << out;
        }
    }
}

TEST(Startup, UnusableConnectionStringEndsWithoutShowingThePassword) {
    ServerRun run;
    run.start();
    EXPECT_EQ(run.ended().code, 2);
    std::string out = run.output();
    EXPECT_NE(out.find("INFO:"), std::string::npos);
    EXPECT_NE(out.find("Can't connect with Database, we will wait little time to be connected"), std::string::npos)
        << out;
    // The output and the day file are searched separately, because a message can reach either of
    // them and the password must appear in neither.
    EXPECT_EQ(out.find(kPassword), std::string::npos) << out;
    EXPECT_EQ(dayFileUnder(run.conf() / "logs").find(kPassword), std::string::npos);
}

TEST(Startup, StartsServesAndEndsOnSignal) {
    ServerRun run;
    run.useDatabase();
    run.start();
    // The client port and the web port are opened separately, so each is waited for before it is
    // used; listening on one says nothing about the other.
    ASSERT_TRUE(run.waitForListening()) << run.output();
    ASSERT_TRUE(run.waitForWebPort()) << run.output();
    EXPECT_NE(run.output().find("Loaded the resource.xml"), std::string::npos);

    // The server records which configuration file it read. With the folder named on the command
    // line this is the full path; ConfigurationFolderWithoutValueIsTheWorkingDirectory covers the
    // bare name.
    EXPECT_EQ(setting("configuration_file"), (run.conf() / "vornserver.conf").string());
    EXPECT_TRUE(fs::is_directory(run.dir() / "storage/REV"));
    EXPECT_TRUE(fs::is_directory(run.dir() / "storage/TAP"));
    EXPECT_TRUE(fs::is_directory(run.dir() / "storage/TAP/domestic_temp"));
    EXPECT_TRUE(answersKeepAlive(run.port));
    // The web service knows no route yet.
    std::string answer;
    // The web port may accept a connection before an answer can be had, so the request is repeated
    // until httpGet returns something. The lambda stores the last answer in the outer variable,
    // which the next check reads.
    EXPECT_TRUE(eventually([&] { return !(answer = httpGet(run.webPort, "/nothing")).empty(); }));
    EXPECT_NE(answer.find("Unrecognized document '/nothing' requested!"), std::string::npos) << answer;

    auto status = run.stop();
    // The process has to die of the signal itself rather than exit with a status of its own, so
    // that whoever started it sees the true cause. The stop line must therefore be written before
    // the signal takes its final effect.
    EXPECT_EQ(status.signal, SIGTERM) << status.text();
    EXPECT_NE(run.output().find(" The vornserver has stopped on the signal SIGTERM\n"), std::string::npos)
        << run.output();
}

TEST(Startup, SigintEndsWithAStopLineToo) {
    ServerRun run;
    run.useDatabase();
    run.start();
    ASSERT_TRUE(run.waitForListening()) << run.output();
    // The signal is sent directly because run.stop() ends the server with SIGTERM, as the test
    // above shows, and SIGINT needs its own check.
    ASSERT_EQ(::kill(run.pid(), SIGINT), 0);
    auto status = run.ended();
    EXPECT_EQ(status.signal, SIGINT) << status.text();
    EXPECT_NE(run.output().find(" The vornserver has stopped on the signal SIGINT\n"), std::string::npos)
        << run.output();
    EXPECT_NE(dayFileUnder(run.conf() / "logs").find("The vornserver has stopped on the signal SIGINT"),
              std::string::npos);
}

// A database that does not answer ends start-up with one line that says where
// it was sought and which attribute says so, without a stack text.
TEST(Startup, UnreachableDatabaseNamesHostPortAndAttribute) {
    // Declared before the run, the reserved port outlives it, so the number stays reserved for as
    // long as the server may try to connect to it.
    vtest::ReservedPort refusing;
    const int port = refusing.port();
    ServerRun run;
    run.useDatabase();
    const std::string protocol = fmt::format("tcp(127.0.0.1:{})", port);
    run.set("database", "protocol", protocol);
    // The password is set to a known text so that the search for it at the end means something:
    // the server was really given the value that its error line must not show.
    run.set("database", "password", kPassword);
    run.start();
    EXPECT_EQ(run.ended().code, 2) << run.output();
    const std::string out = run.output();
    EXPECT_NE(out.find(fmt::format("Can't connect with Database on 127.0.0.1 port {} as the user '", port)),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("(database protocol=\"" + protocol + "\", user and dsn in " +
                       (run.conf() / "vornserver.conf").string() + ")"),
              std::string::npos)
        << out;
    // That one line only: no second report with the stack.
    EXPECT_EQ(out.find("ERROR:"), out.rfind("ERROR:")) << out;
    EXPECT_EQ(out.find(kPassword), std::string::npos) << out;
}

TEST(Startup, WithoutConfigurationFolderTheErrorSaysHowToNameIt) {
    vtest::TempDir empty;
    ServerRun run;
    // The arguments given here are the whole command line, without -config, and the second
    // parameter is the working directory. The empty folder thus becomes the configuration folder,
    // and -help has no handling of its own that would print a usage text and hide the missing
    // file.
    run.start({"-help"}, empty.str());
    EXPECT_EQ(run.ended().code, 2) << run.output();
    const std::string out = run.output();
    EXPECT_NE(out.find("Can't open the file 'vornserver.conf'\nName the configuration folder with -config <folder>: "
                       "without it the working directory is read\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Display Usage."), std::string::npos) << out;
}

TEST(Startup, ConfigurationFolderWithoutValueIsTheWorkingDirectory) {
    ServerRun run;
    run.useDatabase();
    // -config is the last argument and has no value after it, so the server falls back to its
    // working directory, here the run's configuration folder. That is why the recorded file name
    // below is relative and the log still appears under the same folder.
    run.start({"-config"}, run.conf().string());
    ASSERT_TRUE(run.waitForListening()) << run.output();
    EXPECT_EQ(setting("configuration_file"), "vornserver.conf");
    EXPECT_NE(dayFileUnder(run.conf() / "logs").find("The vornserver listening port"), std::string::npos);
    run.stop();
}

TEST(Startup, TakenClientPortEndsWithStatusOne) {
    // This listener holds the port for the length of the test. The database is set up as well,
    // because the client port is opened only at the end of start-up and an earlier failure would
    // give status 2 instead of 1.
    vtest::Listener taken;
    ServerRun run;
    run.useDatabase();
    run.set("server", "port", std::to_string(taken.port()));
    run.start();
    EXPECT_EQ(run.ended().code, 1) << run.output();
    std::string out = run.output();
    size_t at = out.find(fmt::format("Can't listening a port {}. Maybe the other instance of the vornserver running "
                                      "now? This vornserver be shutdowned now.\n",
                                      taken.port()));
    ASSERT_NE(at, std::string::npos) << out;
    // The last "ERROR:" at or before the message must stand right after the last newline before
    // it, so the message's line begins with that mark. If the message were on the first line,
    // rfind gives npos, and npos + 1 wraps to 0, the start of the output.
    EXPECT_EQ(out.rfind("ERROR:", at), out.rfind('\n', at) + 1) << out;
    // The background tasks end before the pool closes under them.
    EXPECT_EQ(out.find("The database pool is closed"), std::string::npos) << out;
}

// A restarted server takes ports of the kernel's choosing again: the ones
// its last run had may be another program's by then.
TEST(Startup, ARestartTakesFreshPorts) {
    vtest::RealServer server;
    server.start();
    // Both numbers are noted while the server is still running, since they are needed after it has
    // stopped.
    const int port = server.port(), web = server.webPort();
    server.stop();
    // Binds and listens on the port for all local addresses and hands the socket back to the
    // caller. The port stays taken while the returned descriptor lives, which must be until the
    // end of the test.
    const auto take = [](int p) {
        vesk::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int on = 1;
        ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // past the last run's closed connections
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(p));
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        EXPECT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << p;
        EXPECT_EQ(::listen(s.get(), 1), 0) << p;
        return s;
    };
    const vesk::UniqueFd takenPort = take(port), takenWeb = take(web);
    // With both old ports held, a server that tried to reuse them could not listen. This second
    // start can succeed only on other numbers, and the checks below confirm that the object
    // reports the new ones.
    server.start();
    EXPECT_NE(server.port(), port);
    EXPECT_NE(server.webPort(), web);
}

// A client that has its answer finds the lines of its request in the day
// file already: the server writes them before it answers.
TEST(Startup, ARequestsLinesAreInTheDayFileByItsAnswer) {
    vtest::RealServer server;
    server.start();
    vesk::xsql::DB db(vtest::openTestPool());
    vtest::AdminTables admin(db);
    admin.addUser(vtest::serverUser("day-file-user", "pw"));
    vtest::WireClient c(server.port());
    vtest::wireLoginAs(c, "day-file-user", "pw");
    // The day file is read straight after the answer, without waiting or retrying, because a line
    // written late is exactly what has to be caught. Three requests give a delayed write three
    // chances to show.
    for (const char* machine : {"pc-one", "pc-two", "pc-three"}) {
        const std::string sessionID = vtest::registerWireSession(c, "AA-BB", machine);
        const std::string day = dayFileUnder(server.confDir() / "logs");
        EXPECT_NE(day.find("Registered session " + sessionID + "\n"), std::string::npos) << machine << "\n" << day;
    }
}

TEST(Startup, FoldersAndUpdateCheckFollowTheModes) {
    struct Case {
        const char* mode;
        bool updateCheck;
    };
    for (const Case& c : {Case{"kelm_wendal_mode", false}, Case{"kelm_appliance_mode", true}}) {
        SCOPED_TRACE(c.mode);
        ServerRun run;
        run.useDatabase();
        run.set("server", c.mode, "true");
        if (c.updateCheck) {
            // The appliance reads no file key: a stored value that no key file unwraps stays unread.
            run.set("serverside_encryption", "use_serverside_encryption", "true");
            storeSetting("file_encryption_key", "kw1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
        }
        vtest::writeFile(run.conf() / "updateclient",
                         "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/args\"\nexit 1\n");
        // writeFile makes an ordinary file; without the execute permission the server could not
        // run the script and would report a different failure from the expected exit status 1.
        fs::permissions(run.conf() / "updateclient", fs::perms::owner_all);
        run.start();
        ASSERT_TRUE(run.waitForListening()) << run.output();
        std::string out = run.output();
        EXPECT_FALSE(fs::exists(run.dir() / "storage/REV"));
        EXPECT_FALSE(fs::exists(run.dir() / "storage/TAP"));
        size_t failed = out.find("Can't validate for updateclient. exit status 1\n");
        // The failure line must be present in the appliance mode and absent in the other, so one
        // comparison covers both cases.
        EXPECT_EQ(failed != std::string::npos, c.updateCheck) << out;
        if (c.updateCheck) {
            EXPECT_EQ(vtest::readFile(run.conf() / "args"), "-validate\n");
            EXPECT_LT(failed, out.find("The vornserver listening port"));
        }
        run.stop();
    }
    // Settings live in the database shared by this binary's tests and outlast the run. Left
    // behind, the value that cannot be unwrapped would stop a later test that does read the file
    // key.
    storeSetting("file_encryption_key", std::nullopt);
}

// Starts a server with server-side encryption on and returns how far it got:
// true when it listens (then it is stopped), false when it ended.
bool startEncrypting(ServerRun& run, bool fileEncrypt = true) {
    run.useDatabase();
    run.set("serverside_encryption", "use_serverside_encryption", "true");
    run.set("serverside_encryption", "file_encrypt", fileEncrypt ? "true" : "false");
    run.start();
    // A key file or stored setting has to be in place before this function is called, since the
    // server reads them on its way to listening. A run that does not get that far must have ended
    // with status 2, so a crash is not mistaken for a refusal.
    bool listening = run.waitForListening();
    if (listening) {
        run.stop();
    } else {
        EXPECT_EQ(run.ended().code, 2);
    }
    return listening;
}

TEST(Startup, FileKeyIsStoredWrappedAndReadBack) {
    // Both settings are removed first, because only a database without a stored key makes the
    // server generate one.
    storeSetting("file_encryption_key", std::nullopt);
    storeSetting("file_encryption", std::nullopt);

    // First start: a new key, stored wrapped under a new key file.
    ServerRun first;
    ASSERT_TRUE(startEncrypting(first)) << first.output();
    EXPECT_NE(first.output().find("The server requires the file encryption key, so we will generate it now"),
              std::string::npos);
    fs::path kekFile = first.conf() / vorn::keyEncryptionKeyFile;
    struct stat st {};
    // The key file must be readable and writable by its owner alone and hold exactly 32 bytes.
    // Whoever has this file and the stored setting can unwrap the file key.
    ASSERT_EQ(::stat(kekFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    auto stored = setting("file_encryption_key");
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->starts_with("kw1:")) << *stored;
    EXPECT_LE(stored->size(), 80u);
    std::string kek = vtest::readFile(kekFile);
    // Unwraps the stored value with the bytes of the key file, as a later start has to, and so
    // proves that the two belong together.
    auto raw = vorn::unprotectSecret(kek, *stored);
    ASSERT_FALSE(raw.err) << raw.err.text();
    EXPECT_EQ(raw.value.size(), 32u);
    // A plain key is stored as hex digits, as in the last part of this test, so the hex form is
    // the one to look for in the wrapped value.
    EXPECT_EQ(stored->find(vesk::HexEncode(raw.value)), std::string::npos);
    // The policy holds from this first start on: nothing stored now stays plain.
    EXPECT_EQ(setting("file_encryption"), "true");

    // Later starts with the same key file read the same key and record the policy.
    struct Case {
        const char* name;
        std::function<void(ServerRun&)> prepare;
        bool starts;
    };
    // This key has the right length and the wrong content, so it gets past a length check and must
    // be refused when unwrapping. The short file is the opposite: the right bytes, but 31 instead
    // of 32.
    const std::string otherKey(32, 'k');
    const Case cases[] = {
        {"same key file", [&](ServerRun& r) { fs::copy_file(kekFile, r.conf() / vorn::keyEncryptionKeyFile); }, true},
        {"no key file", [](ServerRun&) {}, false},
        {"another key", [&](ServerRun& r) { vtest::writeFile(r.conf() / vorn::keyEncryptionKeyFile, otherKey); },
         false},
        {"short key file",
         [&](ServerRun& r) { vtest::writeFile(r.conf() / vorn::keyEncryptionKeyFile, kek.substr(0, 31)); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The policy is cleared on every turn so that its value afterwards belongs to this start
        // alone: "true" if the server came up, nothing if it was refused.
        storeSetting("file_encryption", std::nullopt);
        ServerRun run;
        c.prepare(run);
        EXPECT_EQ(startEncrypting(run), c.starts) << run.output();
        // The stored key must survive a refused start unchanged. If a missing or wrong key file
        // led to a new key, the files encrypted under the old one could no longer be read.
        EXPECT_EQ(setting("file_encryption_key"), stored);
        if (c.starts) {
            EXPECT_EQ(setting("file_encryption"), "true");
        } else {
            EXPECT_FALSE(setting("file_encryption"));
            std::string path = (run.conf() / vorn::keyEncryptionKeyFile).string();
            size_t at = run.output().find("ERROR:");
            ASSERT_NE(at, std::string::npos) << run.output();
            EXPECT_NE(run.output().find(path, at), std::string::npos) << run.output();
        }
    }

    // A key stored plain, as older servers did, is read as it stands and left so.
    const std::string plain = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    // Here file_encrypt is off while server-side encryption stays on: the key is still read, and
    // the recorded policy is "false". The key must not be wrapped on the way, hence the comparison
    // with the same text.
    storeSetting("file_encryption_key", plain);
    storeSetting("file_encryption", std::nullopt);
    ServerRun plainRun;
    EXPECT_TRUE(startEncrypting(plainRun, false)) << plainRun.output();
    EXPECT_EQ(setting("file_encryption_key"), plain);
    EXPECT_EQ(setting("file_encryption"), "false");
    storeSetting("file_encryption_key", std::nullopt);
    storeSetting("file_encryption", std::nullopt);
}

TEST(Startup, OfflineActionsAreRefusedWhereTheyCannotRun) {
    struct Case {
        std::vector<std::string> options;
        const char* mode;  // "" for none
        std::string line;
    };
    const Case cases[] = {
        {{"-decrypt"}, "", "The -decrypt parameter can be used only the server supports the server-side encryption"},
        {{"-encrypt"}, "",
         "The -encrypt parameter can be used only when the server supports the server-side encryption"},
        // Only -decrypt runs when both are given.
        {{"-encrypt", "-decrypt"}, "kelm_appliance_mode",
         "The -decrypt parameter can be used only when the server running not a KelmAppliance mode"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ServerRun run;
        run.useDatabase();
        if (*c.mode != '\0') run.set("server", c.mode, "true");
        // An explicit argument list replaces the usual one, so the configuration folder has to be
        // named here before the options of the case are added.
        std::vector<std::string> args = {"-config", run.conf().string()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        run.start(args);
        EXPECT_EQ(run.ended().code, 2);
        std::string out = run.output();
        EXPECT_NE(out.find("ERROR:"), std::string::npos) << out;
        EXPECT_NE(out.find(c.line + "\n"), std::string::npos) << out;
        // Looks for a refusal of -encrypt after that of -decrypt, which would mean that both
        // actions were tried. In the case with -encrypt alone the inner find gives npos, and a
        // search from there finds nothing, so the check holds.
        EXPECT_EQ(out.find("-encrypt parameter", out.find("-decrypt parameter")), std::string::npos) << out;
        EXPECT_EQ(out.find("The vornserver listening port"), std::string::npos) << out;
    }
}

TEST(Startup, OfflineActionsConvertAndEnd) {
    // A key stored plain, so that every run reads the same one.
    storeSetting("file_encryption_key", "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
    storeSetting("file_encryption", std::nullopt);
    vtest::TempDir files;
    const std::string a = (files / "a.doc").string(), b = (files / "b.doc").string();
    vtest::writeFile(a, "first");
    vtest::writeFile(b, "second");
    // An encrypted file is recognised by the marker at its very start; rfind with position 0 does
    // not look for it further in.
    auto sealed = [](const std::string& p) { return vtest::readFile(p).rfind("Veltrimaxoquandle", 0) == 0; };

    struct Case {
        // The cases share the two files and build on each other, so their order matters. The first
        // seals a, the second opens a again and leaves b alone although -encrypt names it, and the
        // third fails without changing either.
        std::vector<std::string> options;
        int code;
        bool aSealed, bSealed;
        std::string line;
    };
    const Case cases[] = {
        {{"-encrypt", a}, 0, true, false, "The file '" + a + "' has been encrypted"},
        // Only -decrypt runs when both are given.
        {{"-encrypt", b, "-decrypt", a}, 0, false, false, "The file '" + a + "' has been decrypted"},
        {{"-encrypt", files.str() + "/missing/*.doc"}, 2, false, false,
         "Can't read directory '" + files.str() + "/missing/' for cmdCrypto.encryptFolder. "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ServerRun run;
        run.useDatabase();
        run.set("serverside_encryption", "use_serverside_encryption", "true");
        std::vector<std::string> args = {"-config", run.conf().string()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        run.start(args);
        EXPECT_EQ(run.ended().code, c.code);
        const std::string out = run.output();
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_EQ(out.find("The vornserver listening port"), std::string::npos) << out;
        EXPECT_EQ(sealed(a), c.aSealed);
        EXPECT_EQ(sealed(b), c.bSealed);
    }
    // The first file has been through encryption and decryption by now, so its content must be
    // back to what was written at the start.
    EXPECT_EQ(vtest::readFile(a), "first");
    storeSetting("file_encryption_key", std::nullopt);
    storeSetting("file_encryption", std::nullopt);
}

// The shared state kept in process is taken back from its tables before the
// listener starts; kept on the headquarters server, the tables are not read.
TEST(Startup, InProcessStateIsLoadedBeforeListening) {
    {
        // A first start makes the state's tables in this binary's database.
        ServerRun first;
        first.useDatabase();
        first.start();
        ASSERT_TRUE(first.waitForListening()) << first.output();
        first.stop();
    }
    vtest::HqServer hq;
    // The order of the two turns matters because the headquarters server counts connections over
    // both: in process first, with 0 expected, then on the headquarters server, with 1. Reversed,
    // the in-process turn would already find 1.
    for (bool inproc : {true, false}) {
        SCOPED_TRACE(inproc);
        ServerRun run;
        run.useDatabase();
        run.set("vorn_hq", "inproc", inproc ? "true" : "false");
        run.set("vorn_hq", "server_address", "127.0.0.1");
        run.set("vorn_hq", "port", std::to_string(hq.port()));
        // The file is deliberately not created. Taking back a lock on a missing file makes the
        // server print a warning, which is the visible sign that the table was read.
        const std::string gone = (run.dir() / "storage/T1/gone.txt").string();
        // The turn that does not read the tables leaves its rows in place, so they are emptied
        // before new ones are inserted and the row count below stays exact.
        for (const char* sql : {"delete from lock_file", "delete from hold_file"}) {
            ASSERT_FALSE(testDB().Exec(sql).err);
        }
        ASSERT_FALSE(testDB().Exec("insert into lock_file(user_id, file, since) values('u1', ?, now())", gone).err);
        ASSERT_FALSE(testDB()
                         .Exec("insert into hold_file(user_id, file_hash, file, since, handle, type) values('u1', 0, "
                               "?, now(), 7, 1)",
                               gone)
                         .err);
        run.start();
        ASSERT_TRUE(run.waitForListening()) << run.output();
        const std::string out = run.output();
        const size_t warned = out.find("The user 'u1' requests locking file '" + gone + "' but can't find the file");
        // Starts at a value no count can have, so an unfilled result cannot pass for an empty
        // table.
        int64_t holdRows = -1;
        ASSERT_FALSE(testDB().QueryRow("select count(*) from hold_file").Scan(holdRows));
        if (inproc) {
            // This also checks that the warning exists: a missing one is npos, the largest size_t,
            // which is not less than the position of the listening line.
            EXPECT_LT(warned, out.find("The vornserver listening port")) << out;
            EXPECT_EQ(holdRows, 0);
            EXPECT_EQ(hq.connections(), 0);
        } else {
            EXPECT_EQ(warned, std::string::npos) << out;
            EXPECT_EQ(holdRows, 1);
            EXPECT_EQ(hq.connections(), 1);  // the pool's first connection
        }
        run.stop();
    }
    for (const char* sql : {"delete from lock_file", "delete from hold_file"}) ASSERT_FALSE(testDB().Exec(sql).err);
}

// Kept on the headquarters server, the state needs its connection pool: a
// capacity below 1 or a server that does not answer ends start-up.
TEST(Startup, HeadquartersPoolFailuresEndStartup) {
    // The two cases keep the causes apart. Capacity 0 is paired with a headquarters server that
    // does answer, so only the number can be at fault; capacity 2 is valid, so only the unanswered
    // port can be.
    vtest::ReservedPort unused;
    struct Case {
        std::string maxConnections;
        int port;
        std::string line;
    };
    vtest::HqServer hq;
    const std::vector<Case> cases = {
        {"0", hq.port(), "invalid capacity settings"},
        {"2", unused.port(), "factory is not able to fill the pool: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ServerRun run;
        run.useDatabase();
        run.set("vorn_hq", "inproc", "false");
        run.set("vorn_hq", "server_address", "127.0.0.1");
        run.set("vorn_hq", "port", std::to_string(c.port));
        run.set("vorn_hq", "max_connections", c.maxConnections);
        run.start();
        EXPECT_EQ(run.ended().code, 2);
        const std::string out = run.output();
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_EQ(out.find("The vornserver listening port"), std::string::npos) << out;
    }
}

}  // namespace
