#include "vornserver/storage/fileTree.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "testing/httpRecorder.h"
#include "testing/pauseClock.h"
#include "testing/server.h"
#include "testing/tempdir.h"
#include "vesk/base/failure.h"
#include "vesk/files/files.h"
#include "vornserver/background/fileSearch_testing.h"
#include "vornserver/core/common.h"
#include "vornserver/notify/notification.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string pattern(size_t size) {
    std::string s;
    for (size_t i = 0; i < size; ++i) s.push_back(static_cast<char>('a' + i % 26));
    return s;
}

// Write calls and bytes written by the process so far (/proc/self/io).
// Buffered output is flushed first, so that only writes made since the last
// reading count.
struct ioCounts {
    long writes = -1;
    long bytes = -1;
};
ioCounts readIoCounts() {
    std::cout.flush();
    std::fflush(nullptr);
    std::ifstream in("/proc/self/io");
    std::string key;
    long value = 0;
    ioCounts counts;
    while (in >> key >> value) {
        if (key == "syscw:") counts.writes = value;
        if (key == "wchar:") counts.bytes = value;
    }
    return counts;
}

struct NotifyRecorder : notifyInterface {
    struct call {
        std::string source, dest;
        bool convertPath = false;
        int code = 0;
        std::string message;
    };
    std::vector<call> done, errors;

    void notify(const std::string& sourcePath, const std::string& destPath, bool convertPath) override {
        done.push_back({sourcePath, destPath, convertPath, 0, ""});
    }
    void notifyError(const std::string& sourcePath, const std::string& destPath, int code,
                     const std::string& message) override {
        errors.push_back({sourcePath, destPath, false, code, message});
    }
};

// Everything below `root`, links taken as links: each entry's path under the
// root with its content, "/" for a folder or "-> target" for a link.
std::map<std::string, std::string> treeOf(const fs::path& root) {
    std::map<std::string, std::string> entries;
    if (!fs::exists(fs::symlink_status(root))) return entries;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).string();
        if (e.is_symlink()) {
            entries[rel] = "-> " + fs::read_symlink(e.path()).string();
        } else if (e.is_directory()) {
            entries[rel] = "/";
        } else {
            entries[rel] = vtest::readFile(e.path());
        }
    }
    return entries;
}

// What a client racing a walk does: renames `folder` away, when it is there,
// and puts a link to `target` in its place.
void swapForLink(const fs::path& folder, const fs::path& away, const fs::path& target) {
    if (fs::exists(fs::symlink_status(folder))) fs::rename(folder, away);
    fs::create_directory_symlink(target, folder);
}

// Calls `seen` with the destination of each file copied: the moment a swap
// can be made between two entries of a copy.
struct CopyObserver : notifyInterface {
    std::function<void(const std::string&)> seen;
    void notify(const std::string&, const std::string& destPath, bool) override { seen(destPath); }
    void notifyError(const std::string&, const std::string&, int, const std::string&) override {}
};

// The same for a move, through the index it feeds with each file moved.
struct MoveObserver : IndexRecorder {
    std::function<void(const std::string&)> seen;
    void fileIndexing(const std::string& path) override {
        IndexRecorder::fileIndexing(path);
        if (seen) seen(path);
    }
};

