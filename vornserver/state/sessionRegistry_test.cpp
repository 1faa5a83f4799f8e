/*
 * Exercises the session registry through its public calls and looks into its two maps where the
 * calls alone cannot show the effect. The tests follow a session from registration through
 * updates, mounts and counters to its removal, and the last one ties that path to the file holds.
 * Expected IDs are literal numbers counted from 1, so each test depends on starting with an empty
 * registry and a reset seed. Where a test reads a record directly it takes globalGuard itself, and
 * does so after the registry calls or in a block of its own, because those calls take globalSync
 * too.
 */
#include "vornserver/state/sessionRegistry.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "vornserver/state/fileHandles.h"
#include "vornserver/state/holdfile.h"
#include "vornserver/state/holds.h"
#include "vornserver/state/state_testing.h"

namespace vorn {
namespace {

class SessionTest : public vtest::StateTest {
protected:
    // Counts the index entries under a guard that ends on return, so a test can go on calling the
    // registry afterwards.
    size_t indexEntries() {
        globalGuard held;
        return clientSessionIDs.size();
    }
};

// The key is the pair: the same MAC under another user gives "2", the same user with another MAC
// gives "3", and the repeated pair returns "1" despite its new address and machine name.
TEST_F(SessionTest, IdsCountFromOneAndAreSharedByUserAndMac) {
    EXPECT_EQ(hqRegisterClientSession("u1", "10.0.0.1", "aa:bb", "pc1"), "1");
    EXPECT_EQ(hqRegisterClientSession("u2", "10.0.0.2", "aa:bb", "pc2"), "2");
    EXPECT_EQ(hqRegisterClientSession("u1", "10.0.0.9", "aa:bb", "other"), "1");
    EXPECT_EQ(hqRegisterClientSession("u1", "10.0.0.1", "cc:dd", "pc3"), "3");
    EXPECT_EQ(hqRegisterClientSession("u1", "10.0.0.1", "", ""), "4");
    EXPECT_EQ(hqRegisterClientSession("u1", "10.0.0.5", "", "x"), "4");

    // The record keeps what it was first registered with.
    globalGuard held;
    // The guard is already held here and stays until the test ends, which keeps the pointer valid
    // for the checks below.
    clientSession* s = findClientSession(held, "1");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->clientAddress, "10.0.0.1");
    EXPECT_EQ(s->machineName, "pc1");
    EXPECT_EQ(s->userMAC(), "u1:aa:bb");
    // An empty MAC is a key like any other, which is why the last two registrations shared session
    // "4".
    EXPECT_EQ(clientSessionIDs.at("u1:"), "4");
}

TEST_F(SessionTest, UnregisteredIdIsNeverReusedAndUnknownEverywhere) {
    std::string id = hqRegisterClientSession("u1", "a", "m", "");
    hqUnregisterClientSession(id, false);
    EXPECT_FALSE(hqHeartbeat(id));
    EXPECT_FALSE(hqUpdateClientSession(id, "a", "m", ""));
    EXPECT_FALSE(hqSessionValidateCheck(id, "u1").result);
    // The same user and MAC get a fresh number because unregistering removed the index entry but
    // did not turn back the seed.
    EXPECT_EQ(hqRegisterClientSession("u1", "a", "m", ""), "2");

    hqUnregisterClientSession("999", false);  // unknown: a warning, nothing else
    hqUnregisterClientSession("", false);
    EXPECT_EQ(hqGetActiveSessions().size(), 1u);
}

// Session "1" is indexed under "u1:", and the update changes its MAC to "11:22" but not that key.
// Removal by a key rebuilt from the record would look for "u1:11:22" and miss it.
TEST_F(SessionTest, UnregisterAfterMacUpdateLeavesNoIndexEntry) {
    std::string id = hqRegisterClientSession("u1", "a", "", "");
    ASSERT_TRUE(hqUpdateClientSession(id, "b", "11:22", "pc"));
    std::string other = hqRegisterClientSession("u2", "a", "", "");
    hqUnregisterClientSession(id, false);
    EXPECT_EQ(indexEntries(), 1u) << "only u2's entry stays";
    // A leftover "u1:" entry would hand out the removed session "1" here; "2" went to u2, so the
    // next new ID is "3".
    EXPECT_EQ(hqRegisterClientSession("u1", "a", "", ""), "3");
    EXPECT_EQ(hqRegisterClientSession("u2", "a", "", ""), other);
}

TEST_F(SessionTest, UpdateReplacesTheThreeFieldsEmptyOnesIncluded) {
    std::string id = hqRegisterClientSession("u1", "a", "m", "pc");
    EXPECT_FALSE(hqUpdateClientSession("", "b", "n", "q"));
    ASSERT_TRUE(hqUpdateClientSession(id, "b", "", ""));
    // The listing takes its own guard, so it is read before the test takes one for the direct look
    // at the record.
    auto list = hqGetActiveSessions();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].macAddress, "");
    EXPECT_EQ(list[0].machineName, "");
    globalGuard held;
    EXPECT_EQ(findClientSession(held, id)->clientAddress, "b");
    EXPECT_EQ(clientSessionIDs.count("u1:m"), 1u) << "the index keeps its entries";
}

