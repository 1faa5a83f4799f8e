#include "vornserver/protocol/sessionHandler.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/localServer.h"
#include "testing/outputTap.h"
#include "testing/wireClient.h"
#include "vesk/base/clock.h"
#include "vesk/base/fd.h"
#include "vesk/base/io.h"
#include "vesk/props/props.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/core/loggers.h"
#include "vornserver/protocol/codeTable.h"
#include "vornserver/protocol/sessionbase.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using vtest::WireClient;
using vtest::WireWriter;

// A short real-time look for "nothing happens": the server answers loopback
// requests within microseconds, so silence over this long means none came.
constexpr auto quiet = 200ms;

std::string u32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The echo's request: the text, then `filler` zero bytes the transaction ignores.
std::string echoFrame(const std::string& text, size_t filler = 0) {
    WireWriter w;
    w.text(text).raw(std::string(filler, '\0'));
    return vtest::wireFrame("CHCK", w.data());
}

class HandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        (void)vtest::serverEnv();  // the configuration loaded first: the tests change it after
        saved = common.VornServerInfo.ServerInfo;
    }
    void TearDown() override {
        server.reset();
        common.VornServerInfo.ServerInfo = saved;
    }
    void serve() { server = std::make_unique<vtest::LocalServer>(); }
    int port() const { return server->port(); }

    config::server saved;
    std::unique_ptr<vtest::LocalServer> server;
};

TEST_F(HandlerTest, HeadInPiecesIsAssembledAndTheReplyCarriesTheCode) {
    serve();
    WireClient c(port());
    const std::string frame = echoFrame("pieces");
    for (std::string_view piece : {frame.substr(0, 1), frame.substr(1, 2), frame.substr(3, 1), frame.substr(4)}) {
        ASSERT_TRUE(c.sendRaw(piece));
        std::this_thread::sleep_for(2ms);  // separate segments, so the server reads the head in pieces
    }
    auto r = c.read();
    ASSERT_EQ(r.how, vtest::wireRead::reply);
    EXPECT_EQ(r.reply.code, "CHCK");
    EXPECT_EQ(r.reply.length, r.reply.payload.size() + 8);
    EXPECT_EQ(r.reply.reader().text(), "pieces");
    // The connection goes on.
    EXPECT_EQ(c.call("C901").reader().text(), "1");
}

TEST_F(HandlerTest, TheLargestFrameIsServedAndOneByteMoreClosesWithTheLengthLogged) {
    common.VornServerInfo.ServerInfo.PreLoginFrameLimit = maxFrameLength;
    serve();
    vtest::OutputTap tap;
    const std::string text(65535, 'x');
    {
        WireClient c(port());
        const std::string frame = echoFrame(text, 1100000 - 8 - 2 - text.size());
        ASSERT_EQ(frame.size(), 1100000u);
        ASSERT_TRUE(c.sendRaw(frame));
        auto r = c.read();
        ASSERT_EQ(r.how, vtest::wireRead::reply);
        EXPECT_EQ(r.reply.reader().text(), text);
    }
    WireClient c(port());
    ASSERT_TRUE(c.sendRaw(u32(1100001) + "CHCK"));
    EXPECT_TRUE(c.closedByServer());
    EXPECT_TRUE(tap.waitFor("requested the packet has size 1100001 is something wrong")) << tap.text();
}

TEST_F(HandlerTest, DiscoveryProbe) {
    struct Case {
        const char* name;
        bool kelmAppliance, wardlynAppliance;
        std::string serverName;  // the stored setting
        std::string request;
        std::string answer;  // raw bytes before the close
        std::string line;    // expected in the log
    };
    const std::vector<Case> cases = {
        {"small appliance named Office", true, false, "Office", "GET NAME", "Teskora Torv[Office]", ""},
        {"web-protection appliance without a name", false, true, "", "GET NAME", "Teskora Torv[]", ""},
        {"plain server", false, false, "Office", "GET NAME", "", "Seems seeking the Kelm Torv server, and we ignore it"},
        {"HTTP on an appliance", true, false, "Office", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "",
         "Seems seeking the Kelm Torv server, and we ignore it"},
        {"HTTP on a plain server", false, false, "", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "",
         "Seems seeking the Kelm Torv server, and we ignore it"},
    };
    if (!common.props) common.props = vesk::props::New(common.db);
    for (const Case& c : cases) {
        common.VornServerInfo.ServerInfo.KelmApplianceMode = c.kelmAppliance;
        common.VornServerInfo.ServerInfo.WardlynApplianceMode = c.wardlynAppliance;
        common.props->SetString("kelm_appliance_server_name", c.serverName).Flush();
        serve();
        vtest::OutputTap tap;
        WireClient client(port());
        ASSERT_TRUE(client.sendRaw(c.request));
        EXPECT_EQ(client.readRaw(), c.answer) << c.name;
        if (!c.line.empty()) {
            EXPECT_TRUE(tap.waitFor("Client 127.0.0.1:")) << c.name;
            EXPECT_TRUE(tap.waitFor(c.line)) << c.name << "\n" << tap.text();
        }
        server.reset();
    }
}

