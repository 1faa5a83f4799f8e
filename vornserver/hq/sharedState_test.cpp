// The shared-state operations: the exact request of every command and the
// value each operation makes of its answer; one scenario suite run in process
// and against the stand-in headquarters server; the waits for marks.

#include "vornserver/hq/sharedState.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "vesk/base/clock.h"
#include "vesk/base/failure.h"
#include "vornserver/hq/hq_testing.h"
#include "vornserver/state/coauthor.h"
#include "vornserver/state/encryptSwitching.h"
#include "vornserver/state/holdfile.h"
#include "vornserver/state/lockFiles.h"
#include "vornserver/state/sessionRegistry.h"

namespace {

using namespace vorn;
using vtest::HqReply;
using vtest::hqFrame;

// Renders a bool as the word the table rows spell out, so operations with different return types
// can share the one string comparison in the row loop.
std::string B(bool v) { return v ? "true" : "false"; }
std::string I(int64_t v) { return std::to_string(v); }

// Tests on this fixture never call useHq and still expect one request per call at `hq`, so they
// depend on the base fixture starting in headquarters mode.
class SharedStateHq : public vtest::HqTest {};

struct Row {
    std::function<std::string()> call;
    // The row loop adds the newline when comparing, so a row that includes it here would never
    // match.
    std::string request;  // the body without its newline
    std::string answer;   // the canned answer body
    std::string value;    // what the operation returns, rendered
};

// Runs each row as a single exchange: script the answer, make the call, compare the rendered
// value, then compare the request bytes. The in-process containers are checked at the end, because
// a call that served local state as well as sending its command would otherwise pass unnoticed.
TEST_F(SharedStateHq, EveryCommandsRequestAndValue) {
    // Pins the setting for the whole table, whose lockFile and unlock rows expect
    // "useAccessMode":false in their requests.
    common.VornServerInfo.ServerInfo.ManualAccessMode = false;
    // The two trash rows splice this path into the expected JSON as it stands, so they match only
    // while it has no character that JSON would escape.
    const std::string root = common.VornServerInfo.ServerInfo.ServicePath;
    const std::string odd = "/a<b>&c\xe2\x80\xa8" "d\xff";
    // Two rows share this rendering. With "result":true the fields of the answer come through;
    // with "result":false the same kind of answer renders as "/0/0/0/0/false/false/", so a refusal
    // must leave every field at its default.
    const auto handle = [] {
        fileHandleAnswer h = getFileHandle("S7", 5);
        return fmt::format("{}/{}/{}/{}/{}/{}/{}/{}", h.path, h.flag, h.mode, h.processHash, h.size, B(h.accessMode),
                           B(h.selfLocked), h.whoisLocked);
    };
    // Requests are compared as text, so key order and spelling are part of the contract: params
    // keys are sorted, a command without parameters has no params key at all, and the session key
    // is sessionId in most commands but sessionID in the writing-mark ones. The answer key that
    // carries the value also differs: heartbeat takes "processed" and ignores a false "result",
    // while reportClose takes "return" and ignores a true one. Keys match in either case, as the
    // "Sessions"/"sessions" and "RETURN" rows show.
    const std::vector<Row> rows = {
        {[] { return registerClientSession("u", "10.0.0.1", "m", "pc"); },
         R"({"command":"registerClientSession","params":{"clientAddress":"10.0.0.1","macAddress":"m","machineName":"pc","userId":"u"}})",
         R"({"sessionId":"S7","result":true})", "S7"},
        {[] { return B(unregisterClientSession("S7")); },
         R"({"command":"unregisterClientSession","params":{"releaseLocks":false,"sessionId":"S7"}})",
         R"({"result":false})", "false"},
        {[] { return B(updateClientSession("S7", "10.0.0.2", "m", "pc")); },
         R"({"command":"updateClientSession","params":{"clientAddress":"10.0.0.2","macAddress":"m","machineName":"pc","sessionId":"S7"}})",
         R"({"result":true})", "true"},
        {[] { return B(heartbeat("S7")); }, R"({"command":"heartbeat","params":{"sessionId":"S7"}})",
         R"({"processed":true,"result":false})", "true"},
        {[] { return B(reportClose("S7", 18446744073709551615u, 5)); },
         R"({"command":"reportClose","params":{"readBytes":18446744073709551615,"sessionId":"S7","wroteBytes":5}})",
         R"({"result":true,"return":false})", "false"},
        {[] {
             // The second session in the answer has only a userId, so it must render as
             // "v////0/0;": absent texts become empty and absent counters 0. The first carries
             // 18446744073709551615, the largest uint64_t, which must not pass through a signed or
             // floating type.
             std::string out;
             for (const sessionInfo& s : getActiveSessionsInfo()) {
                 out += fmt::format("{}/{}/{}/{}/{}/{};", s.userID, s.sessionID, s.macAddress, s.machineName,
                                    s.readBytes, s.wroteBytes);
             }
             return out;
         },
         R"({"command":"getActiveSessions"})",
         R"({"Sessions":[{"macAddress":"m","machineName":"pc","readBytes":1,"sessionId":"S1","userId":"u","wroteBytes":18446744073709551615},{"userId":"v"}],"result":true})",
         "u/S1/m/pc/1/18446744073709551615;v////0/0;"},
        {[] { return std::to_string(getActiveSessionsInfo().size()); }, R"({"command":"getActiveSessions"})",
         R"({"result":true,"sessions":[{"userId":"w"}]})", "1"},
        {[] { return B(setClientMounted("S7", "X", "/srv/T1", true)); },
         R"({"command":"setClientMounted","params":{"mountedLetter":"X","overrideManualLockMode":true,"serverPath":"/srv/T1","sessionId":"S7"}})",
         R"({"result":true})", "true"},
        {[] { return B(setClientUnmounted("S7", "X")); },
         R"({"command":"setClientUnmounted","params":{"mountedLetter":"X","sessionId":"S7"}})", R"({"result":false})",
         "false"},
        {[] {
             // With "result":true the error text is empty, so the rendering ends in a slash:
             // "/srv/true/".
             clientMountAnswer m = getClientMountInfo("S7", "X");
             return m.serverPath + "/" + B(m.overrideManualLockMode) + "/" + m.err.text();
         },
         R"({"command":"getClientMountInfo","params":{"mountedLetter":"X","sessionId":"S7"}})",
         R"({"overrideManualLockMode":true,"result":true,"serverPath":"/srv"})", "/srv/true/"},
        {[] {
             // The answer still carries a serverPath and a true override, but with "result":false
             // both are dropped and only the error "Failed" remains.
             clientMountAnswer m = getClientMountInfo("S7", "X");
             return m.serverPath + "/" + B(m.overrideManualLockMode) + "/" + m.err.text();
         },
         R"({"command":"getClientMountInfo","params":{"mountedLetter":"X","sessionId":"S7"}})",
         R"({"overrideManualLockMode":true,"result":false,"serverPath":"/srv"})", "/false/Failed"},
        {[] {
             sessionValidity c = sessionValidateCheck("S7", "u");
             return B(c.result) + "/" + c.message;
         },
         R"({"command":"sessionValidateCheck","params":{"sessionId":"S7","userId":"u"}})",
         R"({"message":"user ID mismatch","result":false})", "false/user ID mismatch"},
        {[&odd] { return I(lockFile(odd, "u", "S7", true)); },
         R"({"command":"lockFile","params":{"fileName":"/a\u003cb\u003e\u0026c\u2028d\ufffd","registerOnDB":true,"sessionId":"S7","useAccessMode":false,"userId":"u"}})",
         R"({"result":true,"return":-2})", "-2"},
        {[] { return I(unlockFile("/f", "u", true)); },
         R"({"command":"unlockFile","params":{"fileName":"/f","ignoreError":true,"useAccessMode":false,"userId":"u"}})",
         R"({"result":true,"return":1})", "1"},
        {[] { return B(unlockFileForcely("/f")); },
         R"({"command":"unlockFileForcely","params":{"fileName":"/f","useAccessMode":false}})",
         R"({"processed":true,"result":false})", "true"},
        {[] { return B(unlockAllFiles("u")); },
         R"({"command":"unlockAllFiles","params":{"useAccessMode":false,"userId":"u"}})", R"({"result":false})",
         "false"},
        {[] { return whoisLockedFile("/f"); }, R"({"command":"whoisLockedFile","params":{"fileName":"/f"}})",
         R"({"result":true,"return":"u2"})", "u2"},
        {[] { return B(isLockedPath("/d", "u")); }, R"({"command":"isLockedPath","params":{"path":"/d","userId":"u"}})",
         R"({"return":true})", "true"},
        {[] { return B(isPairLockedFile("S7", "/f.docx")); },
         R"({"command":"isPairLockedFile","params":{"fileName":"/f.docx","sessionId":"S7"}})", R"({"RETURN":true})",
         "true"},
        {[] { return B(resetPairLockedFile("S7", "/f")); },
         R"({"command":"resetPairLockedFile","params":{"file":"/f","sessionId":"S7"}})", R"({"result":true})", "true"},
        {[] { return B(resetAllPairLockedFiles("S7")); },
         R"({"command":"resetAllPairLockedFiles","params":{"sessionId":"S7"}})", R"({"result":true,"extra":[1]})",
         "true"},
        {[] {
             // The answer wraps each path in an object with a "file" key; the operation unwraps
             // them into plain strings in the same order. The next row shows that a null list
             // counts as empty rather than as a decoding error.
             std::string out;
             for (const std::string& f : getUsingFiles("u")) out += f + ";";
             return out;
         },
         R"({"command":"getUsingFiles","params":{"userId":"u"}})",
         R"({"files":[{"file":"/a"},{"file":"/b"}],"result":true})", "/a;/b;"},
        {[] { return std::to_string(getUsingFiles("u").size()); },
         R"({"command":"getUsingFiles","params":{"userId":"u"}})", R"({"files":null,"result":true})", "0"},
        {[] { return B(setCoauthorFile("/f", "u", true)); },
         R"({"command":"setCoauthorFile","params":{"file":"/f","registerOnDB":true,"userId":"u"}})",
         R"({"processed":true})", "true"},
        {[] { return B(releaseCoauthorFile("/f", "u", false)); },
         R"({"command":"releaseCoauthorFile","params":{"file":"/f","ignoreError":false,"userId":"u"}})",
         R"({"processed":false,"result":true})", "false"},
        {[] { return ownerCoauthorFile("/f"); }, R"({"command":"ownerCoauthorFile","params":{"fileName":"/f"}})",
         R"({"return":"u3"})", "u3"},
        {[] { return B(isCoauthorFile("/f")); }, R"({"command":"isCoauthorFile","params":{"path":"/f"}})",
         R"({"return":true})", "true"},
        {[] { return B(setAccessFile("/f", "u", "S7")); },
         R"({"command":"setAccessFile","params":{"path":"/f","sessionId":"S7","userId":"u"}})", R"({"return":true})",
         "true"},
        {[] { return B(resetAccessFile("/f", "u")); },
         R"({"command":"resetAccessFile","params":{"path":"/f","userId":"u"}})", R"({"return":false})", "false"},
        {[] { return B(isAccessFile("/f", "u")); }, R"({"command":"isAccessFile","params":{"path":"/f","userId":"u"}})",
         R"({"return":true})", "true"},
        {[] { return B(holdFile(9, 1, "/f", "u", true)); },
         R"({"command":"holdFile","params":{"fileName":"/f","handle":9,"registerOnDB":true,"type":1,"userId":"u"}})",
         R"({"result":true,"return":false})", "false"},
        {[] { return B(reserveWriteHoldFile(9, "u", "/f")); },
         R"({"command":"reserveWriteHoldFile","params":{"fileName":"/f","handle":9,"userId":"u"}})",
         R"({"return":true})", "true"},
        {[] {
             // The operation returns nothing, so the row supplies a fixed word. The scripted
             // "result":false shows that a refused release is not raised to the caller.
             releaseHoldFile(9);
             return std::string("done");
         },
         R"({"command":"releaseHoldFile","params":{"handle":9}})", R"({"result":false})", "done"},
        {[] { return B(releaseHoldFiles("u")); }, R"({"command":"releaseHoldFiles","params":{"userId":"u"}})",
         R"({"result":false})", "false"},
        {[] { return B(dropHoldFile("/f")); }, R"({"command":"dropHoldFile","params":{"fileName":"/f"}})",
         R"({"result":false})", "false"},
        {[] { return B(canWriteHoldFile("u", "/f")); },
         R"({"command":"canWriteHoldFile","params":{"fileName":"/f","userId":"u"}})", R"({"return":true})", "true"},
        {[] { return B(registerCreatedFile("S7", "/f", true, 30)); },
         R"({"command":"registerCreatedFile","params":{"file":"/f","neededRemoveWhenClose":true,"sessionId":"S7","timeoutSeconds":30}})",
         R"({"processed":true})", "true"},
        {[] { return B(unregisterCreatedFile("S7", "/f")); },
         R"({"command":"unregisterCreatedFile","params":{"file":"/f","sessionId":"S7"}})", R"({"processed":true})",
         "true"},
        {[] { return B(isCreatedFile("S7", "/f")); },
         R"({"command":"isCreatedFile","params":{"file":"/f","sessionId":"S7"}})", R"({"return":true})", "true"},
        {[] { return B(isCreatedFileToRemove("S7", "/f")); },
         R"({"command":"isCreatedFileToRemove","params":{"file":"/f","sessionId":"S7"}})", R"({"return":false})",
         "false"},
        {[] { return I(reserveFileHandle()); }, R"({"command":"reserveFileHandle"})",
         R"({"result":true,"return":2147483646})", "2147483646"},
        {[] { return B(rollbackFileHandle(5)); }, R"({"command":"rollbackFileHandle","params":{"handle":5}})",
         R"({"result":false})", "false"},
        {[] { return B(setFileHandle("S7", "/f", 2, 0666, 4294967295u, 5)); },
         R"({"command":"setFileHandle","params":{"flag":2,"handle":5,"mode":438,"path":"/f","processHash":4294967295,"sessionId":"S7"}})",
         R"({"result":true})", "true"},
        {handle,
         R"({"command":"getFileHandle","params":{"handle":5,"sessionId":"S7"}})",
         R"({"access_mode":true,"flag":2,"mode":438,"path":"/f","process_hash":7,"result":true,"self_locked":false,"size":100,"whois_locked":"u2"})",
         "/f/2/438/7/100/true/false/u2"},
        {handle,
         R"({"command":"getFileHandle","params":{"handle":5,"sessionId":"S7"}})",
         R"({"access_mode":true,"flag":2,"mode":438,"path":"/f","process_hash":7,"result":false,"self_locked":true,"size":100,"whois_locked":"u2"})",
         "/0/0/0/0/false/false/"},
        {[] { return B(removeFileHandle("S7", 5)); },
         R"({"command":"removeFileHandle","params":{"handle":5,"sessionId":"S7"}})", R"({"result":true})", "true"},
        {[] { return B(setWritingFile("S7", "/f")); },
         R"({"command":"setWritingFile","params":{"path":"/f","sessionID":"S7"}})", R"({"result":true})", "true"},
        {[] { return B(resetWritingFile("S7", "/f")); },
         R"({"command":"resetWritingFile","params":{"path":"/f","sessionID":"S7"}})", R"({"result":false})", "false"},
        {[] { return B(isWritingFile("S7", "/f")); },
         R"({"command":"isWritingFile","params":{"path":"/f","sessionID":"S7"}})",
         R"({"processed":true,"result":true})", "true"},
        {[] { return B(isWritingFile("S7", "/f")); },
         R"({"command":"isWritingFile","params":{"path":"/f","sessionID":"S7"}})",
         R"({"processed":false,"result":false})", "false"},
        {[] { return B(setEncryptSwitchingFile("/f", true)); },
         R"({"command":"setEncryptSwitchingFile","params":{"encrypting":true,"path":"/f"}})", R"({"result":true})",
         "true"},
        {[] {
             releaseEncryptSwitchingFile("/f");
             return std::string("done");
         },
         R"({"command":"releaseEncryptSwitchingFile","params":{"path":"/f"}})", R"({"result":true})", "done"},
        {[] { return B(isEncryptSwitchingFile("/f")); },
         R"({"command":"isEncryptSwitchingFile","params":{"path":"/f"}})", R"({"result":true,"switching":true})",
         "true"},
        {[] { return B(isEncryptSwitchingFile("/f")); },
         R"({"command":"isEncryptSwitchingFile","params":{"path":"/f"}})", R"({"result":true})", "false"},
        {[] { return B(isEncryptSwitchingFile("/f")); },
         R"({"command":"isEncryptSwitchingFile","params":{"path":"/f"}})", R"({"switching":true})", "false"},
        {[] { return B(isExistsTrashFolder("S7", "/d")); },
         R"({"command":"isExistsTrashFolder","params":{"basePath":"/d","sessionId":"S7"}})", R"({"processed":true})",
         "true"},
        {[] { return I(newTrashUID()); }, R"({"command":"newTrashUid"})", R"({"result":true,"uid":41})", "41"},
        {[] { return I(removeTrashFiles("S7", "/d", "/t/d", "/t", true)); },
         R"({"command":"removeTrashFiles","params":{"basePath":"/d","isDirectory":true,"newPath":"/t/d","servicePath":")" +
             root + R"(","sessionId":"S7","trashPath":"/t"}})",
         R"({"result":true,"uid":42})", "42"},
        {[] { return I(vaultRemoveTrashFiles("S7", "/d", "/t/d", "/t", false)); },
         R"({"command":"vaultRemoveTrashFiles","params":{"basePath":"/d","isDirecyory":false,"newPath":"/t/d","servicePath":")" +
             root + R"(","sessionId":"S7","trashPath":"/t"}})",
         R"({"result":"ok","uid":43})", "43"},
    };
    size_t seen = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.request);
        // The reply has to be queued before the call, because the call blocks on its answer.
        hq->script({HqReply{{hqFrame(row.answer + "\n")}}});
        EXPECT_EQ(row.call(), row.value);
        auto got = hq->requests();
        // Stops the test here, since back() on an empty list is undefined and the count would be
        // off for all later rows.
        ASSERT_EQ(got.size(), seen + 1);
        EXPECT_EQ(got.back(), row.request + "\n");
        seen = got.size();
    }
    // Nothing of the in-process state was read or written.
    globalGuard held;
    // These containers are read under the global guard taken just above, which has to stay held
    // through the checks.
    EXPECT_TRUE(clientSessions.empty());
    EXPECT_TRUE(lockFiles.empty());
    EXPECT_TRUE(coauthorFiles.empty());
    EXPECT_TRUE(accessFiles.empty());
    EXPECT_TRUE(holdfile::Snapshot().empty());
    // The reserveFileHandle row returned 2147483646; a seed still at 0 shows that the number came
    // from the answer and not from the local counter.
    EXPECT_EQ(fileHandleSeed, 0);
    // The switching marks have a mutex of their own, so the global guard alone does not cover
    // reading them.
    std::lock_guard marks(encryptSwitchingFilesSync);
    EXPECT_TRUE(encryptSwitchingFiles.empty());
}

