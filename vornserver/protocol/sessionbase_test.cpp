/*
 * Drives small transactions through the steps of a request: a frame is parsed, the request
 * variables are filled, process runs, and the reply is framed and read back. This shows the
 * response head as it travels, byte for byte, and when it is enciphered. Other tests call the fail
 * and log helpers directly and compare the text, the level and the source position of the printed
 * line. The fixture provides a user with a known display name, because that name appears in the
 * failure texts.
 */
#include "vornserver/protocol/sessionbase.h"

#include <gtest/gtest.h>

#include "testing/server.h"
#include "vesk/base/failure.h"
#include "vornserver/core/common.h"
#include "vornserver/protocol/session.h"

namespace vorn {
namespace {

// A transaction with one request text, and a response of its own after the
// head: a text and a flag it never fills.
struct trProbe : sessionbase {
    varText path;
    varText extra;
    varBool flag;
    int level = -1;  // -1: answer success

    void setVars() override {
        // Must come first: it clears `req` and assigns `res` anew, so variables added before it
        // would be lost.
        sessionbase::setVars();
        req.push_back(&path);
        res.push_back(&extra);
        res.push_back(&flag);
    }
    bool process(session& s) override {
        // Any level from 0 up takes the failure path, with the client's path as a value and not as
        // part of the format.
        if (level >= 0) return failEx(level, s, "Can't open the file '%s'", path.v);
        result.set(true);
        resultText.v = "success";
        return true;
    }
};

// Sixteen characters, a length the cipher accepts; the test with the key "short" shows one it does
// not.
const std::string key16 = "0123456789abcdef";

// The bare head, for the helpers alone.
struct trBare : sessionbase {
    bool process(session&) override { return true; }
};

// A request frame of `code` carrying the texts, enciphered under `key` when given.
std::string request(const std::string& code, const std::vector<std::string>& texts, const std::string& key = "") {
    packet p;
    p.code = code;
    for (const std::string& t : texts) {
        varText v;
        v.v = t;
        EXPECT_FALSE(v.lodge(p));
    }
    if (!key.empty()) {
        // Enciphering comes last, when all the texts are in the packet, as it covers the payload
        // as a whole.
        EXPECT_FALSE(p.encryptData(key));
    }
    std::string out;
    writeFrame(p, out);
    return out;
}

struct Reply {
    std::string code;
    std::vector<std::string> texts;  // the payload read as texts
    std::string payload;
    std::string raw;  // the payload as it travelled
};

// Writes the packet out as a frame and parses it again, so that the tests judge what a client
// would receive and not the packet in memory.
Reply reply(packet& p, const std::string& key = "") {
    std::string bytes;
    writeFrame(p, bytes);
    auto back = packetFromFrame(bytes);
    EXPECT_TRUE(back);
    // Copied before decryptData changes the packet's data, so that a test can tell whether the
    // reply travelled enciphered. Only the first dataSize bytes count as payload.
    const std::string raw = back->data.substr(0, back->dataSize);
    if (!key.empty()) {
        EXPECT_FALSE(back->decryptData(key));
    }
    Reply r{back->code, {}, back->data.substr(0, back->dataSize), raw};
    // Four, for the probe's reply: result, resultText, extra and flag. Flags are read as texts
    // too, hence "1" and "0" in the expectations.
    for (int i = 0; i < 4; ++i) {
        varText t;
        t.withdraw(*back);
        r.texts.push_back(t.v);
    }
    return r;
}

// Drives the probe as the connection handler does and answers the reply.
Reply drive(trProbe& t, session& s, const std::string& frame, const std::string& replyKey = "") {
    auto p = packetFromFrame(frame);
    EXPECT_TRUE(p);
    // The transaction must own the packet before setReq reads from it, and setVars must have
    // listed the variables that setReq fills.
    t.packet = std::move(*p);
    t.init(s);
    t.setVars();
    t.setReq();
    EXPECT_TRUE(t.process(s));
    return reply(t.setRes(), replyKey);
}

class SessionBaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        vtest::serverEnv();
        // "replace" instead of "insert", because the row may still be there from the test before.
        ASSERT_FALSE(common.db
                         .Exec("replace into user_info(ci_corpid, ui_ancestor, ui_userid, ui_passwd, ui_name, "
                               "ui_regdate) values('C1', '', 'kim7', '', 'Kim Minji', now())")
                         .err);
        s.userID = "kim7";
        s.securityKey = key16;
        // The switch is global and two tests change it, so TearDown puts the old value back.
        savedSwitch_ = common.VornServerInfo.ServerInfo.EncryptFileImageTransfer;
    }
    void TearDown() override { common.VornServerInfo.ServerInfo.EncryptFileImageTransfer = savedSwitch_; }

