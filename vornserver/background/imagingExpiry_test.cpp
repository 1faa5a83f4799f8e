#include "vornserver/background/imagingExpiry.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testing/adminTables.h"
#include "testing/fileAge.h"
#include "testing/folderFlipper.h"
#include "testing/outputTap.h"
#include "testing/server.h"
#include "testing/tempdir.h"
#include "vesk/base/clock.h"
#include "vornserver/core/common.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool present(const fs::path& p) { return vtest::AgedFiles::exists(p); }
// A stop that waits for the loop, and so for every walk it started.
void stopAndJoin(std::jthread& loop) {
    loop.request_stop();
    loop.join();
}
bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

class ImagingTest : public ::testing::Test {
protected:
    void SetUp() override {
        (void)vtest::serverEnv();
        saved_ = common.VornServerInfo;
        common.VornServerInfo.ServerInfo.ServicePath = (dir / "storage").string();
        common.VornServerInfo.Imaging.KeepDuration = 24;
        common.VornServerInfo.Imaging.IncomingPath = (dir / "incoming").string();
        fs::create_directories(privateFolder("u1"));
        fs::create_directories(dir / "incoming");
        fs::create_directories(dir / "outside");
    }
    void TearDown() override { common.VornServerInfo = saved_; }

    fs::path privateFolder(const std::string& user) { return dir / "storage" / ".private" / user; }

    vtest::TempDir dir;
    const vesk::Clock::time_point now = vesk::localDateTime(2026, 3, 10, 12, 0, 0);
    std::shared_ptr<vesk::TestClock> clock = std::make_shared<vesk::TestClock>(now);
    vesk::ScopedClock scoped{clock};
    vtest::AgedFiles aged{now};

private:
    config::vornServer saved_;
};

TEST_F(ImagingTest, AnEntryGoesOnceItIsOlderThanTheKeepDuration) {
    const fs::path young = aged.file(privateFolder("u1") / "young.jpg", 23h);
    const fs::path exact = aged.file(privateFolder("u1") / "exact.jpg", 24h);
    const fs::path old = aged.file(privateFolder("u1") / "old.jpg", 24h + 1s);
    vtest::OutputTap tap;
    removeExpiredImagesInPath(privateFolder("u1").string());
    EXPECT_TRUE(present(young));
    EXPECT_TRUE(present(exact));
    EXPECT_FALSE(present(old));
    EXPECT_TRUE(present(privateFolder("u1")));
    EXPECT_TRUE(has(tap.text(), "Removed the expired image file '" + old.string() + "'"));
}

// Sub-folders are walked first: one the walk empties goes in the same walk
// (an old one is logged both ways); an old one that keeps a young file stays,
// without a warning.
TEST_F(ImagingTest, SubFoldersEmptiedByTheWalkGoInTheSameWalk) {
    const fs::path youngSub = privateFolder("u1") / "2026-03-01";
    aged.file(youngSub / "a.jpg", 30h);
    aged.setAge(youngSub, 1h);
    const fs::path oldSub = privateFolder("u1") / "2026-02-01";
    aged.file(oldSub / "deeper" / "b.jpg", 30h);
    aged.setAge(oldSub / "deeper", 30h);
    aged.setAge(oldSub, 30h);
    const fs::path keptSub = privateFolder("u1") / "kept";
    const fs::path fresh = aged.file(keptSub / "fresh.jpg", 1h);
    aged.setAge(keptSub, 30h);
    vtest::OutputTap tap;
    removeExpiredImagesInPath(privateFolder("u1").string());
    EXPECT_FALSE(present(youngSub));
    EXPECT_FALSE(present(oldSub));
    EXPECT_TRUE(present(fresh));
    const std::string out = tap.text();
    EXPECT_TRUE(has(out, "Removed the directory '" + youngSub.string() + "' because it's empty"));
    EXPECT_FALSE(has(out, "Removed the expired image file '" + youngSub.string() + "'"));
    EXPECT_TRUE(has(out, "Removed the directory '" + oldSub.string() + "' because it's empty"));
    EXPECT_TRUE(has(out, "Removed the expired image file '" + oldSub.string() + "'"));
    EXPECT_FALSE(has(out, "Can't remove"));
}

TEST_F(ImagingTest, KeepZeroEmptiesThePrivateFolder) {
    common.VornServerInfo.Imaging.KeepDuration = 0;
    aged.file(privateFolder("u1") / "a.jpg", 1s);
    aged.file(privateFolder("u1") / "sub" / "b.jpg", 1s);
    aged.setAge(privateFolder("u1") / "sub", 1s);
    removeExpiredImagesInPath(privateFolder("u1").string());
    EXPECT_TRUE(fs::is_empty(privateFolder("u1")));
}