TEST_F(HandlerTest, ADropInTheBodyIsLoggedAsSuddenDeath) {
    struct Case {
        uint32_t length;
        std::string sent;  // after the length field
        std::string line;
    };
    const std::vector<Case> cases = {
        {500, "CHCK" + std::string(92, 'b'),
         "disconnected (sudden death). Expected receive packet 500 bytes but only 100 bytes. User='(nobody)', "
         "TR='CHCK'"},
        {500, "CH", "Expected receive packet 500 bytes but only 6 bytes. User='(nobody)', TR='CH"},
        {6, "", "Expected receive packet 6 bytes but only 4 bytes. User='(nobody)', TR='Unrecognized'"},
    };
    serve();
    for (const Case& c : cases) {
        vtest::OutputTap tap;
        {
            WireClient client(port());
            ASSERT_TRUE(client.sendRaw(u32(c.length) + c.sent));
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_TRUE(tap.waitFor(c.line)) << c.length << " " << c.sent.size() << "\n" << tap.text();
    }
}

TEST_F(HandlerTest, RefusedFramesCloseWithoutAReply) {
    struct Case {
        const char* name;
        std::string frame;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"unknown code", vtest::wireFrame("c901", ""), "Unrecognized TR code c901"},
        {"length field 0", u32(0), "Can't recognized packet"},
        {"length field 7", u32(7) + "C90", "Can't recognized packet"},
        {"enciphered before the key exchange", vtest::wireFrame("MPLO", std::string(16, 'k')),
         "Exception occurred while processing packet from the client '127.0.0.1:"},
    };
    auto clock = std::make_shared<vesk::TestClock>(vesk::localDateTime(2026, 3, 1, 10));
    vesk::ScopedClock scoped(clock);
    serve();
    for (const Case& c : cases) {
        vtest::OutputTap tap;
        WireClient client(port());
        ASSERT_TRUE(client.sendRaw(c.frame));
        EXPECT_TRUE(client.closedByServer()) << c.name;
        EXPECT_TRUE(tap.waitFor(c.line)) << c.name << "\n" << tap.text();
        // Another connection is served all the same.
        WireClient other(port());
        EXPECT_EQ(other.call("C901").reader().text(), "1") << c.name;
    }
    // The refused cipher's details, after the wait; they name the code, nothing of the payload.
    vtest::OutputTap tap;
    ASSERT_TRUE(clock->waitForSleepers(1));
    clock->advance(failureDetailsDelay);
    EXPECT_TRUE(tap.waitFor("The client requests 'MPLO' that encrypted by ancient security key")) << tap.text();
    EXPECT_EQ(tap.text().find("kkkk"), std::string::npos);
}

// Stand-ins that raise the three kinds of failure; their head has no
// failure answer.
struct trRaisingFailure : base {
    bool process(session&) override {
        checkErr(vesk::fail("the invariant broke"));
        return true;
    }
};
struct trRaisingStd : base {
    bool process(session&) override { throw std::logic_error("a library refused"); }
};
struct trRaisingOther : base {
    bool process(session&) override { throw 42; }
};
// A type with the result head answers a raised failure as a failure.
struct trRaisingAnswered : sessionbase {
    bool process(session&) override {
        checkErr(vesk::fail("the database went away"));
        return true;
    }
};

// A critical line of the output that carries `value`: the details of a failure.
bool detailsOf(const std::string& output, const std::string& value) {
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("CRITICAL:") && line.find(value) != std::string::npos) return true;
    }
    return false;
}