// A well-formed frame with a wrongly typed body must end in an exception; falling back to a
// default value would look to the caller like a genuine answer.
TEST_F(SharedStateHq, AnswersThatDoNotDecodeAreRaised) {
    struct Case {
        std::function<void()> call;
        std::string answer;
    };
    // Each answer breaks one type: a bool where vaultRemoveTrashFiles reads a text "result" (the
    // table above uses "ok"), a text for a bool, a fraction for an integer, 4294967296 for a
    // uint32_t whose maximum is 4294967295, a negative number for an unsigned counter, and an
    // array in place of the object.
    const std::vector<Case> cases = {
        {[] { (void)vaultRemoveTrashFiles("S7", "/d", "/t/d", "/t", false); }, R"({"result":true,"uid":43})"},
        {[] { (void)heartbeat("S7"); }, R"({"processed":"yes"})"},
        {[] { (void)reserveFileHandle(); }, R"({"return":1.5})"},
        {[] { (void)getFileHandle("S7", 1); }, R"({"result":true,"mode":4294967296})"},
        {[] { (void)getActiveSessionsInfo(); }, R"({"Sessions":[{"readBytes":-1}]})"},
        {[] { (void)whoisLockedFile("/f"); }, R"([])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        hq->script({HqReply{{hqFrame(c.answer)}}});
        try {
            c.call();
            // Reached only if the call returns normally; it records the failure and lets the
            // remaining cases run.
            ADD_FAILURE() << "not raised";
        } catch (const vesk::Failure& f) {
            // Only the fixed part of the message is looked for, so the text around it may vary
            // with the command or the decoder.
            EXPECT_NE(f.error().text().find("Can't decode the answer of the vornhq"), std::string::npos)
                << f.error().text();
        }
    }
}

// The same scenarios against the in-process state and against the stand-in,
// which answers with that state: both modes must give the same answers.
class SharedStateModes : public vtest::HqTest, public ::testing::WithParamInterface<bool> {};

// One long scenario on a single session, where most steps rely on the state left by earlier ones,
// so reordering them changes the expected answers. The parameter picks the mode, and the
// expectations are identical for both apart from the connection check at the end.
TEST_P(SharedStateModes, Scenarios) {
    const bool onHq = GetParam();
    useHq(onHq);
    const int connectedBefore = hq->connections();
    // `a` serves the lock and hold steps and `b` the co-authoring, access, created-file, handle
    // and mark steps, so a leftover of one group does not disturb the other.
    const std::string a = file("T/a.docx");
    const std::string b = file("T/b.txt");

    // Sessions and mounts.
    const std::string sid = registerClientSession("u1", "10.0.0.1", "mac1", "pc1");
    // Every later step needs this ID, so there is no point in going on without it.
    ASSERT_FALSE(sid.empty());
    // Registering again with the same user, address, MAC and machine name returns the existing
    // session; the list of one session checked below confirms that no second entry was made.
    EXPECT_EQ(registerClientSession("u1", "10.0.0.1", "mac1", "pc1"), sid);
    EXPECT_TRUE(heartbeat(sid));
    EXPECT_FALSE(heartbeat("nobody"));
    EXPECT_TRUE(updateClientSession(sid, "10.0.0.2", "mac1", "pc1"));
    EXPECT_TRUE(sessionValidateCheck(sid, "u1").result);
    EXPECT_FALSE(sessionValidateCheck(sid, "u2").result);
    EXPECT_TRUE(setClientMounted(sid, "X", "/T", true));
    clientMountAnswer m = getClientMountInfo(sid, "X");
    EXPECT_FALSE(m.err);
    EXPECT_EQ(m.serverPath, "/T");
    EXPECT_TRUE(m.overrideManualLockMode);
    EXPECT_TRUE(setClientUnmounted(sid, "X"));
    // After the unmount the letter is unknown, which is reported through `err` and not by an empty
    // path alone.
    EXPECT_TRUE(getClientMountInfo(sid, "X").err);
    EXPECT_TRUE(reportClose(sid, 10, 20));
    auto sessions = getActiveSessionsInfo();
    // Guards the indexing of sessions[0] below.
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].userID, "u1");
    EXPECT_EQ(sessions[0].sessionID, sid);
    EXPECT_EQ(sessions[0].readBytes, 10u);
    EXPECT_EQ(sessions[0].wroteBytes, 20u);

    // Locks.
    EXPECT_EQ(lockFile(a, "u1", sid, true), 1);
    // The results tell the cases apart: 1 for a new lock, -2 when the same user and session
    // already hold it, and -3 for a path that does not exist.
    EXPECT_EQ(lockFile(a, "u1", sid, true), -2);
    EXPECT_EQ(lockFile(a + ".missing", "u1", sid, true), -3);
    EXPECT_EQ(whoisLockedFile(a), "u1");
    // A folder counts as locked while a file below it is: `a` lies in T under this folder. The
    // next line shows that a user's own lock does not count against that user.
    EXPECT_TRUE(isLockedPath(dir.path().string(), ""));
    EXPECT_FALSE(isLockedPath(a, "u1"));
    // Locking a.docx also marks a.pdf, the same name in the same folder with another extension,
    // for this session. The test never creates the PDF, so the mark does not need the file to
    // exist.
    EXPECT_TRUE(isPairLockedFile(sid, dir.path().string() + "/T/a.pdf"));
    EXPECT_TRUE(resetPairLockedFile(sid, dir.path().string() + "/T/a.pdf"));
    EXPECT_TRUE(resetAllPairLockedFiles(sid));
    // The repeated lockFile that answered -2 must not have added a second entry.
    EXPECT_EQ(getUsingFiles("u1"), std::vector<std::string>{a});
    EXPECT_EQ(unlockFile(a, "u1", false), 1);
    EXPECT_EQ(whoisLockedFile(a), "");
    EXPECT_EQ(lockFile(a, "u1", sid, true), 1);
    EXPECT_TRUE(unlockFileForcely(a));
    EXPECT_TRUE(unlockAllFiles("u1"));

    // Co-authoring and access marks.
    EXPECT_TRUE(setCoauthorFile(b, "u1", true));
    // The mark is exclusive even against its own holder: the same user gets false the second time.
    EXPECT_FALSE(setCoauthorFile(b, "u1", true));
    EXPECT_TRUE(isCoauthorFile(b));
    EXPECT_EQ(ownerCoauthorFile(b), "u1");
    EXPECT_TRUE(releaseCoauthorFile(b, "u1", false));
    EXPECT_FALSE(isCoauthorFile(b));
    EXPECT_TRUE(setAccessFile(b, "u1", sid));
    EXPECT_TRUE(isAccessFile(b, "u1"));
    EXPECT_FALSE(isAccessFile(b, "u2"));
    EXPECT_TRUE(resetAccessFile(b, "u1"));
    EXPECT_FALSE(resetAccessFile(b, "u1"));

    // Holds.
    EXPECT_TRUE(holdFile(11, 0, a, "u1", true));
    // A hold excludes other users, not other handles: u1 already holds `a` through handle 11 and
    // may reserve it through 12, while u2 is refused with 13.
    EXPECT_TRUE(reserveWriteHoldFile(12, "u1", a));
    EXPECT_FALSE(reserveWriteHoldFile(13, "u2", a));
    EXPECT_FALSE(canWriteHoldFile("u2", a));
    EXPECT_TRUE(canWriteHoldFile("u1", a));
    // This frees handle 11 only; handle 12 was reserved on the same file, so the drop by file name
    // follows before u2 is expected to be able to write.
    releaseHoldFile(11);
    EXPECT_TRUE(dropHoldFile(a));
    EXPECT_TRUE(canWriteHoldFile("u2", a));
    EXPECT_TRUE(holdFile(14, 0, a, "u1", true));
    // The third way to let go, by user: it must cover handle 14 without being given the handle or
    // the file.
    EXPECT_TRUE(releaseHoldFiles("u1"));
    EXPECT_TRUE(canWriteHoldFile("u2", a));

    // Created files and handles.
    EXPECT_TRUE(registerCreatedFile(sid, b, true, 0));
    EXPECT_TRUE(isCreatedFile(sid, b));
    EXPECT_TRUE(isCreatedFileToRemove(sid, b));
    EXPECT_TRUE(unregisterCreatedFile(sid, b));
    EXPECT_FALSE(isCreatedFile(sid, b));
    const int64_t h = reserveFileHandle();
    EXPECT_GE(h, 1);
    EXPECT_TRUE(rollbackFileHandle(h));
    // A rolled-back number is handed out again, so the next reservation returns the same `h`.
    EXPECT_EQ(reserveFileHandle(), h);
    EXPECT_TRUE(setFileHandle(sid, b, 2, 0666, 77, h));
    fileHandleAnswer fh = getFileHandle(sid, h);
    EXPECT_EQ(fh.path, b);
    EXPECT_EQ(fh.flag, 2);
    EXPECT_EQ(fh.mode, 0666u);
    EXPECT_EQ(fh.processHash, 77u);
    // No size was passed to setFileHandle, so the 1 comes from a stat of `b` where the record is
    // kept.
    EXPECT_EQ(fh.size, 1);
    EXPECT_TRUE(removeFileHandle(sid, h));
    // An unknown handle is not an error here; callers have to test for the empty path.
    EXPECT_EQ(getFileHandle(sid, h).path, "");

    // Marks.
    EXPECT_TRUE(setWritingFile(sid, b));
    EXPECT_TRUE(isWritingFile(sid, b));
    EXPECT_TRUE(resetWritingFile(sid, b));
    EXPECT_FALSE(isWritingFile(sid, b));
    // An unknown session answers false rather than raising.
    EXPECT_FALSE(isWritingFile("nobody", b));
    EXPECT_TRUE(setEncryptSwitchingFile(b, true));
    // A path has one switching mark at a time, so even an identical second request is refused
    // until the release below.
    EXPECT_FALSE(setEncryptSwitchingFile(b, true));
    EXPECT_TRUE(isEncryptSwitchingFile(b));
    releaseEncryptSwitchingFile(b);
    EXPECT_FALSE(isEncryptSwitchingFile(b));

    // Trash.
    const int64_t uid = newTrashUID();
    EXPECT_GE(uid, 1);
    EXPECT_EQ(newTrashUID(), uid + 1);
    EXPECT_FALSE(isExistsTrashFolder(sid, "/T/gone"));
    // Trash moves draw from the same counter as newTrashUID. If the first call gave 1, the second
    // gave 2 and this one must give 3.
    EXPECT_EQ(removeTrashFiles(sid, "/T/gone", "/T/.trash/gone", "/T/.trash", false), uid + 2);
    EXPECT_TRUE(isExistsTrashFolder(sid, "/T/gone"));

    EXPECT_TRUE(unregisterClientSession(sid));
    EXPECT_FALSE(heartbeat(sid));
    // Shows that the chosen mode was really in use. Without it both runs could take the same route
    // and still agree on every answer.
    if (onHq) {
        EXPECT_GT(hq->connections(), connectedBefore);
    } else {
        EXPECT_EQ(hq->connections(), connectedBefore);
        EXPECT_TRUE(hq->requests().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(InProcessAndHeadquarters, SharedStateModes, ::testing::Values(false, true));

class SharedStateWaits : public vtest::HqTest, public ::testing::WithParamInterface<bool> {};

// Both marks are set first, so a wait that returns at once does so because of the settings and not
// because there was nothing to wait for. Encryption is then turned on, and a second thread has to
// stay blocked until each mark is cleared in turn.
TEST_P(SharedStateWaits, WaitsReturnAtOnceWithoutEncryptionAndAfterTheMarkIsCleared) {
    useHq(GetParam());
    auto& info = common.VornServerInfo;
    info.ServerInfo.KelmApplianceMode = false;
    info.ServersideEncryption.UseServersideEncryption = false;
    const std::string path = file("w.txt");
    const std::string sid = registerClientSession("u1", "10.0.0.1", "mac1", "");
    ASSERT_TRUE(setWritingFile(sid, path));
    ASSERT_TRUE(setEncryptSwitchingFile(path, true));
    // A wait that polled even once in headquarters mode would raise this count.
    const size_t asked = hq->requests().size();
    waitForWritingFile(sid, path);
    waitForEncryptSwitchingFile(path);
    EXPECT_EQ(hq->requests().size(), asked);  // not even asked

    // Either setting is enough to make the waits real, so the appliance mode stays off.
    info.ServersideEncryption.UseServersideEncryption = true;
    // The waits sleep between polls, so a test clock lets this thread decide when the next poll
    // happens. It has to be installed before the writer thread starts, or the first sleep could
    // use real time.
    auto clock = std::make_shared<vesk::TestClock>(std::chrono::system_clock::now());
    vesk::ScopedClock scoped(clock);
    // Counts the waits that have returned: 0 while the writing mark blocks, 1 while the switching
    // mark blocks, 2 at the end.
    std::atomic<int> done{0};
    std::thread writer([&] {
        waitForWritingFile(sid, path);
        ++done;
        waitForEncryptSwitchingFile(path);
        ++done;
    });
    // Blocks until the writer is asleep inside the first wait; checking `done` earlier could see 0
    // merely because the thread had not started.
    ASSERT_TRUE(clock->waitForSleepers(1));
    EXPECT_EQ(done.load(), 0);
    ASSERT_TRUE(resetWritingFile(sid, path));
    // Read before the clock moves, so the writer's next sleep is certain to be counted as a new
    // one. Reading it after the advance could already include that sleep, and the wait for calls +
    // 1 would then expect one too many.
    const long calls = clock->sleepCalls();
    clock->advance(std::chrono::milliseconds(10));
    // The writing mark is gone when the writer wakes, so its next sleep belongs to the second
    // wait, and `done` has already been raised to 1 by then.
    ASSERT_TRUE(clock->waitForSleepCalls(calls + 1));  // now waiting for the switching mark
    EXPECT_EQ(done.load(), 1);
    // The mark is cleared before the advance so that the poll this advance triggers finds it gone;
    // in the other order the writer would sleep again with nobody left to move the clock, and join
    // would hang.
    releaseEncryptSwitchingFile(path);
    clock->advance(std::chrono::milliseconds(10));
    writer.join();
    EXPECT_EQ(done.load(), 2);
}

// The statistic follows calls, not distinct sessions: each registration adds one, even when it
// returns an existing session, and an unregistration takes one off. From a start of 0 it goes 1,
// 2, 1, although no session is left at the end.
TEST_P(SharedStateWaits, ClientSessionsCountMoves) {
    useHq(GetParam());
    auto count = [] { return common.stat->Get(statNames::ClientSessions)->count; };
    // Compared against a baseline, so the test does not depend on the statistic starting at zero.
    const int64_t start = count();
    const std::string sid = registerClientSession("u1", "10.0.0.1", "mac1", "");
    EXPECT_EQ(count(), start + 1);
    EXPECT_EQ(registerClientSession("u1", "10.0.0.1", "mac1", ""), sid);  // the same session, counted again
    EXPECT_EQ(count(), start + 2);
    EXPECT_TRUE(unregisterClientSession(sid));
    EXPECT_EQ(count(), start + 1);
}

INSTANTIATE_TEST_SUITE_P(InProcessAndHeadquarters, SharedStateWaits, ::testing::Values(false, true));

}  // namespace
