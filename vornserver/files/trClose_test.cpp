#include "vornserver/files/trClose.h"

#include <gtest/gtest.h>

#include "vornserver/files/files_testing.h"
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

TEST(Close, CountsTotalsAndForgetsTheHandle) {
    storageDir dir;
    connection conn;
    const reply made = openFile(conn.s, {.path = dir.path("a.txt")});
    ASSERT_TRUE(made.ok) << made.text;
    ASSERT_TRUE(holds(made.value));

    const uint64_t readBytes = (uint64_t{5} << 32) + 7, wroteBytes = (uint64_t{0xffffffff} << 32) + 0xfffffffe;
    const reply closed = closeFile(conn.s, made.value, readBytes, wroteBytes);
    EXPECT_TRUE(closed.ok) << closed.text;
    EXPECT_EQ(closed.text, "success");
    const readwritebytes& counted = conn.s.rwlog->files[dir.server("a.txt")];
    EXPECT_EQ(counted.read, readBytes);
    EXPECT_EQ(counted.write, wroteBytes);
    EXPECT_FALSE(holds(made.value));
    EXPECT_TRUE(getFileHandle(conn.s.sessionID, made.value).path.empty());
    EXPECT_FALSE(isCreatedFile(conn.s.sessionID, dir.server("a.txt")));

    const reply twice = closeFile(conn.s, made.value, 1, 1);
    EXPECT_TRUE(twice.ok) << "a second close takes the unknown-handle way";
    EXPECT_EQ(conn.s.rwlog->files[dir.server("a.txt")].read, readBytes) << "and counts nothing";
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

TEST(Close, ClientDrivePathOfAMountedDrive) {
    storageDir dir;
    EXPECT_EQ(clientDrivePath(dir.server("sub/tool.exe"), dir.client, "X"), "X:\\sub\\tool.exe");
    EXPECT_EQ(clientDrivePath(dir.server("tool.exe"), dir.client, "X"), "X:\\tool.exe");
    EXPECT_EQ(clientDrivePath(dir.server("tool.exe"), dir.client + "/sub", "X"), "") << "a drive mounted elsewhere";
    EXPECT_EQ(clientDrivePath(dir.full + "x/tool.exe", dir.client, "X"), "") << "whole components only";
}

}  // namespace
}  // namespace vorn
