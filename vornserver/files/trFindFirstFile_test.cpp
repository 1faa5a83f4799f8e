/*
 * Drives the listing requests against a real folder and checks what the client is answered and
 * which cursors stay in the session. The fixture's helpers build a fresh request for every call,
 * so only the session, the disk and the clock carry state from one call to the next. A listing is
 * opened first, then stepped by its handle until nothing is found or it is closed. Time comes from
 * a test clock, so cursors can age without waiting.
 */
#include "vornserver/files/trFindFirstFile.h"

#include <gtest/gtest.h>

#include "testing/tempdir.h"
#include "vesk/base/clock.h"
#include "vornserver/files/folder_testing.h"
#include "vornserver/files/trFindFileClose.h"
#include "vornserver/files/trFindNextFile.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;

struct firstAnswer {
    bool result;
    std::string resultText;
    int32_t handle;
    bool found;
    std::string name;
};

struct nextAnswer {
    bool result;
    std::string resultText;
    bool found;
    std::string name;
};

class FindTest : public foldertest::FolderTest {
protected:
    firstAnswer first(const std::string& dir, const std::string& pattern) {
        trFindFirstFile t;
        t.dir.v = dir;
        t.find.v = pattern;
        t.sessionID.v = "ignored";
        // This asks only that the request ran. Whether it was granted is in the result field, so
        // callers can examine refusals too.
        EXPECT_TRUE(drive(t));
        return {t.result.get(), t.resultText.v, t.handle.v, t.found.get(), t.name.v};
    }
    nextAnswer next(int32_t handle) {
        trFindNextFile t;
        t.handle.v = handle;
        EXPECT_TRUE(drive(t));
        return {t.result.get(), t.resultText.v, t.found.get(), t.name.v};
    }
    void close(int32_t handle) {
        trFindFileClose t;
        t.handle.v = handle;
        EXPECT_TRUE(drive(t));
        EXPECT_TRUE(t.result.get());
        EXPECT_EQ(t.resultText.v, "success");
    }
    // The names a whole listing hands out.
    std::vector<std::string> listAll(const std::string& pattern) {
        std::vector<std::string> names;
        firstAnswer f = first(clientPath(""), pattern);
        EXPECT_TRUE(f.result);
        // With nothing found the handle is 0 and its cursor already released, so a next call would
        // fail.
        if (!f.found) return names;
        names.push_back(f.name);
        // The call that finds nothing also erases the cursor, so a listing read to its end needs
        // no close.
        for (;;) {
            nextAnswer n = next(f.handle);
            EXPECT_TRUE(n.result) << n.resultText;
            if (!n.result || !n.found) break;
            names.push_back(n.name);
        }
        return names;
    }
    void make(std::initializer_list<const char*> names) {
        for (const char* name : names) vtest::writeFile(serverPath(name), "");
    }

    // Declared before scoped, which is built from it: members are constructed in declaration
    // order.
    std::shared_ptr<vesk::TestClock> clock = std::make_shared<vesk::TestClock>(vesk::localDateTime(2026, 3, 1, 9));
    vesk::ScopedClock scoped{clock};
};

TEST_F(FindTest, ListsInByteOrderThroughTheFilter) {
    make({"a.txt", "B.txt", ".hidden", "tool.exe", "noext", "c.doc"});
    std::filesystem::create_directories(serverPath("SECRET_hr"));
    std::filesystem::create_directories(serverPath("sub"));

    // Byte order puts capitals before small letters, so SECRET_hr precedes a.txt; .hidden and
    // tool.exe are held back by the filter.
    const std::vector<std::string> all = {"B.txt", "SECRET_hr", "a.txt", "c.doc", "noext", "sub"};
    EXPECT_EQ(listAll("*"), all);
    EXPECT_EQ(listAll("*.*"), (std::vector<std::string>{"B.txt", "a.txt", "c.doc"}));
    // A pattern without a wildcard matches whatever the case, one with a wildcard does not: B.TXT
    // finds B.txt, *.TXT finds nothing.
    EXPECT_EQ(listAll("B.TXT"), std::vector<std::string>{"B.txt"});
    EXPECT_EQ(listAll("*.TXT"), std::vector<std::string>{});
    // For this user the filter hides SECRET_hr, which it passed for the session's first user.
    s.userID = "v";
    EXPECT_EQ(listAll("*"), (std::vector<std::string>{"B.txt", "a.txt", "c.doc", "noext", "sub"}));
    // Every finished listing is gone again.
    EXPECT_TRUE(s.findInfos.empty());
}