TEST_F(HandlerTest, ARaisingTransactionClosesAtOnceAndItsDetailsFollowLater) {
    struct Case {
        trFactory factory;
        std::string value;
    };
    const std::vector<Case> cases = {
        {newTr<trRaisingFailure>, "the invariant broke"},
        {newTr<trRaisingStd>, "a library refused"},
        {newTr<trRaisingOther>, "a failure of unknown type"},
    };
    auto clock = std::make_shared<vesk::TestClock>(vesk::localDateTime(2026, 3, 1, 10));
    vesk::ScopedClock scoped(clock);
    serve();
    for (const Case& c : cases) {
        const trFactory before = setTrFactory("C902", c.factory);
        vtest::OutputTap tap;
        WireClient failing(port());
        WireClient other(port());
        failing.send("C902");
        EXPECT_TRUE(failing.closedByServer()) << c.value;
        ASSERT_TRUE(tap.waitFor("Exception occurred while processing packet from the client '127.0.0.1:"));
        // The failing task waits before the details; the other connection is served meanwhile.
        ASSERT_TRUE(clock->waitForSleepers(1));
        EXPECT_EQ(other.call("C901").reader().text(), "1");
        EXPECT_TRUE(vtest::waitForSessions(1));  // the failing one released before the wait
        // The previous case's details may still be reaching the output; this
        // failure's own details must not be there before the wait.
        EXPECT_FALSE(detailsOf(tap.text(), c.value)) << tap.text();
        clock->advance(failureDetailsDelay);
        // The details: the failure's critical line, then its stack. checkErr
        // has logged the text before (as an error), so only the critical line counts.
        EXPECT_TRUE(tap.waitUntil([&](const std::string& out) { return detailsOf(out, c.value); })) << tap.text();
        if (c.value == "the invariant broke") {
            // The stack in the details is the one where the failure was
            // raised (through checkErr), not the handler's own.
            const auto raisedHere = [&](const std::string& out) {
                const size_t details = out.find("CRITICAL:", out.rfind("the invariant broke"));
                return details != std::string::npos && out.find("checkErr", details) != std::string::npos;
            };
            EXPECT_TRUE(tap.waitUntil(raisedHere)) << tap.text();
        }
        setTrFactory("C902", before);
    }
}

TEST_F(HandlerTest, ARaisingTransactionWithAResultHeadIsAnsweredAndTheConnectionGoesOn) {
    serve();
    const trFactory before = setTrFactory("C902", newTr<trRaisingAnswered>);
    vtest::OutputTap tap;
    WireClient c(port());
    vtest::WireReader answer = c.call("C902").reader();
    setTrFactory("C902", before);
    EXPECT_EQ(answer.boolText(), "0");
    const std::string text = answer.text();
    EXPECT_TRUE(text.starts_with("User[") && text.ends_with(std::string("]: ") + raisedFailureText)) << text;
    EXPECT_EQ(c.call("C901").reader().text(), "1") << "the connection goes on";
    EXPECT_TRUE(tap.waitFor("The request 'C902' from the client '127.0.0.1:")) << tap.text();
}

// A stand-in that logs three lines and answers.
struct trLoggingLines : sessionbase {
    bool process(session&) override {
        infolog.Println("the request's first line");
        warnlog.Println("the request's second line");
        infolog.Println("the request's last line");
        return succeed();
    }
};

// A client that has its answer finds the lines of its request in the log, in
// their order: they are written before the answer goes out.
TEST_F(HandlerTest, TheLinesOfARequestAreLoggedBeforeItsAnswer) {
    serve();
    const trFactory before = setTrFactory("C902", newTr<trLoggingLines>);
    vtest::OutputTap tap;
    WireClient c(port());
    for (int round = 0; round < 20; ++round) {
        const size_t had = tap.text().size();
        EXPECT_EQ(c.call("C902").reader().boolText(), "1");
        const std::string added = tap.text().substr(had);
        const size_t first = added.find("the request's first line\n");
        const size_t second = added.find("the request's second line\n");
        const size_t last = added.find("the request's last line\n");
        ASSERT_NE(last, std::string::npos) << round << "\n" << added;
        EXPECT_TRUE(first < second && second < last) << added;
    }
    setTrFactory("C902", before);
}

