/*
 * Checks the storage path helpers against a real storage root, with files, hard links and symbolic
 * links made on disk. The fixture gives each test an empty `metapath` folder under that root and
 * removes it afterwards. The path and time texts are checked by tables of inputs and wanted
 * results. The tests share the process-wide `common` and its database, so those that change
 * ServicePath or lock_file put them back at their end.
 */
#include "vornserver/storage/storagePath.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "testing/server.h"
#include "testing/tempdir.h"
#include "vesk/container/encrypt_file.h"
#include "vesk/database/zone_testing.h"
#include "vornserver/core/common.h"
#include "vornserver/crypto/crypto_testing.h"
#include "vornserver/state/userNames.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

class MetaPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = vtest::serverEnv().storageRoot;
        dir = fs::path(root) / "metapath";
        // Clears what an interrupted earlier run may have left, so that link and file creation
        // below cannot meet an existing name.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string root;
    fs::path dir;
};

TEST_F(MetaPathTest, ServerPathTable) {
    vtest::writeFile(dir / "Report.DOCX", "x");
    vtest::TempDir outside;
    // `Out` leads out of the storage root and `Inside` back to the test folder, so the table can
    // tell a refused link from an allowed one.
    fs::create_directory_symlink(outside.path(), dir / "Out");
    fs::create_directory_symlink(dir, dir / "Inside");

    struct Case {
        std::string client;
        bool resolveCase;
        std::string want;  // "" refused
    };
    const std::string m = root + "/metapath";
    // The rows with `..` rest on the root's last component being T1: `../T1` comes back to the
    // root, while `../T10/x` only shares its first letters and must be refused. The `Inside` row
    // expects the path as named, not the target of the link.
    const Case cases[] = {
        {"", true, root},
        {"/", true, root},
        {"/metapath/Report.DOCX", true, m + "/Report.DOCX"},
        {"metapath//./Report.DOCX", true, m + "/Report.DOCX"},
        {"/metapath/report.docx", true, m + "/Report.DOCX"},
        {"/metapath/report.docx", false, m + "/report.docx"},
        {"/metapath/missing.txt", true, m + "/missing.txt"},
        {"/metapath/../metapath/x", true, m + "/x"},
        {"..", true, ""},
        {"../T1", true, root},  // climbs out and back in: the root itself
        {"../T10/x", true, ""},
        {"/../x", true, ""},
        {"/metapath/../../x", true, ""},
        {"/metapath/Out/x", true, ""},
        {"/metapath/Out", true, ""},
        {"/metapath/out", true, ""},  // its spelling found on disk is the link out
        {"/metapath/out", false, m + "/out"},
        {"/metapath/Inside/Report.DOCX", true, m + "/Inside/Report.DOCX"},
    };
    for (const Case& c : cases) {
        auto got = serverPathOf(c.client, c.resolveCase);
        // No accepted row gives an empty path, so an empty `want` can stand for a refusal. Both
        // the error and its exact text are checked.
        if (c.want.empty()) {
            EXPECT_TRUE(got.err) << c.client << " -> " << got.value;
            EXPECT_EQ(got.err.text(), "Invalid request") << c.client;
        } else {
            EXPECT_FALSE(got.err) << c.client << ": " << got.err.text();
            EXPECT_EQ(got.value, c.want) << c.client;
        }
    }
}

TEST_F(MetaPathTest, OwnerText) {
    {
        // The shared map is written under its lock, and the block ends that lock before ownerText
        // looks the name up.
        std::lock_guard held(userNamesSync);
        userNames["meta-u1"] = "Ada";
    }
    EXPECT_EQ(ownerText(""), "()");
    EXPECT_EQ(ownerText("meta-u1"), "Ada(meta-u1)");
}

TEST_F(MetaPathTest, FileInfoFollowsLinks) {
    vtest::writeFile(dir / "f.txt", "hello");
    ::chmod((dir / "f.txt").c_str(), 0640);
    // The hard link raises the link count to 2; the symbolic link below does not add to it.
    fs::create_hard_link(dir / "f.txt", dir / "hard.txt");
    fs::create_symlink(dir / "f.txt", dir / "link.txt");
    // The first entry is the access time, the second the modification time. They are set after the
    // file is written, since a later write would move the modification time again.
    const struct timespec times[2] = {{1000, 0}, {2000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "f.txt").c_str(), times, 0), 0);

    FileInfo info;
    // Asking through the link must give the target's status: the link itself would not be a
    // regular file, nor be 5 bytes long.
    ASSERT_EQ(getFileInfo((dir / "link.txt").string(), info), 0);
    EXPECT_TRUE(S_ISREG(info.mode));
    // The mask strips the file type bits, which `mode` carries along with the permissions.
    EXPECT_EQ(info.mode & 0777, 0640);
    EXPECT_EQ(info.nlink, 2);
    EXPECT_EQ(info.size, 5);
    EXPECT_EQ(info.atime, 1000);
    EXPECT_EQ(info.mtime, 2000);
    // The change time cannot be set by utimensat to a chosen value, so only its presence is
    // checked.
    EXPECT_GT(info.ctime, 0);

    ASSERT_EQ(getFileInfo(dir.string(), info), 0);
    EXPECT_TRUE(S_ISDIR(info.mode));
    EXPECT_EQ(getFileInfo((dir / "missing").string(), info), -1);
}