// The fixture's folder is the storage root: the walks hold what lies below it
// by descriptors opened beneath it.
class FileTreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        vtest::serverEnv();
        savedIndexing_ = common.VornServerInfo.IndexingInfo;
        savedTarget_ = common.VornServerInfo.NotificationInfo;
        savedRoot_ = common.VornServerInfo.ServerInfo.ServicePath;
        common.VornServerInfo.NotificationInfo.TargetURL = rec.url();
        common.VornServerInfo.ServerInfo.ServicePath = dir.str();
    }
    void TearDown() override {
        waitNotificationsIdle();
        common.search = nullptr;
        common.VornServerInfo.IndexingInfo = savedIndexing_;
        common.VornServerInfo.NotificationInfo = savedTarget_;
        common.VornServerInfo.ServerInfo.ServicePath = savedRoot_;
    }

    // Another department's folder the walks must never write to or read:
    // "dept/SECRET_hr" holds files named as those of the trees walked.
    void makeDept() {
        fs::create_directories(dir / "dept/SECRET_hr");
        for (const char* name : {"pay.txt", "b.txt", "c.txt"}) {
            vtest::writeFile(dir / "dept/SECRET_hr" / name, std::string("secret ") + name);
        }
        deptBefore_ = treeOf(dir / "dept");
    }
    fs::path secret() const { return dir / "dept/SECRET_hr"; }
    void expectDeptUntouched() const { EXPECT_EQ(treeOf(dir / "dept"), deptBefore_); }
    // No file below `folder` holds what a secret file holds.
    static void expectNoSecretIn(const fs::path& folder) {
        for (const auto& [path, content] : treeOf(folder)) {
            EXPECT_EQ(content.find("secret"), std::string::npos) << path;
        }
    }
    // src/{a.txt, sub/{b.txt, c.txt}}
    void makeSource() {
        fs::create_directories(dir / "src/sub");
        vtest::writeFile(dir / "src/a.txt", "a");
        vtest::writeFile(dir / "src/sub/b.txt", "b");
        vtest::writeFile(dir / "src/sub/c.txt", "c");
    }

    std::string p(const std::string& name) const { return (dir / name).string(); }
    std::shared_ptr<IndexRecorder> useIndex(bool realtime) {
        auto index = std::make_shared<IndexRecorder>();
        common.search = index;
        common.VornServerInfo.IndexingInfo.RealtimeUpdate = realtime;
        return index;
    }
    static double deletedFiles() { return common.stat->Get(statNames::DeleteAFile)->valueSum; }

    std::shared_ptr<vtest::PauseRecorder> clock = std::make_shared<vtest::PauseRecorder>();
    vesk::ScopedClock scoped{clock};
    vtest::TempDir dir;
    vtest::HttpRecorder rec;
    config::indexing savedIndexing_;
    config::notification savedTarget_;
    std::string savedRoot_;
    std::map<std::string, std::string> deptBefore_;
};

TEST(CompareParentPath, Table) {
    const struct {
        const char *a, *b;
        bool want;
    } cases[] = {
        {"/a/b", "/a/c", true},   {"/a/b", "/a/b/c", false}, {"a", "b", false},       {"a", "a", true},
        {"/x", "/y", true},       {"/a/b", "a", false},      {"/a/b/", "/a/b/c", true}, {"d/x", "d/y", true},
    };
    for (const auto& c : cases) EXPECT_EQ(compareParentPath(c.a, c.b), c.want) << c.a << " " << c.b;
}

TEST_F(FileTreeTest, CopiesInBlocksOf8092AndNotifiesOnce) {
    const struct {
        size_t size;
        long writes;
    } cases[] = {{20000, 3}, {16184, 2}, {16185, 3}, {1, 1}, {0, 0}};
    // A first run settles what the instrumented build does once per process
    // (its own checks write to a pipe), so that the counts below are the copy's.
    {
        vtest::writeFile(dir / "warm", "warm");
        NotifyRecorder n;
        readIoCounts();
        ASSERT_TRUE(copyFile(p("warm"), p("warm2"), &n));
        readIoCounts();
    }
    for (const auto& c : cases) {
        const std::string content = pattern(c.size);
        vtest::writeFile(dir / "src", content);
        fs::remove(dir / "dst");
        NotifyRecorder n;
        const ioCounts before = readIoCounts();
        ASSERT_TRUE(copyFile(p("src"), p("dst"), &n)) << c.size;
        const ioCounts after = readIoCounts();
        EXPECT_EQ(after.writes - before.writes, c.writes) << c.size;
        EXPECT_EQ(after.bytes - before.bytes, static_cast<long>(c.size)) << c.size;
        EXPECT_EQ(vtest::readFile(dir / "dst"), content);
        ASSERT_EQ(n.done.size(), 1u);
        EXPECT_EQ(n.done[0].source, p("src"));
        EXPECT_EQ(n.done[0].dest, p("dst"));
        EXPECT_TRUE(n.done[0].convertPath);
        EXPECT_TRUE(n.errors.empty());
        EXPECT_EQ(fs::status(dir / "dst").permissions() & fs::perms::owner_all,
                  fs::perms::owner_read | fs::perms::owner_write);
    }
    EXPECT_EQ(clock->pauses(), std::vector<vesk::Clock::duration>(std::size(cases) + 1, 10ms));
}