// A link is an entry of its own: never entered, judged by its own time, removed as a link.
TEST_F(ImagingTest, ALinkGoesAsALinkAndItsTargetStays) {
    const fs::path target = aged.file(dir / "outside" / "kept.jpg", 100h);
    aged.setAge(dir / "outside", 100h);
    const fs::path oldLink = privateFolder("u1") / "old-link";
    const fs::path youngLink = privateFolder("u1") / "young-link";
    fs::create_directory_symlink(dir / "outside", oldLink);
    fs::create_directory_symlink(dir / "outside", youngLink);
    aged.setAge(oldLink, 25h);
    aged.setAge(youngLink, 1h);
    removeExpiredImagesInPath(privateFolder("u1").string());
    EXPECT_FALSE(present(oldLink));
    EXPECT_TRUE(present(youngLink));
    EXPECT_TRUE(present(target));
}

TEST_F(ImagingTest, AFolderThatCannotBeListedIsNamed) {
    vtest::OutputTap tap;
    removeExpiredImagesInPath(privateFolder("nobody").string());
    EXPECT_TRUE(has(tap.text(), "Can't remove the expired image files in the path '" +
                                    privateFolder("nobody").string() + "'."));
}


// Only user IDs that are one path element name a private folder, and only a
// folder reached without a link is walked; the rest of the storage is never touched.
TEST_F(ImagingTest, OnlyPrivateFoldersOfPlainUserIDsAreWalked) {
    vtest::AdminTables admin(common.db);
    for (const char* id : {"u1", "..", "../x", "", "u2", "u3"}) admin.addUser(vtest::serverUser(id, "pw"));
    const fs::path storage = dir / "storage";
    const fs::path mine = aged.file(privateFolder("u1") / "old.jpg", 48h);
    const std::vector<fs::path> untouchable = {
        aged.file(storage / "report.doc", 48h), aged.file(storage / ".private" / "loose.jpg", 48h),
        aged.file(storage / "x" / "old.jpg", 48h), aged.file(dir / "outside" / "old.jpg", 48h)};
    fs::create_directory_symlink(storage, privateFolder("u2"));  // a link: left alone
    aged.setAge(privateFolder("u2"), 48h);
    fs::create_directory_symlink(dir / "outside", privateFolder("u3"));
    vtest::OutputTap tap;
    {
        std::jthread loop(removeExpiredImages);  // stopped and joined at the end of scope
        ASSERT_TRUE(clock->waitForSleepCalls(1));
    }
    EXPECT_FALSE(present(mine));
    for (const fs::path& p : untouchable) EXPECT_TRUE(present(p)) << p;
    EXPECT_TRUE(present(privateFolder("u2")));
    const std::string out = tap.text();
    for (const char* id : {"..", "../x", ""}) {
        EXPECT_TRUE(has(out, std::string("The user ID '") + id + "' can't name a private folder")) << id;
    }
    EXPECT_TRUE(has(out, "The private folder '" + privateFolder("u2").string() + "' leads elsewhere"));
    EXPECT_TRUE(has(out, "The private folder '" + privateFolder("u3").string() + "' leads elsewhere"));
}

// A client may move "/.private" away and link another folder in its place
// after a pass has judged the private folders and before their walks run: the
// walk reaches its folder from the storage root with no link followed, or not
// at all.
TEST_F(ImagingTest, ALinkPutInPlaceOfThePrivateFoldersAfterTheCheckIsNeverWalked) {
    vtest::AdminTables admin(common.db);
    admin.addUser(vtest::serverUser("u1", "pw"));
    const fs::path storage = dir / "storage";
    aged.file(privateFolder("u1") / "old.jpg", 48h);
    const fs::path theirs = aged.file(storage / "team" / "u1" / "plan.doc", 48h);
    const std::vector<std::string> folders = imageExpiryFolders();
    ASSERT_EQ(folders, std::vector<std::string>{privateFolder("u1").string()});
    fs::rename(storage / ".private", storage / "moved");
    fs::create_directory_symlink("team", storage / ".private");
    vtest::OutputTap tap;
    for (const std::string& folder : folders) removeExpiredImagesInPath(folder);
    EXPECT_TRUE(present(theirs));
    EXPECT_TRUE(present(storage / "moved" / "u1" / "old.jpg"));
    EXPECT_TRUE(has(tap.text(), "Can't remove the expired image files in the path '" +
                                    privateFolder("u1").string() + "'."));
}