TEST_F(FindTest, NothingPassingAnswersHandleZeroAndNoCursor) {
    make({".a", ".b"});
    firstAnswer f = first(clientPath(""), "*");
    EXPECT_TRUE(f.result);
    EXPECT_EQ(f.resultText, "success");
    EXPECT_FALSE(f.found);
    EXPECT_EQ(f.handle, 0);
    EXPECT_EQ(f.name, "");
    EXPECT_TRUE(s.findInfos.empty());

    // The handle the cursor had is unknown now.
    nextAnswer n = next(1);
    EXPECT_FALSE(n.result);
    EXPECT_EQ(n.resultText, "User[Uma]: Can't find the handle for getting a file information");
    EXPECT_FALSE(n.found);
}

TEST_F(FindTest, AFinishedListingForgetsItsHandle) {
    make({"only.txt"});
    firstAnswer f = first(clientPath(""), "*");
    ASSERT_TRUE(f.found);
    EXPECT_EQ(f.handle, 1);
    // The first request already answered the only entry, so this scan starts past the end: it
    // succeeds with nothing found and erases the cursor, and a repeat fails.
    nextAnswer end = next(f.handle);
    EXPECT_TRUE(end.result);
    EXPECT_FALSE(end.found);
    EXPECT_EQ(end.name, "");
    nextAnswer after = next(f.handle);
    EXPECT_FALSE(after.result);
    EXPECT_EQ(after.resultText, "User[Uma]: Can't find the handle for getting a file information");
}

TEST_F(FindTest, CloseDropsTheCursorAndAnswersSuccessForAnyHandle) {
    make({"a", "b"});
    firstAnswer f = first(clientPath(""), "*");
    ASSERT_TRUE(f.found);
    close(f.handle);
    EXPECT_FALSE(next(f.handle).result);
    close(f.handle);
    close(12345);
}

TEST_F(FindTest, ACursorOlderThanAMinuteIsDroppedAtTheNextListing) {
    make({"a", "b", "c"});
    const int32_t old = first(clientPath(""), "*").handle;
    clock->advance(59s);
    const int32_t young = first(clientPath(""), "*").handle;
    EXPECT_EQ(young, old + 1);
    clock->advance(2s);  // old is 61 s old, young 2 s
    // Opening a listing is what sweeps out old cursors, so this one is opened only for that
    // effect.
    first(clientPath(""), "*");
    EXPECT_FALSE(next(old).result);
    nextAnswer n = next(young);
    EXPECT_TRUE(n.result);
    EXPECT_EQ(n.name, "b");
    // Without a new listing an old cursor stays.
    clock->advance(10min);
    EXPECT_EQ(next(young).name, "c");
}

TEST_F(FindTest, ASnapshotKeepsNamesRemovedAfterwardsAndMissesNewOnes) {
    make({"a", "b"});
    firstAnswer f = first(clientPath(""), "*");
    std::filesystem::remove(serverPath("b"));
    make({"c"});
    // The names were read into the cursor when it opened: b is still answered though deleted, and
    // c, made later, is not.
    EXPECT_EQ(next(f.handle).name, "b");
    EXPECT_FALSE(next(f.handle).found);
}

TEST_F(FindTest, RefusalsOfTheRequest) {
    const struct {
        std::string dir, pattern, text;
    } cases[] = {
        {"", "*", "Invalid request"},
        {clientPath(""), "", "Invalid request"},
        {"/../..", "*", "Invalid request"},
        {"/lst/../../x", "*", "Invalid request"},
        {clientPath("missing"), "*", "User[Uma]: No such file or directory"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        firstAnswer f = first(c.dir, c.pattern);
        testing::internal::GetCapturedStdout();
        EXPECT_FALSE(f.result) << c.dir;
        // A missing folder passes the confining and fails only when it is to be opened, hence the
        // system's error text in place of Invalid request.
        EXPECT_EQ(f.resultText, c.text) << c.dir;
        EXPECT_EQ(f.handle, 0);
    }
    EXPECT_TRUE(s.findInfos.empty());
}

TEST_F(FindTest, AFolderLinkLeadingOutOfTheStorageIsRefused) {
    vtest::TempDir outside;
    vtest::writeFile(outside / "secret.txt", "");
    std::filesystem::create_directory_symlink(outside.path(), serverPath("out"));
    firstAnswer f = first(clientPath("out"), "*");
    // The link's own path lies inside the storage; it is refused because links are resolved before
    // anything is listed.
    EXPECT_FALSE(f.result);
    EXPECT_EQ(f.resultText, "Invalid request");
}

}  // namespace
}  // namespace vorn