TEST_F(HandlerTest, AnIdleConnectionClosesSilentlyAfterTheDeadlineExceptOnTheSmallAppliance) {
    auto clock = std::make_shared<vesk::TestClock>(vesk::localDateTime(2026, 3, 1, 10));
    vesk::ScopedClock scoped(clock);
    for (bool appliance : {false, true}) {
        common.VornServerInfo.ServerInfo.KelmApplianceMode = appliance;
        serve();
        vtest::OutputTap tap;
        const long taken = clock->deadlinesTaken();
        WireClient c(port());
        ASSERT_EQ(c.call("C901").reader().text(), "1");
        // The handler is back reading, the next request's deadline taken: one
        // when it began waiting for C901, one at its first bytes, one for
        // sending the reply, one now.
        if (!appliance) {
            ASSERT_TRUE(clock->waitForDeadlines(taken + 4));
        }
        clock->advance(requestReadDeadline - 1s);
        EXPECT_FALSE(c.closedByServer(quiet)) << appliance;
        clock->advance(2s);
        if (appliance) {
            EXPECT_FALSE(c.closedByServer(quiet));
            clock->advance(1h);
            EXPECT_FALSE(c.closedByServer(quiet));
            EXPECT_EQ(c.call("C901").reader().text(), "1");
        } else {
            EXPECT_TRUE(c.closedByServer());
            EXPECT_TRUE(vtest::waitForSessions(0));
            EXPECT_EQ(tap.text(), "");
        }
        c.close();
        server.reset();
    }
}

TEST_F(HandlerTest, AFrameTrickledInByteByByteStillHasOneDeadline) {
    auto clock = std::make_shared<vesk::TestClock>(vesk::localDateTime(2026, 3, 1, 10));
    vesk::ScopedClock scoped(clock);
    serve();
    WireClient c(port());
    const std::string frame = echoFrame("slow");
    // Each byte comes well within the deadline of the one before; the frame
    // as a whole does not.
    const long taken = clock->deadlinesTaken();
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(c.sendRaw(frame.substr(i, 1)));
        // The first byte sets the frame's deadline (after the one taken when
        // the handler began waiting): read before the clock moves.
        if (i == 0) {
            ASSERT_TRUE(clock->waitForDeadlines(taken + 2));
        }
        clock->advance(25s);
    }
    EXPECT_TRUE(c.closedByServer());
    EXPECT_TRUE(vtest::waitForSessions(0));

    // A frame that arrives whole within the deadline is served, however it
    // is split.
    WireClient ok(port());
    ASSERT_TRUE(ok.sendRaw(frame.substr(0, 3)));
    // Whether the handler reads the first bytes before or after the clock
    // moves, the frame is whole within its deadline.
    clock->advance(requestReadDeadline - 1s);
    ASSERT_TRUE(ok.sendRaw(frame.substr(3)));
    auto r = ok.read();
    ASSERT_EQ(r.how, vtest::wireRead::reply);
    EXPECT_EQ(r.reply.reader().text(), "slow");
}

TEST_F(HandlerTest, AClientThatReadsNoRepliesIsLetGoAfterTheDeadline) {
    auto clock = std::make_shared<vesk::TestClock>(vesk::localDateTime(2026, 3, 1, 10));
    vesk::ScopedClock scoped(clock);
    common.VornServerInfo.ServerInfo.PreLoginFrameLimit = 100000;
    serve();
    // A small receive buffer and requests whose answers are large: the
    // server's replies stop fitting long before the requests do.
    vesk::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd);
    const int small = 4096;
    ASSERT_EQ(::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    const sockaddr_in a = vesk::io::LoopbackAddress(static_cast<uint16_t>(port()));
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    const std::string frame = echoFrame(std::string(65535, 'r'));
    // Whole frames one after another, until the server takes no more: it is
    // then stuck sending a reply.
    size_t sent = 0;
    for (int i = 0; i < 200000; ++i) {
        const size_t at = sent % frame.size();
        const ssize_t n = ::send(fd.get(), frame.data() + at, frame.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) break;
        sent += static_cast<size_t>(n);
        if (sent % frame.size() == 0) std::this_thread::sleep_for(1ms);
    }
    ASSERT_GT(sent, frame.size());
    // The kernel's buffers take the first frames whether or not the server
    // has taken the connection yet: its session must be there first.
    for (int i = 0; i < 20000 && vtest::liveSessions() == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(vtest::liveSessions(), 1u);
    EXPECT_FALSE(vtest::waitForSessions(0, quiet)) << "still waiting for the client to read";
    // On a loaded machine the task may start its stuck send only after the
    // clock moved: the deadline then counts from there, so the clock moves on
    // until the task gives up.
    bool released = false;
    for (int i = 0; i < 10 && !released; ++i) {
        clock->advance(requestReadDeadline + 1s);
        released = vtest::waitForSessions(0, 2s);
    }
    EXPECT_TRUE(released) << "the task let the connection go";
}

TEST_F(HandlerTest, BeforeALoginAFrameIsSmall) {
    common.VornServerInfo.ServerInfo.PreLoginFrameLimit = 1000;
    serve();
    vtest::OutputTap tap;
    WireClient small(port());
    EXPECT_EQ(small.call("CHCK", WireWriter().text(std::string(900, 's'))).reader().text(), std::string(900, 's'));
    WireClient large(port());
    ASSERT_TRUE(large.sendRaw(u32(1001) + "CHCK"));
    EXPECT_TRUE(large.closedByServer());
    EXPECT_TRUE(tap.waitFor("requested the packet has size 1001 is something wrong")) << tap.text();
}

// The process's task count, from the system.
int tasks() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    }
    return -1;
}

