#include "vornserver/startup/listener.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "testing/localServer.h"
#include "testing/outputTap.h"
#include "testing/ownProcess.h"
#include "testing/realServer.h"
#include "testing/wireClient.h"
#include "vesk/base/fd.h"
#include "vesk/base/io.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using vtest::WireClient;
using vtest::WireWriter;

TEST(Listener, TheRealServerServesTheSessionTransactionsOverTheWire) {
    vtest::RealServer server;
    server.set("server", "client_version", "2.4");
    server.set("server", "pre_login_frame_limit", "70000");  // the longest echo below, before a login
    server.start();

    WireClient c(server.port());
    const std::string key = c.exchangeKey();
    EXPECT_TRUE(std::regex_match(key, std::regex("[a-zA-Z]{16}"))) << key;

    vtest::WireReader keepAlive = c.call("C901").reader();
    EXPECT_EQ(keepAlive.boolText(), "1");
    EXPECT_EQ(keepAlive.text(), "success");

    const std::string text(65535, 'e');
    vtest::WireReply echo = c.call("CHCK", WireWriter().text(text));
    EXPECT_EQ(echo.code, "CHCK");
    EXPECT_EQ(echo.length, 8u + 2 + text.size());
    EXPECT_EQ(echo.reader().text(), text);

    vtest::WireReader version = c.call("C902").reader();
    EXPECT_EQ(version.boolText(), "1");
    EXPECT_EQ(version.text(), "success");
    EXPECT_EQ(version.text(), "2.4");

    vtest::WireReader configuration = c.call("SC01").reader();
    EXPECT_EQ(configuration.boolText(), "1");
    EXPECT_EQ(configuration.text(), "success");
    const std::string document = configuration.text();
    EXPECT_TRUE(document.starts_with(R"({"batch_running_time":"22:00",)")) << document;
    EXPECT_TRUE(document.ends_with("\"vault_mode\":false}\n")) << document;
    EXPECT_NE(document.find(R"("no_entry_targets":[{"ext":"exe","notify":true}])"), std::string::npos) << document;

    // Under the session key: MPLO without an issued UUID.
    vtest::WireReader prelogin = c.call("MPLO", WireWriter().text(""), vtest::enciphered).reader();
    EXPECT_EQ(prelogin.boolText(), "0");
    EXPECT_EQ(prelogin.text(), "Expired");
    EXPECT_TRUE(prelogin.atEnd());

    EXPECT_EQ(server.log().find(key), std::string::npos);  // the session key is never logged
}

TEST(Listener, RefusedRequestsCloseOnlyTheirOwnConnection) {
    vtest::RealServer server;
    server.start();
    WireClient steady(server.port());
    ASSERT_EQ(steady.call("C901").reader().text(), "1");

    struct Case {
        const char* name;
        std::string code;
        vtest::wireCipher cipher;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"enciphered before the key exchange", "MPLO", vtest::enciphered,
         "Exception occurred while processing packet from the client '127.0.0.1:"},
        {"unknown code", "ZZ99", vtest::plain, "Unrecognized TR code ZZ99"},
    };
    for (const Case& c : cases) {
        WireClient refused(server.port());
        refused.setSessionKey("abcdefghijklmnop");
        refused.send(c.code, WireWriter().text("x"), c.cipher);
        EXPECT_TRUE(refused.closedByServer()) << c.name;
        EXPECT_TRUE(server.waitForLog(c.line)) << c.name << "\n" << server.log();
        EXPECT_EQ(steady.call("C901").reader().text(), "1") << c.name;
    }
}

// The lowest descriptor number that is free now.
int nextFd() {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(fd);
    return fd;
}

// Both lower the descriptor limit, which holds for the whole process: in a
// process of their own, so no other task of the binary runs short meanwhile.
// Descriptors open in this process now.
size_t openDescriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// A C901 on `fd` is answered.
void served(int fd) {
    const std::string request = vtest::wireFrame("C901", "");
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    char reply[64];
    size_t got = 0;
    while (got < 18) {
        const ssize_t n = ::recv(fd, reply + got, sizeof reply - got, 0);
        ASSERT_GT(n, 0);
        got += static_cast<size_t>(n);
    }
    EXPECT_EQ(std::string(reply + 4, 4), "C901");
    EXPECT_EQ(std::string(reply + 8, 10), std::string("\0\x01" "1\0\x07success", 10));
}

TEST(Listener, RunningOutOfDescriptorsDoesNotEndAccepting) {
    vtest::inOwnProcess([] {
        vtest::LocalServer server;
        const sockaddr_in a = vesk::io::LoopbackAddress(static_cast<uint16_t>(server.port()));
        // One connection served and ended first, its task gone: the
        // undefined-behaviour checker has then met a connection task's types.
        // It reads memory through a pipe to tell a type, which cannot be made
        // while the limit is down, and a type met for the first time then is
        // reported as a wrong one.
        // The client loop makes its own descriptors as it starts: one
        // connection served first, so they are counted as idle.
        {
            vesk::UniqueFd warm(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            ASSERT_TRUE(warm);
            ASSERT_EQ(::connect(warm.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
            served(warm.get());
        }
        ASSERT_TRUE(vtest::waitForSessions(0));
        const size_t idle = openDescriptors();
        {
            vesk::UniqueFd first(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            ASSERT_TRUE(first);
            ASSERT_EQ(::connect(first.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
            served(first.get());
        }
        // Its socket is closed before its session is released, and the
        // release may briefly hold a descriptor of its own: the session goes
        // first, then the count decides (one look, not a second one that a
        // descriptor of the ending task could still meet).
        ASSERT_TRUE(vtest::waitForSessions(0)) << "the first connection's session was not released";
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        bool ended = false;
        while (!(ended = openDescriptors() <= idle) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(ended) << "the first connection's task did not end";

        // Made now: no descriptor can be made while the limit is down.
        vesk::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(client);
        vtest::OutputTap tap;
        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        rlimit low = saved;
        low.rlim_cur = static_cast<rlim_t>(nextFd());
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        const int connected = ::connect(client.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a);
        const int connectErr = errno;
        const bool told = tap.waitFor(vesk::io::ErrnoText(EMFILE));
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
        ASSERT_EQ(connected, 0) << vesk::io::ErrnoText(connectErr);
        EXPECT_TRUE(told) << tap.text();

        // Once descriptors are free again, the waiting connection is served.
        served(client.get());
    });
}

TEST(Listener, TheSoftDescriptorLimitIsRaisedToTheHardOne) {
    vtest::inOwnProcess([] {
        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        rlimit low = saved;
        low.rlim_cur = std::min<rlim_t>(saved.rlim_max, 256);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        raiseOpenFileLimit();
        rlimit now{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
        EXPECT_EQ(now.rlim_cur, saved.rlim_max);
    });
}

}  // namespace
}  // namespace vorn