// A sub-folder swapped for a link to another folder while the walk is in it:
// the entries it listed are judged and removed in the folder it listed, never
// through the link.
TEST_F(ImagingTest, ASubFolderSwappedForALinkDuringTheWalkLeadsItNowhereElse) {
    const fs::path sub = privateFolder("u1") / "sub";
    const fs::path link = privateFolder("u1") / "link";
    std::vector<fs::path> others;
    for (int i = 0; i < 20; ++i) {
        const std::string name = "a" + std::to_string(i) + ".jpg";
        aged.file(sub / name, 1h);
        others.push_back(aged.file(dir / "outside" / name, 48h));
    }
    aged.setAge(sub, 1h);
    fs::create_directory_symlink(dir / "outside", link);
    aged.setAge(link, 1h);
    vtest::OutputTap tap;  // a swap met on the way is logged; the walk goes on
    vtest::FolderFlipper flipper(sub, link);
    flipper.start();
    for (int round = 0; round < 200 && !HasFailure(); ++round) {
        SCOPED_TRACE(round);
        removeExpiredImagesInPath(privateFolder("u1").string());
        for (const fs::path& p : others) ASSERT_TRUE(present(p)) << p;
    }
    flipper.stop();
    EXPECT_GT(flipper.swaps(), 200);
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(present(sub / ("a" + std::to_string(i) + ".jpg")));
}

// Every 30 minutes a pass; one that cannot read the users is logged and the
// next comes as usual.
TEST_F(ImagingTest, APassThatCannotReadTheUsersLeavesTheNextOne) {
    vtest::AdminTables admin(common.db);
    admin.addUser(vtest::serverUser("u1", "pw"));
    auto rename = [](const char* from, const char* to) {
        ASSERT_FALSE(common.db.Exec(std::string("rename table ") + from + " to " + to).err);
    };
    rename("user_info", "user_info_away");
    struct restore {
        std::function<void()> back;
        ~restore() { back(); }
    } guard{[&] { (void)common.db.Exec("rename table user_info_away to user_info"); }};
    vtest::OutputTap tap;
    std::jthread loop(removeExpiredImages);
    ASSERT_TRUE(clock->waitForSleepCalls(1));
    EXPECT_TRUE(has(tap.text(), "The pass removing the expired images has been failed."));
    rename("user_info_away", "user_info");
    const fs::path old = aged.file(privateFolder("u1") / "old.jpg", 48h);
    clock->advance(29min);
    EXPECT_TRUE(present(old));
    clock->advance(1min);
    ASSERT_TRUE(clock->waitForSleepCalls(2));
    stopAndJoin(loop);
    EXPECT_FALSE(present(old));
}

TEST_F(ImagingTest, TheSweepRemovesEmptyFoldersBelowTheUsersOwn) {
    const fs::path in = dir / "incoming";
    fs::create_directories(in / "u1" / "empty");
    fs::create_directories(in / "u1" / "outer" / "inner");
    fs::create_directories(in / "u2");
    const fs::path scan = aged.file(in / "u3" / "scan.jpg", 0s);
    fs::create_directories(dir / "outside" / "hollow");
    fs::create_directory_symlink(dir / "outside", in / "u3" / "link");
    vtest::OutputTap tap;
    cleansingImagingIPaths();
    EXPECT_FALSE(present(in / "u1" / "empty"));
    EXPECT_FALSE(present(in / "u1" / "outer" / "inner"));
    EXPECT_TRUE(present(in / "u1" / "outer"));  // it held a folder when it was counted
    EXPECT_TRUE(has(tap.text(), "Removed an incoming path '" + (in / "u1" / "empty").string() + "' because it's empty"));
    cleansingImagingIPaths();
    EXPECT_FALSE(present(in / "u1" / "outer"));
    cleansingImagingIPaths();
    for (const fs::path& kept : {in, in / "u1", in / "u2", scan, in / "u3" / "link", dir / "outside" / "hollow"}) {
        EXPECT_TRUE(present(kept)) << kept;
    }
}

// Drops, for the calling thread only, root's right to read any folder.
bool dropFolderOverrides() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    return ::syscall(SYS_capset, &header, data) == 0;
}

// A folder that cannot be listed ends the collecting there; what was collected goes.
TEST_F(ImagingTest, AnUnlistableFolderStopsTheSweepAndTheCollectedGo) {
    const fs::path in = dir / "incoming";
    fs::create_directories(in / "u1" / "a");
    fs::create_directories(in / "u1" / "b" / "c");
    fs::create_directories(in / "u1" / "z" / "empty");
    fs::permissions(in / "u1" / "b", fs::perms::none);
    struct restore {
        fs::path p;
        ~restore() { fs::permissions(p, fs::perms::owner_all); }
    } guard{in / "u1" / "b"};
    vtest::OutputTap tap;
    bool unreadable = false;
    std::thread([&] {
        (void)dropFolderOverrides();
        DIR* d = ::opendir((in / "u1" / "b").c_str());
        unreadable = d == nullptr;
        if (d) ::closedir(d);
        if (unreadable) cleansingImagingIPaths();
    }).join();
    if (!unreadable) GTEST_SKIP() << "a folder with no permissions can still be read here";
    EXPECT_FALSE(present(in / "u1" / "a"));
    EXPECT_TRUE(present(in / "u1" / "b" / "c"));
    EXPECT_TRUE(present(in / "u1" / "z" / "empty"));
    EXPECT_TRUE(has(tap.text(), "has stopped early"));
}

}  // namespace
}  // namespace vorn