TEST_F(FileTreeTest, CopyOntoALongerFileLeavesExactlyTheSource) {
    vtest::writeFile(dir / "src", "short");
    vtest::writeFile(dir / "dst", std::string(50000, 'o'));
    ASSERT_TRUE(copyFile(p("src"), p("dst"), nullptr));
    EXPECT_EQ(vtest::readFile(dir / "dst"), "short");
}

// Copies of two sources racing onto one destination, with a reader beside
// them: every round ends with one source whole under the name, the reader
// never sees a part or a mix, and no temporary file stays.
TEST_F(FileTreeTest, RacingCopiesLeaveOneSourceWhole) {
    constexpr size_t size = 4 << 20;
    vtest::writeFile(dir / "A", std::string(size, 'A'));
    vtest::writeFile(dir / "B", std::string(size, 'B'));
    const auto whole = [](const std::string& s) {
        return s.size() == size && s.find_first_not_of(s.front()) == std::string::npos;
    };
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        // Onto a missing destination and onto one that is there.
        if (round % 2 == 0) fs::remove(dir / "dst");
        std::atomic<bool> copying{true};
        std::atomic<int> torn{0};
        std::thread reader([&] {
            while (copying) {
                const std::optional<std::string> seen = vtest::readFileIfThere(dir / "dst");
                if (seen && !whole(*seen)) ++torn;
            }
        });
        std::atomic<int> copied{0};
        std::vector<std::thread> copies;
        for (int i = 0; i < 4; ++i) {
            copies.emplace_back([&, i] { copied += copyFile(p(i % 2 == 0 ? "A" : "B"), p("dst"), nullptr) ? 1 : 0; });
        }
        for (std::thread& t : copies) t.join();
        copying = false;
        reader.join();
        EXPECT_EQ(copied, 4);
        EXPECT_EQ(torn, 0);
        const std::optional<std::string> result = vtest::readFileIfThere(dir / "dst");
        ASSERT_TRUE(result);
        EXPECT_TRUE(whole(*result)) << result->size();
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);
    }
}