    session s;
    bool savedSwitch_ = false;
};

TEST_F(SessionBaseTest, FailAnswersWithTheUsersNameAndTheMessage) {
    trProbe t;
    t.level = failLevelNone;
    testing::internal::CaptureStdout();
    // The path holds format specifiers on purpose. Only the literal in process is a format, so
    // they must come back unchanged.
    Reply r = drive(t, s, request("O101", {"/T1/%s%n.txt"}));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(r.code, "O101");
    EXPECT_EQ(r.texts, (std::vector<std::string>{"0", "User[Kim Minji]: Can't open the file '/T1/%s%n.txt'", "", ""}));
    // result, resultText, then the two unfilled variables as empty texts
    const std::string text = "User[Kim Minji]: Can't open the file '/T1/%s%n.txt'";
    // Each text is preceded by its length in two bytes, the high one first. The "0" is therefore
    // 0, 1, '0', and the message of 51 characters starts with 0, 51. The four zero bytes at the
    // end are the lengths of two empty texts.
    EXPECT_EQ(r.payload, std::string("\0\x01" "0", 3) + std::string(1, '\0') + static_cast<char>(text.size()) + text +
                             std::string(4, '\0'));
}

TEST_F(SessionBaseTest, SuccessAndAnUnknownOrAbsentUser) {
    trProbe ok;
    EXPECT_EQ(drive(ok, s, request("C901", {})).texts, (std::vector<std::string>{"1", "success", "", ""}));

    // A session without a login gives empty brackets, and a user ID the database does not know
    // appears in parentheses in place of a name.
    session nobody;
    trProbe t1;
    t1.level = 0;
    EXPECT_EQ(drive(t1, nobody, request("O101", {"/a"})).texts[1], "User[]: Can't open the file '/a'");
    session ghost;
    ghost.userID = "ghost-user-9";
    trProbe t2;
    t2.level = 0;
    EXPECT_EQ(drive(t2, ghost, request("O101", {"/a"})).texts[1], "User[(ghost-user-9)]: Can't open the file '/a'");
}