TEST_F(SessionTest, ValidityAnswers) {
    std::string id = hqRegisterClientSession("u1", "a", "m", "");
    // The rows cover a match, a wrong owner, an unknown ID and an empty ID; the last two get the
    // same message.
    struct Case {
        std::string sessionID, userID;
        bool result;
        std::string message;
    } cases[] = {
        {id, "u1", true, ""},
        {id, "u2", false, "user ID mismatch"},
        {"77", "u1", false, "Invalid session ID"},
        {"", "u1", false, "Invalid session ID"},
    };
    for (const Case& c : cases) {
        sessionValidity v = hqSessionValidateCheck(c.sessionID, c.userID);
        EXPECT_EQ(v.result, c.result) << c.sessionID << "/" << c.userID;
        EXPECT_EQ(v.message, c.message) << c.sessionID << "/" << c.userID;
    }
}

TEST_F(SessionTest, MountedDrives) {
    std::string id = hqRegisterClientSession("u1", "a", "m", "");
    EXPECT_TRUE(hqSetClientMounted(id, "X", "/s/one", false));
    // Mounting the same letter again replaces both the path and the flag, as the answer below
    // shows.
    EXPECT_TRUE(hqSetClientMounted(id, "X", "/s/two", true));
    clientMountAnswer m = hqGetClientMountInfo(id, "X");
    EXPECT_FALSE(m.err);
    EXPECT_EQ(m.serverPath, "/s/two");
    EXPECT_TRUE(m.overrideManualLockMode);

    // "Y" was never mounted, yet the call succeeds because the session exists.
    EXPECT_TRUE(hqSetClientUnmounted(id, "Y"));
    EXPECT_TRUE(hqSetClientUnmounted(id, "X"));
    EXPECT_FALSE(hqSetClientMounted("", "X", "/s", false));
    EXPECT_FALSE(hqSetClientMounted("9", "X", "/s", false));
    EXPECT_FALSE(hqSetClientUnmounted("", "X"));
    EXPECT_FALSE(hqSetClientUnmounted("9", "X"));

    // The rows follow the order of the checks: empty ID, unknown session, unknown letter. The "X"
    // row relies on the unmount above.
    struct Case {
        std::string sessionID, letter, error;
    } cases[] = {
        {"", "X", "SessionID required!"},
        {"9", "X", "Can't find the session"},
        {id, "X", "Can't find the drive information"},
        {id, "x", "Can't find the drive information"},
    };
    for (const Case& c : cases) {
        clientMountAnswer a = hqGetClientMountInfo(c.sessionID, c.letter);
        ASSERT_TRUE(a.err) << c.sessionID << "/" << c.letter;
        EXPECT_EQ(a.err.text(), c.error);
        EXPECT_EQ(a.serverPath, "");
    }
}

