// One server per configuration, against the real program: a second start of a
// running configuration ends at once and changes nothing, and -stop and
// -status act only on the server of their own configuration.

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fmt/format.h>
#include <optional>
#include <string>
#include <vector>

#include "testing/cmdRoutes.h"
#include "testing/realServer.h"
#include "testing/tempdir.h"
#include "testing/wireClient.h"
#include "vesk/database/xsql.h"
#include "vornserver/startup/instanceLock.h"
#include "vornserver/startup/serverRun_testing.h"

namespace {

using namespace serverrun;

struct actionRun {
    vesk::process::ExitStatus status;
    std::string out;
};

// The program with `options`, run to its end in a folder of its own.
actionRun runProgram(const std::vector<std::string>& options) {
    ServerRun run;
    run.ownConfigFile();
    run.start(options);
    vesk::process::ExitStatus status = run.ended();
    return {status, run.output()};
}

// The same with the configuration folder of `server`.
actionRun runAgainst(const vtest::RealServer& server, std::vector<std::string> options) {
    options.insert(options.begin(), {"-config", server.confDir().string()});
    return runProgram(options);
}

size_t countOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

bool answersKeepAlive(int port) {
    vtest::WireClient client(port);
    return client.call("C901").reader().boolean();
}

int64_t holdRows(int64_t handle) {
    int64_t n = -1;
    EXPECT_FALSE(testDB().QueryRow("select count(*) from hold_file where handle = ?", handle).Scan(n));
    return n;
}

// The lock in one process: a second try meets the first holder's record;
// when the holder lets go, the configuration is free again.
TEST(InstanceLock, HeldLockNamesItsHolderAndKeepsItsTokenPrivate) {
    vtest::TempDir conf;
    auto none = vorn::runningInstance(conf.str());
    ASSERT_FALSE(none.err) << none.err.text();
    EXPECT_FALSE(none.value);

    std::optional<vorn::lockAttempt> first(vorn::takeInstanceLock(conf.str()));
    ASSERT_TRUE(first->lock.held()) << first->err.text();
    first->lock.publish(10080, vorn::portNotServed);
    struct stat info {};
    ASSERT_EQ(::stat((conf / vorn::instanceLockFile).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(first->lock.token().size(), 64u);

    vorn::lockAttempt second = vorn::takeInstanceLock(conf.str());
    EXPECT_FALSE(second.lock.held());
    EXPECT_FALSE(second.err) << second.err.text();
    ASSERT_TRUE(second.holder);
    EXPECT_EQ(second.holder->pid, ::getpid());
    EXPECT_EQ(second.holder->clientPort, 10080);
    EXPECT_EQ(second.holder->webPort, vorn::portNotServed);
    EXPECT_EQ(second.holder->token, first->lock.token());
    EXPECT_NE(vorn::describeRunning(*second.holder).find(", client port 10080, web port none"), std::string::npos)
        << vorn::describeRunning(*second.holder);

    auto found = vorn::runningInstance(conf.str());
    ASSERT_TRUE(found.value);
    EXPECT_EQ(found.value->pid, ::getpid());

    first.reset();
    EXPECT_FALSE(vorn::runningInstance(conf.str()).value);
    EXPECT_TRUE(vorn::takeInstanceLock(conf.str()).lock.held());
}

TEST(InstanceLock, SecondStartEndsAndChangesNothing) {
    vtest::RealServer server;
    server.start();
    const std::string pidText = fmt::format("pid {}", server.pid());

    // What a second server would sweep or clear at its start: a leftover
    // temporary sibling (newer than the running server's own sweep) and a
    // hold row whose file is gone.
    const fs::path planted = server.storageRoot() / ".vorn-tmp-0d0c9f7e-5f5a-4c8e-9f0a-2a1b3c4d5e6f";
    vtest::writeFile(planted, "an upload in progress");
    constexpr int64_t handle = 987654321;
    ASSERT_FALSE(testDB()
                     .Exec("insert into hold_file(user_id, file_hash, file, since, handle, type) values('u1', 0, "
                           "'/gone/file.txt', now(), ?, 1)",
                           handle)
                     .err);

    struct Case {
        const char* name;
        std::vector<std::string> options;
        int code;
        std::string says;
    };
    const std::string refused = "runs already: " + pidText;
    const Case cases[] = {
        {"plain start", {}, 1, refused},
        {"option typo", {"-stat"}, 1, refused},
        {"start", {"-start"}, 0, "The server has running already\nThe server of this configuration: " + pidText},
        {"indexing", {"-indexing"}, 2, refused},
        {"version", {"-version"}, 0, "Git Commit Hash: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const actionRun second = runAgainst(server, c.options);
        EXPECT_EQ(second.status.code, c.code) << second.out;
        EXPECT_NE(second.out.find(c.says), std::string::npos) << second.out;
        EXPECT_EQ(second.out.find("The vornserver listening port"), std::string::npos) << second.out;
        EXPECT_EQ(second.out.find("Loaded the resource.xml"), std::string::npos) << second.out;
    }

    EXPECT_TRUE(fs::exists(planted));
    EXPECT_EQ(holdRows(handle), 1);
    // The running server's day file holds its own start alone.
    const std::string day = dayFileUnder(server.confDir() / "logs");
    EXPECT_EQ(countOf(day, "Loaded the resource.xml"), 1u) << day;
    EXPECT_EQ(day.find("runs already"), std::string::npos) << day;
    EXPECT_TRUE(answersKeepAlive(server.port()));
    ASSERT_FALSE(testDB().Exec("delete from hold_file where handle = ?", handle).err);
}

TEST(InstanceLock, StatusAndStopReachTheirOwnServer) {
    vtest::RealServer server;
    server.start();
    const std::string who = fmt::format("The server of this configuration: pid {}", server.pid());

    const actionRun status = runAgainst(server, {"-status"});
    EXPECT_EQ(status.status.code, 0) << status.out;
    EXPECT_NE(status.out.find(who), std::string::npos) << status.out;
    EXPECT_NE(status.out.find(fmt::format("web port {}", server.webPort())), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("session(s) has active ---\n"), std::string::npos) << status.out;
    // An action beside the server leaves its day file alone.
    EXPECT_EQ(dayFileUnder(server.confDir() / "logs").find("connection(s) has established"), std::string::npos);

    const actionRun stop = runAgainst(server, {"-stop"});
    EXPECT_EQ(stop.status.code, 0) << stop.out;
    EXPECT_TRUE(stop.out.ends_with("The server has been shutdown\n")) << stop.out;
    // Said once the server is gone: it ended through the shutdown route.
    EXPECT_EQ(server.ended().code, 3) << server.log();

    const actionRun again = runAgainst(server, {"-stop"});
    EXPECT_EQ(again.status.code, 2);
    EXPECT_TRUE(again.out.ends_with("The server hasn't running now\n")) << again.out;
}

TEST(InstanceLock, StopRefusesAnotherProgramOnTheWebPort) {
    // Another program answers the command line's routes on the web port
    // before the server starts: the server serves its clients without a web
    // interface, and says that -stop and -status cannot reach it.
    vtest::CmdRoutes standIn;
    vtest::RealServer server;
    server.set("web_server", "local_address", "127.0.0.1");
    server.set("web_server", "port", std::to_string(standIn.port()));
    server.withoutWebInterface();
    server.start();
    EXPECT_TRUE(server.waitForLog(fmt::format("the port {} could not be bound", standIn.port()))) << server.log();
    EXPECT_TRUE(server.waitForLog("-stop and -status of this configuration cannot reach this server")) << server.log();

    for (const char* action : {"-stop", "-status"}) {
        SCOPED_TRACE(action);
        const actionRun run = runAgainst(server, {action});
        EXPECT_EQ(run.status.code, 2) << run.out;
        EXPECT_NE(run.out.find(fmt::format("The server of this configuration runs (pid {}", server.pid())),
                  std::string::npos)
            << run.out;
        EXPECT_TRUE(run.out.ends_with(fmt::format("its web interface does not answer: {} cannot reach it. End it with "
                                                  "kill -TERM {}\n",
                                                  action, server.pid())))
            << run.out;
    }
    EXPECT_TRUE(standIn.requests().empty());
    EXPECT_TRUE(answersKeepAlive(server.port()));
}

}  // namespace