TEST_F(SessionBaseTest, FailExLogsByLevelAtTheCallersPosition) {
    struct Case {
        int level;
        std::string prefix;  // "" for no line
        bool position;
    };
    // Levels 5 and -2 lie outside the known range; they still fill the head but print nothing,
    // like level 0.
    const Case cases[] = {
        {0, "", false}, {1, "INFO:", false}, {2, "WARNING:", true}, {3, "ERROR:", true}, {4, "CRITICAL:", true},
        {5, "", false}, {-2, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        trBare t;
        t.setVars();
        testing::internal::CaptureStdout();
        // The failEx call must stay on the very next line, since the expected source position is
        // worked out from here.
        const int line = __LINE__ + 1;
        // The value "%s" has to come out as it is, which shows that the finished message is not
        // formatted a second time.
        EXPECT_TRUE(t.failEx(c.level, s, "Denied %s by %d", std::string("%s"), 7));
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(t.result.get());
        EXPECT_EQ(t.resultText.v, "User[Kim Minji]: Denied %s by 7");
        if (c.prefix.empty()) {
            EXPECT_EQ(out, "");
            continue;
        }
        EXPECT_EQ(out.rfind(c.prefix, 0), 0u) << out;
        EXPECT_NE(out.find("User[Kim Minji]: Denied %s by 7\n"), std::string::npos) << out;
        // An info line carries no position, so for level 1 the file name and line must be absent.
        EXPECT_EQ(out.find("sessionbase_test.cpp:" + std::to_string(line) + ":") != std::string::npos, c.position)
            << out;
    }
}

TEST_F(SessionBaseTest, NamedHelpersAndLogOnlyHelpers) {
    using helper = bool (*)(trBare&, session&);
    const std::pair<helper, std::string> fills[] = {
        {[](trBare& t, session& s) { return t.fail(s, "m"); }, ""},
        {[](trBare& t, session& s) { return t.failInfo(s, "m"); }, "INFO:"},
        {[](trBare& t, session& s) { return t.failWarn(s, "m"); }, "WARNING:"},
        {[](trBare& t, session& s) { return t.failErr(s, "m"); }, "ERROR:"},
        {[](trBare& t, session& s) { return t.failCritical(s, "m"); }, "CRITICAL:"},
    };
    for (const auto& [call, prefix] : fills) {
        SCOPED_TRACE(prefix);
        trBare t;
        testing::internal::CaptureStdout();
        EXPECT_TRUE(call(t, s));
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(t.resultText.v, "User[Kim Minji]: m");
        // An empty prefix matches any output, so for plain fail it is the next check that proves
        // nothing was logged.
        EXPECT_EQ(out.rfind(prefix, 0), 0u) << out;
        EXPECT_EQ(out.empty(), prefix.empty());
    }

    using logger = void (*)(trBare&, session&);
    const std::pair<logger, std::string> logs[] = {
        {[](trBare& t, session& s) { t.infoL(s, "note %s", std::string("%n")); }, "INFO:"},
        {[](trBare& t, session& s) { t.warnL(s, "note %s", std::string("%n")); }, "WARNING:"},
        {[](trBare& t, session& s) { t.errL(s, "note %s", std::string("%n")); }, "ERROR:"},
    };
    for (const auto& [call, prefix] : logs) {
        SCOPED_TRACE(prefix);
        trBare t;
        testing::internal::CaptureStdout();
        call(t, s);
        const std::string out = testing::internal::GetCapturedStdout();
        // These helpers only log: the head keeps its initial empty values, not even a "0".
        EXPECT_EQ(t.result.v, "");
        EXPECT_EQ(t.resultText.v, "");
        EXPECT_EQ(out.rfind(prefix, 0), 0u) << out;
        EXPECT_NE(out.find("User[Kim Minji]: note %n\n"), std::string::npos) << out;
    }
}

TEST_F(SessionBaseTest, AFormatThatDoesNotFitItsValuesIsKeptAsItIs) {
    trBare t;
    // Two placeholders but one value makes fmt::sprintf throw. The helper catches that and uses
    // the bare format, so the client still gets a reply.
    EXPECT_TRUE(t.fail(s, "short of values %s %s", std::string("one")));
    EXPECT_EQ(t.resultText.v, "User[Kim Minji]: short of values %s %s");
}

TEST_F(SessionBaseTest, TheImageTransferSwitchDecidesTheCipherBothWays) {
    for (bool on : {false, true}) {
        SCOPED_TRACE(on);
        common.VornServerInfo.ServerInfo.EncryptFileImageTransfer = on;
        trProbe t;
        t.cipher = trCipher::imageTransfer;
        // With the switch off both directions are in the clear, so the same empty key serves the
        // request and the reply.
        const std::string key = on ? key16 : "";
        Reply r = drive(t, s, request("R101", {"/T1/a.txt"}, key), key);
        EXPECT_EQ(t.path.v, "/T1/a.txt");
        EXPECT_EQ(r.code, "R101");
        EXPECT_EQ(r.texts, (std::vector<std::string>{"1", "success", "", ""}));
        // The word can be read in the travelling bytes exactly when the switch is off.
        EXPECT_EQ(r.raw.find("success") == std::string::npos, on);
    }
}

TEST_F(SessionBaseTest, AlwaysAndPlainIgnoreTheSwitch) {
    common.VornServerInfo.ServerInfo.EncryptFileImageTransfer = true;
    // The probe's cipher is left as it is by default, and the exchange stays in the clear although
    // the switch is on.
    trProbe plain;
    EXPECT_EQ(drive(plain, s, request("C901", {"x"})).texts[1], "success");
    common.VornServerInfo.ServerInfo.EncryptFileImageTransfer = false;
    trProbe always;
    // The reverse case: the switch is off, yet request and reply are both enciphered.
    always.cipher = trCipher::always;
    EXPECT_EQ(drive(always, s, request("MSMM", {"x"}, key16), key16).texts[1], "success");
    EXPECT_EQ(always.path.v, "x");
}

TEST_F(SessionBaseTest, AKeyTheCipherCannotTakeIsRaised) {
    trProbe t;
    t.cipher = trCipher::always;
    // The frame itself is enciphered correctly; only the session's key is unusable, so the failure
    // comes from the key.
    auto p = packetFromFrame(request("L100", {"x"}, key16));
    ASSERT_TRUE(p);
    t.packet = std::move(*p);
    session bad;
    bad.securityKey = "short";
    t.init(bad);
    t.setVars();
    testing::internal::CaptureStdout();
    EXPECT_THROW(t.setReq(), vesk::Failure);
    // Replying needs the same key, so setRes raises as well instead of sending the reply in the
    // clear.
    EXPECT_THROW(t.setRes(), vesk::Failure);
    testing::internal::GetCapturedStdout();
}

TEST_F(SessionBaseTest, SucceedAndRefuseFillTheHeadAsTheyStand) {
    trBare t;
    t.setVars();
    EXPECT_TRUE(t.refuse("Invalid request"));
    EXPECT_EQ(t.result.v, "0");
    EXPECT_EQ(t.resultText.v, "Invalid request");
    // Called on the same object after the refusal, so both fields must be overwritten and nothing
    // of "Invalid request" may remain.
    EXPECT_TRUE(t.succeed());
    EXPECT_EQ(t.result.v, "1");
    EXPECT_EQ(t.resultText.v, "success");
}

}  // namespace
}  // namespace vorn