TEST_F(SessionTest, CountersListingsAndPairLockResets) {
    std::string a = hqRegisterClientSession("u1", "a", "m1", "pc");
    std::string b = hqRegisterClientSession("u1", "a", "m2", "");
    std::string c = hqRegisterClientSession("u2", "a", "m1", "");
    hqReportClose(a, 10, 20);
    // Written bytes go from 20 to 20 + (2^64 - 1), which wraps to 19; read bytes are 10 + 5 = 15.
    hqReportClose(a, 5, UINT64_MAX);  // wraps
    hqReportClose("404", 1, 1);
    EXPECT_TRUE(hqHeartbeat(a));

    auto ids = hqGetSessionID("u1");
    // The registry lists sessions in no fixed order, so the IDs are sorted before the comparison;
    // "1" and "2" also sort as text in that order.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{a, b}));
    EXPECT_TRUE(hqGetSessionID("nobody").empty());

    auto list = hqGetActiveSessions();
    ASSERT_EQ(list.size(), 3u);
    auto it = std::find_if(list.begin(), list.end(), [&](const sessionMap& m) { return m.sessionID == a; });
    ASSERT_NE(it, list.end());
    EXPECT_EQ(it->readBytes, 15u);
    EXPECT_EQ(it->wroteBytes, 19u);
    EXPECT_EQ(it->machineName, "pc");
    EXPECT_EQ(it->macAddress, "m1");

    {
        // The locked paths are planted directly in the record. The block releases the guard before
        // the reset calls, which take globalSync themselves.
        globalGuard held;
        findClientSession(held, c)->pairLockedFiles = {"/p/1", "/p/2"};
    }
    EXPECT_TRUE(hqResetPairLockedFile(c, "/p/1"));
    {
        globalGuard held;
        EXPECT_EQ(findClientSession(held, c)->pairLockedFiles, (std::set<std::string>{"/p/2"}));
    }
    EXPECT_TRUE(hqResetAllPairLockedFiles(c));
    // An unknown session is the case where the resets answer false.
    EXPECT_FALSE(hqResetAllPairLockedFiles("404"));
    EXPECT_FALSE(hqResetPairLockedFile("404", "/p/2"));
    globalGuard held;
    EXPECT_TRUE(findClientSession(held, c)->pairLockedFiles.empty());
}

// A web login registers a second session of the same user: the desktop
// client's write hold behind its open handle stays, a stale hold goes.
TEST_F(SessionTest, NewRegistrationKeepsHoldsOfOtherSessionsOpenHandles) {
    std::string desktop = hqRegisterClientSession("u1", "10.0.0.1", "aa", "pc");
    int64_t h = hqReserveFileHandle();
    ASSERT_TRUE(hqReserveWriteHoldFile(h, "u1", "/s/open.doc"));
    // This puts the handle among the desktop session's file handles, which is what spares its hold
    // at the next registration and drops it when the session goes.
    ASSERT_TRUE(hqSetFileHandle(desktop, "/s/open.doc", 2, 0666, 0, h));
    hqHoldFile(900, holdfile::ReadHold, "/s/stale.doc", "u1", true);  // no session has handle 900

    std::string web = hqRegisterClientSession("u1", "127.0.0.1", "server-mac", "");
    EXPECT_NE(web, desktop);
    // User u2 failing to reserve the path shows that u1's write hold is still there; the next
    // check shows that the hold of handle 900 is gone.
    EXPECT_FALSE(hqReserveWriteHoldFile(hqReserveFileHandle(), "u2", "/s/open.doc"));
    EXPECT_TRUE(hqCanWriteHoldFile("u2", "/s/stale.doc"));

    // Finding the existing session drops nothing.
    hqHoldFile(901, holdfile::ReadHold, "/s/other.doc", "u1", true);
    // The existing session is returned before the clean-up is reached, so even the hold of handle
    // 901, which no session recorded, survives.
    EXPECT_EQ(hqRegisterClientSession("u1", "127.0.0.1", "server-mac", ""), web);
    EXPECT_FALSE(hqCanWriteHoldFile("u2", "/s/other.doc"));

    // Releasing the web session drops only holds of its own handles.
    hqUnregisterClientSession(web, false);
    // The web session recorded no handles, so its removal has no holds to delete and the desktop's
    // hold still blocks u2.
    EXPECT_FALSE(hqReserveWriteHoldFile(hqReserveFileHandle(), "u2", "/s/open.doc"));

    // Unregistering the desktop session drops the hold of its handle.
    hqUnregisterClientSession(desktop, false);
    EXPECT_TRUE(hqReserveWriteHoldFile(hqReserveFileHandle(), "u2", "/s/open.doc"));
}

}  // namespace
}  // namespace vorn