TEST_F(HandlerTest, WaitingConnectionsHoldNoTaskAndEachAddressHasItsShare) {
    common.VornServerInfo.ServerInfo.MaxClientConnectionsPerAddress = 300;
    common.VornServerInfo.ServerInfo.ClientWorkers = 4;
    serve();
    WireClient warm(port());
    ASSERT_EQ(warm.call("C901").reader().text(), "1");
    const int before = tasks();
    // Silent ones, and ones that sent half a frame, all from 127.0.0.1.
    std::vector<std::unique_ptr<WireClient>> waiting;
    for (int i = 0; i < 300; ++i) {
        waiting.push_back(std::make_unique<WireClient>(port()));
        if (i % 2 == 0) {
            ASSERT_TRUE(waiting.back()->sendRaw(echoFrame("half").substr(0, 9)));
        }
    }
    // One more from that address is closed unserved; another address is served.
    WireClient over(port());
    EXPECT_TRUE(over.closedByServer());
    vesk::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f000002);  // 127.0.0.2
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&from), sizeof from), 0);
    const sockaddr_in a = vesk::io::LoopbackAddress(static_cast<uint16_t>(port()));
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    const std::string frame = vtest::wireFrame("C901", "");
    ASSERT_EQ(::send(fd.get(), frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
    char reply[18];
    size_t got = 0;
    while (got < sizeof reply) {
        const ssize_t n = ::recv(fd.get(), reply + got, sizeof reply - got, 0);
        ASSERT_GT(n, 0);
        got += static_cast<size_t>(n);
    }
    EXPECT_EQ(std::string(reply + 4, 4), "C901");
    // The server's tasks did not grow with the waiting connections.
    EXPECT_LE(tasks(), before + 2);
}

TEST_F(HandlerTest, AWorkerWaitingForItsClientsNextRequestGivesWayToAnother) {
    // One worker: while it waits in the read for the first client's next
    // request, the second client's request must still be served.
    common.VornServerInfo.ServerInfo.ClientWorkers = 1;
    serve();
    WireClient first(port());
    WireClient second(port());
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(first.call("C901").reader().text(), "1");
        ASSERT_EQ(second.call("C901").reader().text(), "1");
    }
}

// A stand-in for a code that needs a login.
struct trNeedsLogin : sessionbase {
    bool process(session&) override {
        result.set(true);
        resultText.v = "success";
        return true;
    }
};

TEST_F(HandlerTest, BeforeALoginOnlyPreLoginCodesAreServed) {
    const trFactory before = setTrFactory("RCID", newTr<trNeedsLogin>);
    serve();
    vtest::OutputTap tap;
    WireClient c(port());
    EXPECT_EQ(c.call("CHCK", WireWriter().text("first")).reader().text(), "first");
    c.send("RCID");
    EXPECT_TRUE(c.closedByServer());
    EXPECT_TRUE(tap.waitFor("The TR 'RCID' not allowed to processing before the login")) << tap.text();
    setTrFactory("RCID", before);
}

}  // namespace
}  // namespace vorn
