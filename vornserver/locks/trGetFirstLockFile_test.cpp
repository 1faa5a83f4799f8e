/*
 * Checks the lock lists, the lock policy requests and the list of files in use by running the
 * requests on test sessions. Rows go straight into the lock and hold tables, or through the shared
 * lock functions, and the answer fields are then compared. The cursor lives in the session: LP03
 * fills it and gives the first entry, and each LP04 gives the next until one fails. The lock
 * policy is global, so the fixture saves and restores it around each test.
 */
#include "vornserver/locks/trGetFirstLockFile.h"

#include <gtest/gtest.h>

#include "testing/metaTest.h"
#include "vornserver/locks/trGetLockPolicy.h"
#include "vornserver/locks/trGetLockPolicyCount.h"
#include "vornserver/locks/trGetNextLockFile.h"
#include "vornserver/locks/trGetUserLockFiles.h"
#include "vornserver/locks/trGetUsingFiles.h"
#include "vornserver/storage/storagePath.h"

namespace vorn {
namespace {

class LockListTest : public vtest::MetaTest {
protected:
    void SetUp() override {
        vtest::MetaTest::SetUp();
        savedPolicy = common.LockPolicyInfo;
    }
    void TearDown() override {
        // Policy tests clear and refill this global, so the copy taken in SetUp goes back before
        // the base fixture is torn down.
        common.LockPolicyInfo = savedPolicy;
        vtest::MetaTest::TearDown();
    }
    // Any table name other than lock_file writes to hold_file. A failed ASSERT in here returns
    // from this helper only, and the test goes on with its next line.
    void row(const char* table, const std::string& user, const std::string& path, const std::string& since) {
        if (std::string(table) == "lock_file") {
            ASSERT_FALSE(
                common.db.Exec("insert into lock_file(user_id, file, since) values(?, ?, ?)", user, path, since).err);
        } else {
            // The handle is raised before use, so the first hold row gets 1001 and no two rows of
            // one test share a handle.
            ASSERT_FALSE(
                common.db
                    .Exec("insert into hold_file(user_id, file_hash, file, since, handle, type) values(?, 0, ?, "
                          "?, ?, 1)",
                          user, path, since, ++handle)
                    .err);
        }
    }
    // Every entry LP03 and the LP04 after it hand out, then the LP04 past the end.
    std::vector<std::string> walk(session& who, const std::string& prefix, bool holds) {
        std::vector<std::string> out;
        auto first = run<trGetFirstLockFile>(who, [&](trGetFirstLockFile& t) {
            t.path.v = prefix;
            t.includeInstantLock.set(holds);
        });
        // When LP03 fails, its message becomes the only element, so a test can compare an empty
        // listing with the same call as a full one.
        if (!first->result.get()) {
            out.push_back(first->resultText.v);
            return out;
        }
        out.push_back(first->filePath.v + " " + first->userID.v + " " + first->userName.v);
        for (;;) {
            auto next = run<trGetNextLockFile>(who);
            if (!next->result.get()) {
                // Running past the end is a failure with an empty message, which leaves only the
                // user prefix. The name comes from who, as the walk is run for both users.
                EXPECT_EQ(next->resultText.v, "User[" + getUserName(who.userID) + "]: ");
                break;
            }
            out.push_back(next->filePath.v + " " + next->userID.v + " " + next->userName.v);
        }
        // The cursor queries have no order by, so the entries are sorted before they are compared.
        std::sort(out.begin(), out.end());
        return out;
    }