// A copy onto a name that must be free takes it only while it is free.
TEST_F(FileTreeTest, CopyNoReplaceNeverTakesAName) {
    vtest::writeFile(dir / "src", "new");
    vtest::writeFile(dir / "taken", "kept");
    EXPECT_FALSE(copyFileNoReplace(p("src"), p("taken")));
    EXPECT_EQ(vtest::readFile(dir / "taken"), "kept");
    ASSERT_TRUE(copyFileNoReplace(p("src"), p("free")));
    EXPECT_EQ(vtest::readFile(dir / "free"), "new");
    EXPECT_FALSE(copyFileNoReplace(p("missing"), p("other")));
    EXPECT_FALSE(copyFileNoReplace("", p("other")));
    EXPECT_FALSE(fs::exists(dir / "other"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);
}

TEST_F(FileTreeTest, AnEmptyPathCallsNotifyErrorAndWritesNothing) {
    vtest::writeFile(dir / "src", "content");
    for (const auto& [source, dest] : {std::pair{p("src"), std::string()}, std::pair{std::string(), p("dst")}}) {
        NotifyRecorder n;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(copyFile(source, dest, &n));
        EXPECT_NE(testing::internal::GetCapturedStdout().find("The sourcePath or destPath are null in copyFile"),
                  std::string::npos);
        ASSERT_EQ(n.errors.size(), 1u);
        EXPECT_EQ(n.errors[0].source, source);
        EXPECT_EQ(n.errors[0].dest, dest);
        EXPECT_EQ(n.errors[0].code, 2);
        EXPECT_EQ(n.errors[0].message, "Source path or a destination path are wrong");
        EXPECT_TRUE(n.done.empty());
    }
    EXPECT_FALSE(copyFile("", "", nullptr));
    EXPECT_FALSE(fs::exists(dir / "dst"));
    EXPECT_TRUE(clock->pauses().empty());
}

TEST_F(FileTreeTest, CopyOntoItselfOrIntoItsOwnFolderIsRefusedWithTheSourceIntact) {
    fs::create_directories(dir / "tree/sub");
    vtest::writeFile(dir / "tree/a.txt", "alpha");
    vtest::writeFile(dir / "tree/sub/b.txt", "beta");
    ASSERT_EQ(::link(p("tree/a.txt").c_str(), p("hard.txt").c_str()), 0);
    ASSERT_EQ(::symlink(p("tree").c_str(), p("alias").c_str()), 0);

    const struct {
        std::string source, dest;
    } cases[] = {
        {p("tree/a.txt"), p("tree/a.txt")},          // the very file
        {p("tree/a.txt"), p("hard.txt")},            // another name of it
        {p("tree/a.txt"), p("tree/./a.txt")},        // another spelling
        {p("tree"), p("tree")},                      // a folder onto itself
        {p("tree"), p("tree/sub/copy")},             // into its own subfolder
        {p("tree"), p("alias/sub/copy")},            // the same through a link
    };
    for (const auto& c : cases) {
        NotifyRecorder n;
        EXPECT_FALSE(copyFile(c.source, c.dest, &n)) << c.source << " -> " << c.dest;
        EXPECT_TRUE(n.done.empty());
        EXPECT_EQ(vtest::readFile(dir / "tree/a.txt"), "alpha");
        EXPECT_EQ(vtest::readFile(dir / "tree/sub/b.txt"), "beta");
        EXPECT_FALSE(fs::exists(dir / "tree/sub/copy"));
    }
}

TEST_F(FileTreeTest, CopiesATreeWithLinksAsLinks) {
    fs::create_directories(dir / "outside");
    vtest::writeFile(dir / "outside/keep.txt", "outside");
    fs::create_directories(dir / "src/empty");
    fs::create_directories(dir / "src/sub");
    vtest::writeFile(dir / "src/a.txt", "A");
    vtest::writeFile(dir / "src/sub/b.txt", "B");
    ASSERT_EQ(::symlink(p("outside").c_str(), p("src/out").c_str()), 0);
    ASSERT_EQ(::symlink(".", p("src/sub/loop").c_str()), 0);
    auto index = useIndex(true);

    NotifyRecorder n;
    ASSERT_TRUE(copyFile(p("src"), p("dst/deep"), &n));
    EXPECT_EQ(vtest::readFile(dir / "dst/deep/a.txt"), "A");
    EXPECT_EQ(vtest::readFile(dir / "dst/deep/sub/b.txt"), "B");
    EXPECT_TRUE(fs::is_directory(dir / "dst/deep/empty"));
    EXPECT_TRUE(fs::is_symlink(dir / "dst/deep/out"));
    EXPECT_EQ(fs::read_symlink(dir / "dst/deep/out"), dir / "outside");
    EXPECT_TRUE(fs::is_symlink(dir / "dst/deep/sub/loop"));
    EXPECT_EQ(fs::read_symlink(dir / "dst/deep/sub/loop"), ".");
    EXPECT_EQ(vtest::readFile(dir / "outside/keep.txt"), "outside");
    EXPECT_EQ(n.done.size(), 2u);  // the regular files only
    // Every regular file's copy is indexed; no folder and no link is.
    std::vector<std::string> want = {p("dst/deep/a.txt"), p("dst/deep/sub/b.txt")};
    EXPECT_EQ(index->indexed, want);
    // One pause per call: the top folder and each of its six entries.
    EXPECT_EQ(clock->pauses().size(), 7u);
}

TEST_F(FileTreeTest, CopyOfOneFileIndexesIt) {
    vtest::writeFile(dir / "a.txt", "A");
    auto index = useIndex(true);
    ASSERT_TRUE(copyFile(p("a.txt"), p("b.txt"), nullptr));
    EXPECT_EQ(index->indexed, std::vector<std::string>{p("b.txt")});
}

TEST_F(FileTreeTest, CopyIndexesNothingWithoutRealtimeIndexing) {
    fs::create_directories(dir / "src");
    vtest::writeFile(dir / "src/a.txt", "A");
    auto index = useIndex(false);
    ASSERT_TRUE(copyFile(p("src"), p("dst"), nullptr));
    EXPECT_TRUE(index->indexed.empty());
}

TEST_F(FileTreeTest, CopyOfAMissingSourceFails) {
    EXPECT_FALSE(copyFile(p("missing"), p("dst"), nullptr));
    EXPECT_FALSE(fs::exists(dir / "dst"));
    EXPECT_EQ(clock->pauses(), std::vector<vesk::Clock::duration>{10ms});
}

TEST_F(FileTreeTest, RemovesThreeFilesWithThreeNotifications) {
    fs::create_directories(dir / "gone/inner");
    for (const char* name : {"gone/a.txt", "gone/b.txt", "gone/inner/c.txt"}) vtest::writeFile(dir / name, "x");
    const double before = deletedFiles();
    ASSERT_TRUE(removeDirectory(p("gone")));
    EXPECT_FALSE(fs::exists(dir / "gone"));
    EXPECT_EQ(deletedFiles() - before, 3);
    waitNotificationsIdle();
    std::vector<std::string> paths;
    for (const auto& r : rec.requests()) {
        EXPECT_EQ(r.path, "/deleteDoc");
        paths.push_back(r.field("path"));
    }
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{p("gone/a.txt"), p("gone/b.txt"), p("gone/inner/c.txt")}));
}

