#include "vornserver/files/trClose.h"

#include <gtest/gtest.h>

#include "testing/hqserver.h"
#include "testing/testpool.h"
#include "vesk/database/xsql.h"
#include "vornserver/files/files_testing.h"
#include "vornserver/hq/hqcall.h"
#include "vornserver/protection/noentry.h"
#include "vornserver/protocol/logOnDB.h"
#include "vornserver/state/holdfile.h"

namespace vorn {
namespace {

using namespace filestest;

bool holds(int64_t handle) {
    for (const auto& h : holdfile::Snapshot()) {
        if (h.handle == handle) return true;
    }
    return false;
}

TEST(Close, WritesTheHandlesTotalsAndForgetsIt) {
    storageDir dir;
    connection conn;
    const reply made = openFile(conn.s, {.path = dir.path("a.txt")});
    ASSERT_TRUE(made.ok) << made.text;
    ASSERT_TRUE(holds(made.value));
    const std::string& root = vtest::serverEnv().storageRoot;
    const auto rows = [&] {
        auto [r, err] = common.db.Query("select dl_type, dl_size from data_log where dl_filepath = ? and dl_type in "
                                        "('FR', 'CP') order by idx",
                                        dir.server("a.txt").substr(root.size()));
        EXPECT_FALSE(err) << err.text();
        std::vector<std::string> out;
        while (r.Next()) out.push_back(r.StringAt(0) + " " + r.StringAt(1));
        return out;
    };

    // Totals past the column's range are written as its largest value, and
    // the row after them is not held back.
    const uint64_t readBytes = (uint64_t{5} << 32) + 7, wroteBytes = (uint64_t{0xffffffff} << 32) + 0xfffffffe;
    const reply closed = closeFile(conn.s, made.value, readBytes, wroteBytes);
    EXPECT_TRUE(closed.ok) << closed.text;
    EXPECT_EQ(closed.text, "success");
    EXPECT_EQ(rows(), (std::vector<std::string>{"FR 21474836487", "CP 9223372036854775807"}));
    EXPECT_TRUE(conn.s.rwlog->files.empty()) << "written at the close, not left for the session";
    EXPECT_EQ(keptFileActions(), 0u);
    EXPECT_FALSE(holds(made.value));
    EXPECT_TRUE(getFileHandle(conn.s.sessionID, made.value).path.empty());
    EXPECT_FALSE(isCreatedFile(conn.s.sessionID, dir.server("a.txt")));

    const reply twice = closeFile(conn.s, made.value, 1, 1);
    EXPECT_TRUE(twice.ok) << "a second close takes the unknown-handle way";
    EXPECT_EQ(rows().size(), 2u) << "and counts nothing";
    EXPECT_TRUE(refusedWith(readFile(conn.s, made.value, 0, 1), "The file handle is invalid"));
}

TEST(Close, UnknownHandleReleasesOnlyTheUsersOwnHold) {
    storageDir dir;
    connection conn, other("u2");
    vtest::writeFile(dir.server("a.txt"), "x");
    vtest::writeFile(dir.server("b.txt"), "x");
    const reply theirs = openFile(other.s, {.path = dir.path("a.txt"), .existOnly = true});
    ASSERT_TRUE(theirs.ok);
    EXPECT_TRUE(closeFile(conn.s, theirs.value).ok);
    EXPECT_TRUE(holds(theirs.value)) << "another user's hold stays";

    // A hold of this user whose handle the session no longer knows.
    const int64_t stray = reserveFileHandle();
    holdFile(stray, 1, dir.server("b.txt"), "u1", false);
    EXPECT_TRUE(closeFile(conn.s, stray).ok);
    EXPECT_FALSE(holds(stray));
    closeFile(other.s, theirs.value);
    EXPECT_FALSE(holds(theirs.value));

    EXPECT_TRUE(refusedWith(closeFile(conn.s, theirs.value, 0, 0, "", other.s.sessionID), "user ID mismatch"));
}

// The shared state kept by a stand-in headquarters server for one scope.
class headquartersMode {
public:
    headquartersMode() : saved_(common.VornServerInfo.VornHQInfo) {
        auto& s = common.VornServerInfo.VornHQInfo;
        s.InProc = false;
        s.ServerAddress = "127.0.0.1";
        s.Port = hq_.port();
        s.MaxConnections = 4;
        s.ConnectTimeoutMs = 2000;
        s.ExchangeTimeoutMs = 5000;
        vornhqConnectionPool.pool.store(nullptr);
    }
    ~headquartersMode() {
        vornhqConnectionPool.pool.store(nullptr);
        common.VornServerInfo.VornHQInfo = saved_;
    }
    headquartersMode(const headquartersMode&) = delete;
    headquartersMode& operator=(const headquartersMode&) = delete;

private:
    vtest::HqServer hq_;
    config::vornHQ saved_;
};

// Headquarters records the holds it registers in hold_file; that row tells
// whose hold a handle the session does not know is, as the registry does in
// process. Without a row nothing is released.
TEST(Close, UnknownHandleThroughHeadquartersReleasesOnlyTheUsersOwnHold) {
    storageDir dir;
    vtest::writeFile(dir.server("a.txt"), "x");
    headquartersMode hq;
    connection conn, other("u2");
    vesk::xsql::DB db(vtest::openTestPool());
    auto recorded = [&](int64_t handle, const std::string& user) {
        ASSERT_FALSE(db.Exec("insert into hold_file (user_id, file_hash, file, since, handle, type) "
                             "values (?, 0, ?, now(), ?, 0)",
                             user, dir.server("a.txt"), handle)
                         .err);
    };
    const int64_t mine = reserveFileHandle(), theirs = reserveFileHandle(), unrecorded = reserveFileHandle();
    holdFile(mine, 0, dir.server("a.txt"), "u1", true);
    holdFile(theirs, 0, dir.server("a.txt"), "u2", true);
    holdFile(unrecorded, 0, dir.server("a.txt"), "u1", true);
    recorded(mine, "u1");
    recorded(theirs, "u2");

    // The stand-in keeps its holds in this process's registry.
    EXPECT_TRUE(closeFile(conn.s, theirs).ok);
    EXPECT_TRUE(holds(theirs)) << "another user's hold stays";
    EXPECT_TRUE(closeFile(conn.s, unrecorded).ok);
    EXPECT_TRUE(holds(unrecorded)) << "an owner nobody can tell: nothing released";
    EXPECT_TRUE(closeFile(conn.s, mine).ok);
    EXPECT_FALSE(holds(mine));

    releaseHoldFile(theirs);
    releaseHoldFile(unrecorded);
    (void)db.Exec("delete from hold_file where handle in (?, ?)", mine, theirs);
}

// A blocked file closed through a mounted drive is removed after the grace
// period where its open judged it: a folder of its path turned meanwhile into
// a link to another folder holding a file of that name leads the removal
// nowhere. A file opened through a link inside the storage is removed where
// it lies.
TEST(Close, ABlockedFileIsRemovedOnlyWhereItsOpenJudgedIt) {
    storageDir dir;
    connection conn;
    const std::shared_ptr<noentry> saved = common.noenrty;
    auto rules = newNoEntry(10);
    rules->addTarget("exe", false);
    common.noenrty = rules;
    ASSERT_FALSE(common.db.Exec("delete from no_entry_file").err);
    ASSERT_TRUE(setClientMounted(conn.s.sessionID, "X", dir.client, true));
    fs::create_directories(dir.server("p"));
    fs::create_directories(dir.server("real"));
    fs::create_directory_symlink("real", dir.server("via"));
    fs::create_directories(dir.server("SECRET_x"));
    vtest::writeFile(dir.server("SECRET_x/tool.exe"), "theirs");
    const auto saveBlocked = [&](const std::string& name) {
        const reply made = openFile(conn.s, {.path = dir.path(name), .letter = "X"});
        ASSERT_TRUE(made.ok) << made.text;
        EXPECT_TRUE(writeFile(conn.s, made.value, 0, "mine").ok);
        EXPECT_TRUE(closeFile(conn.s, made.value, 0, 4, "X").ok);
    };
    saveBlocked("p/tool.exe");
    saveBlocked("via/other.exe");

    fs::rename(dir.server("p"), dir.server("moved"));
    fs::create_directory_symlink("SECRET_x", dir.server("p"));
    ASSERT_FALSE(common.db.Exec("update no_entry_file set created_at = now() - interval 100 second").err);
    rules->removeExpiredFiles();

    EXPECT_EQ(vtest::readFile(dir.server("SECRET_x/tool.exe")), "theirs");
    EXPECT_TRUE(fs::exists(dir.server("moved/tool.exe")));
    EXPECT_FALSE(fs::exists(dir.server("real/other.exe")));
    common.noenrty = saved;
}

TEST(Close, ClientDrivePathOfAMountedDrive) {
    storageDir dir;
    EXPECT_EQ(clientDrivePath(dir.server("sub/tool.exe"), dir.client, "X"), "X:\\sub\\tool.exe");
    EXPECT_EQ(clientDrivePath(dir.server("tool.exe"), dir.client, "X"), "X:\\tool.exe");
    EXPECT_EQ(clientDrivePath(dir.server("tool.exe"), dir.client + "/sub", "X"), "") << "a drive mounted elsewhere";
    EXPECT_EQ(clientDrivePath(dir.full + "x/tool.exe", dir.client, "X"), "") << "whole components only";
}

}  // namespace
}  // namespace vorn