    config::lockPolicy savedPolicy;
    int64_t handle = 1000;
};

TEST_F(LockListTest, PolicyCountReleasesHolds) {
    common.LockPolicyInfo.DocumentInfos.clear();
    const std::string a = full(file("a.txt"));
    // The hold by u1 must first keep u2 from writing, or the last check of this test would prove
    // nothing.
    ASSERT_TRUE(holdFile(reserveFileHandle(), 1, a, "u1", false));
    ASSERT_FALSE(canWriteHoldFile("u2", a));
    auto t = run<trGetLockPolicyCount>(*s);
    EXPECT_TRUE(t->result.get());
    EXPECT_EQ(t->count.v, 0);
    // Asking for the count released u1's hold as a side effect, so u2 may write again.
    EXPECT_TRUE(canWriteHoldFile("u2", a));
}

TEST_F(LockListTest, PolicyEntries) {
    common.LockPolicyInfo.DocumentInfos.clear();
    for (auto [ext, module, warn] : {std::tuple{"doc", "WINWORD.EXE", false}, {"hwp", "Hwp.exe", true}}) {
        config::document d;
        d.Ext = ext;
        d.Module = module;
        d.AlwaysWarning = warn;
        common.LockPolicyInfo.DocumentInfos.push_back(d);
    }
    EXPECT_EQ(run<trGetLockPolicyCount>(*s)->count.v, 2);
    // Indexes start at zero, so 1 is the second entry, hwp.
    auto second = run<trGetLockPolicy>(*s, [](trGetLockPolicy& t) { t.index.v = 1; });
    EXPECT_TRUE(second->result.get());
    EXPECT_EQ(second->ext.v, "hwp");
    EXPECT_EQ(second->module.v, "Hwp.exe");
    EXPECT_EQ(second->alwaysWarning.v, "1");
    // With two entries the valid indexes are 0 and 1; these are the nearest values outside on
    // either side.
    for (int16_t index : {-1, 2}) {
        auto t = run<trGetLockPolicy>(*s, [&](trGetLockPolicy& t) { t.index.v = index; });
        EXPECT_FALSE(t->result.get());
        EXPECT_EQ(t->resultText.v, fmt::sprintf("User[Una]: Can't find a lock policy by index %d", index));
    }
}

TEST_F(LockListTest, WalkWithHoldsUnitedOnce) {
    const std::string r = root + "/meta";
    // The SQL union merges rows only when user, file and time all agree, so the lock and the hold
    // on a.txt must carry the same time.
    row("lock_file", "u1", r + "/a.txt", "2024-01-02 03:04:05");
    row("hold_file", "u1", r + "/a.txt", "2024-01-02 03:04:05");  // the same row: shown once
    row("hold_file", "u2", r + "/b.txt", "2024-01-02 03:04:05");
    row("lock_file", "u2", r + "/sub/c.txt", "2024-01-02 03:04:06");
    row("lock_file", "u2", root + "/elsewhere.txt", "2024-01-02 03:04:06");

    EXPECT_EQ(walk(*s, r, true),
              (std::vector<std::string>{r + "/a.txt u1 Una", r + "/b.txt u2 Dov", r + "/sub/c.txt u2 Dov"}));
    EXPECT_EQ(walk(*s, r, false), (std::vector<std::string>{r + "/a.txt u1 Una", r + "/sub/c.txt u2 Dov"}));
    EXPECT_EQ(walk(*s, root + "/nothing", true), std::vector<std::string>{"User[Una]: There is no lock file"});
    // An empty prefix selects every row.
    EXPECT_EQ(walk(*s, "", false).size(), 3u);
    // LIKE wildcards stay what they are in the pattern language.
    EXPECT_EQ(walk(*s, r + "/_.txt", false), std::vector<std::string>{r + "/a.txt u1 Una"});

    // Only sub/c.txt lies under this prefix, so the first entry is known without sorting, and its
    // second, 06, differs from that of a.txt and b.txt.
    auto first = run<trGetFirstLockFile>(*s, [&](trGetFirstLockFile& t) { t.path.v = r + "/sub"; });
    EXPECT_EQ(first->since.v.substr(0, 19), "2024-01-02T03:04:06");
}

// No LP03 has run on this session, so LP04 answers exactly as it does past the end of a list.
TEST_F(LockListTest, NextBeforeFirst) {
    auto t = run<trGetNextLockFile>(*s);
    EXPECT_FALSE(t->result.get());
    EXPECT_EQ(t->resultText.v, "User[Una]: ");
}

TEST_F(LockListTest, SecretFolderRowsHiddenFromAnOutsider) {
    const std::string r = root + "/meta";
    row("lock_file", "u2", r + "/SECRET_hr/pay.xls", "2024-01-02 03:04:05");
    row("lock_file", "u2", r + "/open.txt", "2024-01-02 03:04:05");
    vtest::registerSecretFolder("O1", r + "/SECRET_hr", {"u2"});
    EXPECT_EQ(walk(*s, r, false), std::vector<std::string>{r + "/open.txt u2 Dov"});
    EXPECT_EQ(walk(*other, r, false).size(), 2u);
    // Hidden rows are dropped after the query, and a list emptied that way gives the same answer
    // as a prefix without locks.
    EXPECT_EQ(walk(*s, r + "/SECRET_hr", false), std::vector<std::string>{"User[Una]: There is no lock file"});
}

TEST_F(LockListTest, UserLocksCutTheRootPrefix) {
    const std::string outside = "/not-under-root/x.txt";
    row("lock_file", "u1", root + "/a/b.txt", "2024-01-02 03:04:05");
    row("lock_file", "u1", outside, "2024-01-02 03:04:05");
    // This path begins with the root's text but not with the root folder, so it must come back
    // uncut.
    row("lock_file", "u1", root + "0/look-alike.txt", "2024-01-02 03:04:05");
    row("lock_file", "u1", "/s", "2024-01-02 03:04:05");  // shorter than the root
    row("lock_file", "u2", root + "/theirs.txt", "2024-01-02 03:04:05");
    auto t = run<trGetUserLockFiles>(*s);
    EXPECT_TRUE(t->result.get());
    // Five rows were written, and the one of u2 is left out.
    ASSERT_EQ(t->lockFiles.cnt, 4u);

    // Read the rows back as a client would.
    packet p;
    ASSERT_FALSE(t->lockFiles.lodge(p));
    varArray back;
    varText path, since;
    // The element fields must stand in the order in which the rows were written: path, then since.
    back.vars = {&path, &since};
    p.cp = 0;
    back.withdraw(p);
    std::vector<std::string> got;
    // The array keeps its rows in a packet of its own, which is read from its start as well.
    back.packet.cp = 0;
    for (uint32_t i = 0; i < back.cnt; ++i) {
        path.withdraw(back.packet);
        since.withdraw(back.packet);
        got.push_back(path.v);
        EXPECT_EQ(since.v.substr(0, 19), "2024-01-02T03:04:05");
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"/a/b.txt", "/not-under-root/x.txt", "/s", root + "0/look-alike.txt"}));