TEST_F(MetaPathTest, LogicalSize) {
    const std::string plain = (dir / "plain.txt").string();
    const std::string sealed = (dir / "sealed.txt").string();
    vtest::writeFile(plain, std::string(100, 'p'));
    // Makes a fresh hold for each call, judged against the same root as the server's.
    const auto held = [&](const std::string& path) {
        auto h = vesk::HoldJudged(root, path);
        EXPECT_TRUE(h.ok()) << path;
        return std::move(h.value);
    };
    {
        // Encryption is active only while `on` lives; the last check of the test runs after this
        // block for that reason, with a size that matches neither file, so that a value passed
        // straight through is recognised.
        cryptotest::encryptionOn on;
        ASSERT_FALSE(common.encryptFile.load()->EncryptFileTo(plain, sealed));
        const int64_t onDisk = static_cast<int64_t>(fs::file_size(sealed));
        // The container must be larger than its 100 plain bytes, or the checks below could not
        // tell the two sizes apart.
        ASSERT_GT(onDisk, 100);

        on.policy(true);
        EXPECT_EQ(logicalSize(held(sealed), onDisk), 100);
        // The policy is on, but a plain file has no container head to read, so the given size
        // comes back.
        EXPECT_EQ(logicalSize(held(plain), 100), 100);
        on.policy(false);  // the policy off: what is stored is what is shown
        EXPECT_EQ(logicalSize(held(sealed), onDisk), onDisk);
    }
    // Encryption not active at all.
    EXPECT_EQ(logicalSize(held(sealed), 777), 777);
}

TEST_F(MetaPathTest, SinceText) {
    using namespace std::chrono;
    // A fixed instant in UTC, 03:04:05 on 2 January 2024; the zones below only change how it is
    // written.
    const auto t = sys_days{2024y / 1 / 2} + 3h + 4min + 5s;
    struct Case {
        const char* zone;
        system_clock::duration extra;
        const char* want;
    };
    // POSIX zone strings count hours west of UTC, so "KST-9" is nine hours ahead and "EST5" five
    // behind. For EST5, 03:04 less five hours is 22:04 on the day before, which also checks that
    // the date follows the zone.
    const Case cases[] = {
        {"UTC0", {}, "2024-01-02T03:04:05Z"},
        {"KST-9", {}, "2024-01-02T12:04:05+09:00"},
        {"EST5", {}, "2024-01-01T22:04:05-05:00"},
        {"IST-5:30", {}, "2024-01-02T08:34:05+05:30"},
        {"UTC0", milliseconds(500), "2024-01-02T03:04:05.5Z"},
        {"UTC0", microseconds(120), "2024-01-02T03:04:05.00012Z"},
    };
    for (const Case& c : cases) {
        vtest::ScopedZone tz(c.zone);
        EXPECT_EQ(sinceText(t + c.extra), c.want) << c.zone;
    }
}

TEST_F(MetaPathTest, SinceTextOfAStoredRow) {
    vtest::ScopedZone tz("KST-9");
    // Removes a row left by an earlier run, so the query below finds just the one inserted here.
    ASSERT_FALSE(common.db.Exec("delete from lock_file where user_id = 'meta-since'").err);
    ASSERT_FALSE(common.db
                     .Exec("insert into lock_file(user_id, file, since) values('meta-since', '/x', "
                           "'2024-03-04 05:06:07')")
                     .err);
    auto [rows, err] = common.db.Query("select since from lock_file where user_id = ?", "meta-since");
    ASSERT_FALSE(err) << err.text();
    ASSERT_TRUE(rows.Next());
    // The stored text carries no zone and is taken as local time, so the clock reading comes back
    // unchanged with the local offset added.
    EXPECT_EQ(sinceText(rows.TimeAt(0)), "2024-03-04T05:06:07+09:00");
    ASSERT_FALSE(common.db.Exec("delete from lock_file where user_id = 'meta-since'").err);
}

TEST_F(MetaPathTest, ClientPathTable) {
    // Other tests use the same setting, so it is kept here and restored after the loop.
    const auto saved = common.VornServerInfo.ServerInfo.ServicePath;
    struct Case {
        const char* servicePath;
        const char* full;
        const char* want;
    };
    const Case cases[] = {
        {"/storage", "/storage/a/b.txt", "/a/b.txt"},
        {"/storage/", "/storage/a/b.txt", "/a/b.txt"},
        {"/storage", "/storage", ""},
        {"/storage", "/storage10/a", "/storage10/a"},  // not under the root by components
        {"/storage", "/st", "/st"},                    // shorter than the root
        {"/storage", "", ""},
        {"/storage", "relative/x", "relative/x"},
        {"/", "/a/b", "/a/b"},
    };
    for (const Case& c : cases) {
        common.VornServerInfo.ServerInfo.ServicePath = c.servicePath;
        // EXPECT lets the loop go on after a mismatch; an ASSERT would return at once and skip the
        // restoring line.
        EXPECT_EQ(clientPathOf(c.full), c.want) << c.servicePath << " " << c.full;
    }
    common.VornServerInfo.ServerInfo.ServicePath = saved;
}

}  // namespace
}  // namespace vorn