TEST_F(FileTreeTest, RemovalTakesLinksAsLinks) {
    fs::create_directories(dir / "outside/deeper");
    vtest::writeFile(dir / "outside/keep.txt", "kept");
    vtest::writeFile(dir / "outside/deeper/keep2.txt", "kept too");
    fs::create_directories(dir / "tree/sub");
    vtest::writeFile(dir / "tree/sub/f.txt", "f");
    ASSERT_EQ(::symlink(p("outside").c_str(), p("tree/out").c_str()), 0);
    ASSERT_EQ(::symlink("..", p("tree/sub/up").c_str()), 0);
    ASSERT_EQ(::symlink(p("outside").c_str(), p("alias").c_str()), 0);

    // A link to a folder is no folder to empty.
    EXPECT_FALSE(removeDirectory(p("alias")));
    EXPECT_TRUE(fs::is_symlink(dir / "alias"));

    const double before = deletedFiles();
    ASSERT_TRUE(removeDirectory(p("tree")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tree")));
    EXPECT_EQ(vtest::readFile(dir / "outside/keep.txt"), "kept");
    EXPECT_EQ(vtest::readFile(dir / "outside/deeper/keep2.txt"), "kept too");
    EXPECT_EQ(deletedFiles() - before, 3);  // two links and a file
}

TEST_F(FileTreeTest, RemovalOfNothingFails) {
    vtest::writeFile(dir / "file", "x");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(removeDirectory(""));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("The path value is empty in removeDirectory"),
              std::string::npos);
    EXPECT_FALSE(removeDirectory(p("missing")));
    EXPECT_FALSE(removeDirectory(p("file")));
    EXPECT_TRUE(fs::exists(dir / "file"));
}

TEST_F(FileTreeTest, MoveMergesFoldersAndReplacesFiles) {
    fs::create_directories(dir / "src/sub");
    vtest::writeFile(dir / "src/a.txt", "new a");
    vtest::writeFile(dir / "src/sub/b.txt", "b");
    ASSERT_EQ(::symlink("a.txt", p("src/link").c_str()), 0);
    fs::create_directories(dir / "dst/sub");
    vtest::writeFile(dir / "dst/a.txt", "old a");
    vtest::writeFile(dir / "dst/c.txt", "c");
    vtest::writeFile(dir / "dst/sub/d.txt", "d");
    auto index = useIndex(true);

    ASSERT_TRUE(moveFile(p("src"), p("dst"), false));
    EXPECT_FALSE(fs::exists(dir / "src"));
    EXPECT_EQ(vtest::readFile(dir / "dst/a.txt"), "new a");
    EXPECT_EQ(vtest::readFile(dir / "dst/c.txt"), "c");
    EXPECT_EQ(vtest::readFile(dir / "dst/sub/b.txt"), "b");
    EXPECT_EQ(vtest::readFile(dir / "dst/sub/d.txt"), "d");
    EXPECT_TRUE(fs::is_symlink(dir / "dst/link"));
    EXPECT_EQ(fs::read_symlink(dir / "dst/link"), "a.txt");
    EXPECT_EQ(index->indexed, (std::vector<std::string>{p("dst/a.txt"), p("dst/link"), p("dst/sub/b.txt")}));
}

TEST_F(FileTreeTest, MoveRenamesAFileAndTellsTheIndexOnlyWithRealtimeIndexing) {
    vtest::writeFile(dir / "one.txt", "1");
    auto index = useIndex(false);
    ASSERT_TRUE(moveFile(p("one.txt"), p("two.txt"), true));
    EXPECT_EQ(vtest::readFile(dir / "two.txt"), "1");
    EXPECT_FALSE(fs::exists(dir / "one.txt"));
    EXPECT_TRUE(index->indexed.empty());
    EXPECT_FALSE(moveFile(p("one.txt"), p("three.txt"), false));  // gone now
    EXPECT_FALSE(moveFile(p("two.txt"), p("nofolder/two.txt"), false));
    EXPECT_EQ(vtest::readFile(dir / "two.txt"), "1");
}

TEST_F(FileTreeTest, MovingAFolderIntoItselfIsRefusedAndMovesNothing) {
    fs::create_directories(dir / "tree/sub");
    vtest::writeFile(dir / "tree/a.txt", "a");
    ASSERT_EQ(::symlink(p("tree").c_str(), p("alias").c_str()), 0);
    for (const std::string& dest : {p("tree"), p("tree/sub"), p("tree/sub/new"), p("alias/new"), p("tree/../tree/x")}) {
        EXPECT_FALSE(moveFile(p("tree"), dest, false)) << dest;
        EXPECT_EQ(vtest::readFile(dir / "tree/a.txt"), "a");
        EXPECT_TRUE(fs::is_directory(dir / "tree/sub"));
        EXPECT_FALSE(fs::exists(dir / "tree/sub/new"));
        EXPECT_FALSE(fs::exists(dir / "tree/x"));
    }
    // A sibling whose name starts alike is no subfolder.
    ASSERT_TRUE(moveFile(p("tree"), p("tree2"), false));
    EXPECT_EQ(vtest::readFile(dir / "tree2/a.txt"), "a");
}

// A folder onto a file (or a link) is a move that cannot be made: refused,
// so that the request answers it, with both left as they were.
TEST_F(FileTreeTest, MovingAFolderOntoAFileIsRefused) {
    fs::create_directories(dir / "tree");
    vtest::writeFile(dir / "tree/a.txt", "a");
    vtest::writeFile(dir / "file", "f");
    fs::create_symlink(dir / "tree", dir / "link");
    EXPECT_FALSE(moveFile(p("tree"), p("file"), false));
    EXPECT_FALSE(moveFile(p("tree"), p("link"), false));
    EXPECT_EQ(vtest::readFile(dir / "tree/a.txt"), "a");
    EXPECT_EQ(vtest::readFile(dir / "file"), "f");
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
}

// A link a user made in a destination, to a folder he may not write, is
// never written through: the entries that would land there are refused, and
// what the link leads to stays as it was.
TEST_F(FileTreeTest, ALinkInTheDestinationIsNeverWrittenThrough) {
    makeDept();
    fs::create_directories(dir / "probe/src/D/SECRET_hr");
    vtest::writeFile(dir / "probe/src/D/SECRET_hr/pay.txt", "forged");
    vtest::writeFile(dir / "probe/src/D/SECRET_hr/planted.txt", "planted");
    vtest::writeFile(dir / "probe/file.txt", "forged");
    fs::create_directories(dir / "probe/dst");
    fs::create_directory_symlink(dir / "dept", dir / "probe/dst/D");
    fs::create_symlink(dir / "dept/SECRET_hr/pay.txt", dir / "probe/dst/pay.txt");

    const struct {
        const char* what;
        std::function<bool()> run;
    } cases[] = {
        {"copy of a tree holding D", [&] { return copyFile(p("probe/src"), p("probe/dst"), nullptr); }},
        {"copy of a folder onto D", [&] { return copyFile(p("probe/src/D"), p("probe/dst/D"), nullptr); }},
        {"copy of a file onto a link", [&] { return copyFile(p("probe/file.txt"), p("probe/dst/pay.txt"), nullptr); }},
        {"merge move of a tree holding D", [&] { return moveFile(p("probe/src"), p("probe/dst"), true); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(c.run());
        expectDeptUntouched();
        EXPECT_TRUE(fs::is_symlink(dir / "probe/dst/D"));
        EXPECT_TRUE(fs::is_symlink(dir / "probe/dst/pay.txt"));
    }
    // What the merge refused stays in its source.
    EXPECT_EQ(vtest::readFile(dir / "probe/src/D/SECRET_hr/planted.txt"), "planted");
}

// A client swapping a folder of a copy for a link to another department's
// folder while the copy runs: before the copy reaches the folder the link is
// refused (destination) or copied as a link (source); once the copy is inside
// it goes on in the folder it opened. Nothing lands in the other folder and
// nothing of it is read.
TEST_F(FileTreeTest, ACopyIsNotSteeredByAFolderSwappedForALink) {
    const struct {
        const char* swapped;  // the folder swapped, below the fixture's folder
        const char* after;    // once this file has been copied (below dst)
        bool copied;
        const char* cLandedIn;  // where the copy of c.txt is found, if anywhere
    } cases[] = {
        {"dst/sub", "a.txt", false, nullptr},
        {"dst/sub", "sub/b.txt", true, "away/c.txt"},
        {"src/sub", "a.txt", true, nullptr},
        {"src/sub", "sub/b.txt", true, "dst/sub/c.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.swapped) + " after " + c.after);
        for (const char* name : {"src", "dst", "away", "dept"}) fs::remove_all(dir / name);
        makeDept();
        makeSource();
        CopyObserver n;
        n.seen = [&](const std::string& dest) {
            if (dest == p(std::string("dst/") + c.after)) swapForLink(dir / c.swapped, dir / "away", secret());
        };
        EXPECT_EQ(copyFile(p("src"), p("dst"), &n), c.copied);
        expectDeptUntouched();
        expectNoSecretIn(dir / "dst");
        expectNoSecretIn(dir / "away");
        if (c.cLandedIn != nullptr) {
            EXPECT_EQ(vtest::readFile(dir / c.cLandedIn), "c");
        }
    }
}

// The same for the merge move of a folder, swapped once a file has been
// moved: the other department's files are never moved, nor anything moved
// into its folder.
TEST_F(FileTreeTest, AMoveIsNotSteeredByAFolderSwappedForALink) {
    const struct {
        const char* swapped;
        const char* after;  // once this file has been moved (below dst)
        const char* outcome;  // "moved", "refused" or "raised"
        const char* cLandedIn;
    } cases[] = {
        {"dst/sub", "a.txt", "refused", "src/sub/c.txt"},
        {"dst/sub", "sub/b.txt", "moved", "away/c.txt"},
        // The link is moved as a link; the folder moved away stays whole.
        {"src/sub", "a.txt", "moved", "away/c.txt"},
        // The emptied folder is no longer under its name: raised, as a
        // folder that cannot be removed is.
        {"src/sub", "sub/b.txt", "raised", "dst/sub/c.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.swapped) + " after " + c.after);
        for (const char* name : {"src", "dst", "away", "dept"}) fs::remove_all(dir / name);
        makeDept();
        makeSource();
        auto index = std::make_shared<MoveObserver>();
        index->seen = [&](const std::string& dest) {
            if (dest == p(std::string("dst/") + c.after)) swapForLink(dir / c.swapped, dir / "away", secret());
        };
        common.search = index;
        common.VornServerInfo.IndexingInfo.RealtimeUpdate = true;
        std::string outcome;
        try {
            outcome = moveFile(p("src"), p("dst"), true) ? "moved" : "refused";
        } catch (const vesk::Failure&) {
            outcome = "raised";
        }
        EXPECT_EQ(outcome, c.outcome);
        expectDeptUntouched();
        expectNoSecretIn(dir / "dst");
        EXPECT_EQ(vtest::readFile(dir / c.cLandedIn), "c");
    }
}

// A removal whose subfolder is swapped for a link to another department's
// folder: the link is removed as a link, or the removal goes on in the
// folder it opened; the other folder keeps every file.
TEST_F(FileTreeTest, ARemovalIsNotSteeredByAFolderSwappedForALink) {
    const struct {
        const char* after;  // once this file has been removed (below gone)
        bool removed;
        bool awayHoldsC;  // the folder moved away still holds c.txt
    } cases[] = {
        // Not entered yet: the link in its place goes, as a link.
        {"a.txt", true, true},
        // Entered: emptied where it went; the link under its name stays.
        {"sub/b.txt", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.after);
        for (const char* name : {"gone", "away", "dept"}) fs::remove_all(dir / name);
        makeDept();
        fs::create_directories(dir / "gone/sub");
        for (const char* name : {"gone/a.txt", "gone/sub/b.txt", "gone/sub/c.txt"}) vtest::writeFile(dir / name, "x");
        const bool removed = removeDirectory(p("gone"), [&](const std::string& path) {
            if (path == p(std::string("gone/") + c.after)) swapForLink(dir / "gone/sub", dir / "away", secret());
        });
        EXPECT_EQ(removed, c.removed);
        expectDeptUntouched();
        EXPECT_EQ(fs::exists(dir / "away/c.txt"), c.awayHoldsC);
        EXPECT_EQ(fs::is_symlink(dir / "gone/sub"), !c.removed);
    }
}

// Outside the storage root (the revision folder) the walks work as inside:
// folders made with their parents, files copied whole, trees removed.
TEST_F(FileTreeTest, TheServersOwnFoldersOutsideTheStorage) {
    vtest::TempDir own;
    makeSource();
    const std::string copy = (own / "rev/deep/copy").string();
    ASSERT_TRUE(copyFile(p("src"), copy, nullptr));
    EXPECT_EQ(vtest::readFile(own / "rev/deep/copy/sub/c.txt"), "c");
    ASSERT_TRUE(copyFileNoReplace(p("src/a.txt"), (own / "rev/a.rev").string()));
    EXPECT_FALSE(copyFileNoReplace(p("src/a.txt"), (own / "rev/a.rev").string()));
    EXPECT_EQ(vtest::readFile(own / "rev/a.rev"), "a");
    ASSERT_TRUE(moveFile(copy, (own / "moved").string(), true));
    EXPECT_EQ(vtest::readFile(own / "moved/sub/b.txt"), "b");
    ASSERT_TRUE(removeDirectory((own / "moved").string()));
    EXPECT_FALSE(fs::exists(own / "moved"));
    EXPECT_TRUE(vtest::temporaryFiles(own.path()).empty());
}

}  // namespace
}  // namespace vorn