    auto none = run<trGetUserLockFiles>(*other, {});
    EXPECT_TRUE(none->result.get());
}

TEST_F(LockListTest, UsingFiles) {
    auto empty = run<trGetUsingFiles>(*s);
    EXPECT_TRUE(empty->result.get());
    EXPECT_EQ(empty->count.v, 0);
    EXPECT_EQ(empty->files.v, "");

    const std::string a = file("a.txt");
    const std::string b = file("b.txt");
    const std::string c = file("c.txt");
    ASSERT_EQ(lockFile(full(a), "u1", s->sessionID, true), 1);
    ASSERT_EQ(lockFile(full(b), "u1", s->sessionID, true), 1);
    ASSERT_EQ(lockFile(full(c), "u1", s->sessionID, true), 1);
    ASSERT_TRUE(registerCreatedFile(s->sessionID, full(c), false, 3600));  // still created here: left out
    auto t = run<trGetUsingFiles>(*s);
    EXPECT_EQ(t->count.v, 2);
    std::vector<std::string> names;
    for (size_t from = 0;;) {
        const size_t bar = t->files.v.find('|', from);
        // For the last name bar is npos, so the length is huge and substr stops at the end of the
        // text.
        names.push_back(t->files.v.substr(from, bar - from));
        if (bar == std::string::npos) break;
        from = bar + 1;
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{a, b}));
}

TEST_F(LockListTest, UsingFilesTooLongIsRefused) {
    // Long paths under the root: their joined list passes the 16-bit length.
    const std::string longName(200, 'n');
    // Each client path is /meta/ plus 200 letters and one to three digits. With the 339 separators
    // that makes 71289 characters, above 65535, while 340 files still fit the 16-bit count.
    for (int i = 0; i < 340; ++i)
        row("lock_file", "u1", fmt::sprintf("%s/meta/%s%d", root, longName, i), "2024-01-02 03:04:05");
    auto t = run<trGetUsingFiles>(*s);
    EXPECT_FALSE(t->result.get());
    EXPECT_EQ(t->resultText.v, "User[Una]: Too many files in use to list: 340 files");
    // The list is left empty rather than cut short.
    EXPECT_EQ(t->files.v, "");
}

}  // namespace
}  // namespace vorn
