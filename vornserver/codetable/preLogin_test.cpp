#include "vornserver/codetable/preLogin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/adminTables.h"
#include "testing/localServer.h"
#include "testing/outputTap.h"
#include "testing/realServer.h"
#include "testing/testpool.h"
#include "testing/wireClient.h"
#include "testing/wireLogin.h"
#include "vornserver/codetable/trTable.h"
#include "vornserver/core/common.h"
#include "vornserver/protocol/session.h"
#include "vornserver/protocol/sessionbase.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;

constexpr const char* standInKey = "abcdefghijklmnop";

// Stand-ins for every type: they answer success and nothing else, so the
// test sees only what the gate lets through. The key exchange's stand-in
// sets a known key, the login's logs the connection in.
struct answering : sessionbase {
    bool process(session&) override { return succeed(); }
};
struct keyExchange : base {
    bool process(session& s) override {
        s.securityKey = standInKey;
        return true;
    }
};
struct loggingIn : base {
    bool process(session& s) override {
        s.userID = "gate-user";
        s.logined = true;
        return true;
    }
};

class LoginGateTest : public ::testing::Test {
protected:
    void SetUp() override {
        vtest::serverEnv();
        savedServer_ = common.VornServerInfo.ServerInfo;
        common.VornServerInfo.ServerInfo.KelmWendalMode = false;
        common.VornServerInfo.ServerInfo.EncryptFileImageTransfer = false;
        for (const trCode& row : trCodes()) {
            trFactory f = newTr<answering>;
            if (std::string(row.code) == "GSK1") f = newTr<keyExchange>;
            if (std::string(row.code) == "L100") f = newTr<loggingIn>;
            saved_.emplace_back(row.code, setTrFactory(row.code, f));
        }
    }
    void TearDown() override {
        for (const auto& [code, f] : saved_) setTrFactory(code, f);
        common.VornServerInfo.ServerInfo = savedServer_;
    }

    static vtest::wireCipher cipherOf(const trCode& row) {
        return row.cipher == trCipher::always ? vtest::enciphered : vtest::plain;
    }

    // A connection with the stand-in key in place.
    static std::unique_ptr<vtest::WireClient> connect(int port) {
        auto c = std::make_unique<vtest::WireClient>(port);
        c->call("GSK1");
        c->setSessionKey(standInKey);
        return c;
    }

private:
    std::vector<std::pair<std::string, trFactory>> saved_;
    config::server savedServer_;
};

TEST(PreLoginCodes, TheTableOfThisGate) {
    // The gate the server's table carries, which the dispatcher then serves.
    EXPECT_EQ(serverCodeTable().preLogin, &serverPreLogin);
    for (const char* code : {"GSK1", "L100", "MPLO", "C901", "C902", "CHCK", "SC01", "MSP1", "SIAM", "KASA", "KAAU",
                             "KARU", "KASU", "KACP", "KAUI", "KABK", "KABS", "KARS", "KAR1", "GWDS", "GWDI",
                             "GWDA", "KAGG", "KAGS", "KAST", "KARP", "KAMI"}) {
        EXPECT_TRUE(serverPreLogin(code)) << code;
    }
    for (const char* code : {"L901", "RCID", "L902", "O101", "l100", "", "L10"}) {
        EXPECT_FALSE(serverPreLogin(code)) << code;
    }
}

TEST_F(LoginGateTest, BeforeALoginOnlyPreLoginCodesAreServed) {
    vtest::LocalServer server;
    vtest::OutputTap tap;
    for (const trCode& row : trCodes()) {
        SCOPED_TRACE(row.code);
        auto c = connect(server.port());
        c->send(row.code, {}, cipherOf(row));
        const vtest::WireReadResult r = c->read(vtest::wireReplyLimit, cipherOf(row));
        if (preLoginCode(row.code)) {
            ASSERT_EQ(r.how, vtest::wireRead::reply);
            EXPECT_EQ(r.reply.code, row.code);
        } else {
            EXPECT_EQ(r.how, vtest::wireRead::closed);
            EXPECT_TRUE(tap.waitFor(std::string("The TR '") + row.code +
                                    "' not allowed to processing before the login"));
        }
    }
}

TEST_F(LoginGateTest, AfterALoginEveryCodeIsServed) {
    vtest::LocalServer server;
    auto c = connect(server.port());
    ASSERT_EQ(c->call("L100", {}, vtest::enciphered).code, "L100");
    for (const trCode& row : trCodes()) {
        SCOPED_TRACE(row.code);
        const vtest::WireReply r = c->call(row.code, {}, cipherOf(row));
        EXPECT_EQ(r.code, row.code);
    }
}

TEST(LoginGateOnTheServer, RegistrationNeedsALogin) {
    vtest::RealServer server;
    server.start();
    vtest::AdminTables admin(vesk::xsql::DB(vtest::openTestPool()));
    admin.addUser(vtest::serverUser("gate-kim", "pw"));

    vtest::WireWriter registration;
    registration.text("AA-BB").text("gate-pc");
    {
        vtest::WireClient c(server.port());
        c.exchangeKey();
        c.send("L901", registration);
        EXPECT_TRUE(c.closedByServer());
        EXPECT_TRUE(server.waitForLog("The TR 'L901' not allowed to processing before the login"));
    }
    vtest::WireClient c(server.port());
    vtest::wireLoginAs(c, "gate-kim", "pw");
    vtest::WireReader in = c.call("L901", registration).reader();
    EXPECT_TRUE(in.boolean());
    EXPECT_EQ(in.text(), "success");
    const std::string id = in.text();
    EXPECT_FALSE(id.empty());
    EXPECT_TRUE(server.waitForLog("Registered session " + id));

    // A refused login leaves the connection outside the gate.
    vtest::WireClient wrong(server.port());
    vtest::WireLoginRequest bad;
    bad.id = "gate-kim";
    bad.password = "nope";
    const vtest::WireLoginReply refused = vtest::wireLogin(wrong, bad);
    ASSERT_TRUE(refused.answered);
    EXPECT_EQ(refused.result, "0");
    EXPECT_EQ(refused.resultText, "User ID or password is invalid");
    wrong.send("L901", registration);
    EXPECT_TRUE(wrong.closedByServer());
}

// The secure-mode agent asks for instant access before (or without) a login.
TEST(LoginGateOnTheServer, TheSecureModeAgentNeedsNoLogin) {
    vtest::RealServer server;
    server.start();
    vtest::WireClient agent(server.port());
    vtest::WireWriter w;
    w.text("/report.docx").int32(42);
    vtest::WireReader in = agent.call("SIAM", w).reader();
    EXPECT_TRUE(in.boolean());
    EXPECT_EQ(in.text(), "success");
    // The same process and file again: the registration exists.
    in = agent.call("SIAM", w).reader();
    EXPECT_FALSE(in.boolean());
    EXPECT_EQ(in.text(), "User[]: Can't register the file '" + (server.storageRoot() / "report.docx").string() +
                             "' as the instant access mode");
    // Paths no file can have are refused.
    vtest::WireWriter tooLong;
    tooLong.text("/" + std::string(5000, 'x')).int32(42);
    in = agent.call("SIAM", tooLong).reader();
    EXPECT_FALSE(in.boolean());
    EXPECT_EQ(in.text(), "Invalid request");
}

}  // namespace
}  // namespace vorn
