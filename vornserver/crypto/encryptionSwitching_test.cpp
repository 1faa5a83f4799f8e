/*
 * Runs the form check and the in-place conversion on real files in temporary folders and judges
 * them by what is left on disk. Content and directory entries show that nothing is lost and no
 * copy stays behind, while the inode number tells a replaced file from one left alone. The tests
 * work through shared process state, `common` with its container and settings and the
 * encrypt-switching marks, so an encryptionOn stands before the container is used. Failure cases
 * also capture stdout, because the logged reason is part of the result. Later tests bring in
 * links, held folders and competing threads.
 */
#include "vornserver/crypto/encryptionSwitching.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <thread>

#include "testing/iofail.h"
#include "testing/ownProcess.h"
#include "testing/tempdir.h"
#include "vesk/base/clock.h"
#include "vesk/util/path.h"
#include "vornserver/crypto/crypto_testing.h"
#include "vornserver/state/encryptSwitching.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using cryptotest::encryptionOn;

// A fixed seed gives the same bytes on every run, so a failure can be repeated. Each character
// keeps the low eight bits of one generator output, so zero bytes and line ends occur in the
// content too.
std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

// directory_iterator gives names in no particular order, hence the sort before callers compare
// lists. Names with a leading dot are listed as well, so a temporary copy left by a conversion
// shows up as an additional entry.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Decrypts with whatever container common.encryptFile holds at the moment, so that must not be
// null. The plain copy lies beside the file and is removed before returning; otherwise a later
// entries() on the same folder would count it.
std::string plainOf(const fs::path& file) {
    const fs::path out = file.string() + ".plain";
    auto done = common.encryptFile.load()->DecryptFile(file.string(), out.string());
    EXPECT_TRUE(done.ok()) << done.err.text();
    std::string text = vtest::readFile(out);
    fs::remove(out);
    return text;
}

// Sets or clears the immutable attribute: a rename over such a file fails,
// for root too. False where the file system has no such attribute.
bool immutable(const fs::path& file, bool on) {
    // Read-only is enough for the flag calls and is also required: a file that is already
    // immutable can't be opened for writing, so clearing the attribute would fail.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    // The current flags are read first and only the immutable bit is changed, so other attributes
    // of the file survive. Setting it needs a privilege as well as file system support; without
    // either the result is false and the caller skips its test.
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

TEST(FileEncryptionCheck, FollowsModesPolicyAndForm) {
    vtest::TempDir dir;
    const fs::path plain = dir / "plain.txt", sealed = dir / "sealed.txt";
    vtest::writeFile(plain, "abc");
    encryptionOn on;
    ASSERT_FALSE(common.encryptFile.load()->EncryptFileTo(plain.string(), sealed.string()));

    struct Case {
        bool appliance, encryption, containerBuilt;
        bool policy;
        fs::path file;
        fileEncryptionState want;
    };
    // Columns are appliance, encryption, container built, policy, file, expected state. The first
    // row has both modes off, so all three answers are false even though the policy is on and the
    // file is sealed. In the last two rows the container is null, and the sealed file is still
    // told from the plain one.
    const Case cases[] = {
        {false, false, true, true, sealed, {false, false, false}},
        {false, true, true, false, sealed, {true, false, true}},
        {false, true, true, true, plain, {true, true, false}},
        {true, false, true, true, sealed, {true, true, true}},
        // The appliance before its administrator's login: no container yet.
        {true, false, false, false, sealed, {true, false, true}},
        {true, false, false, false, plain, {true, false, false}},
    };
    // Keeps a reference to the container, since rows store null in common.encryptFile and the next
    // row or a repeated one must be able to put the same object back.
    const auto file = common.encryptFile.load();
    for (const Case& c : cases) {
        common.VornServerInfo.ServerInfo.KelmApplianceMode = c.appliance;
        common.VornServerInfo.ServersideEncryption.UseServersideEncryption = c.encryption;
        common.encryptFile.store(c.containerBuilt ? file : nullptr);
        encryptionOn::policy(c.policy);
        const fileEncryptionState got = fileEncryptionCheck(c.file.string());
        EXPECT_EQ(got.kelmAppliance, c.want.kelmAppliance) << c.file << c.appliance << c.encryption;
        EXPECT_EQ(got.encryptPolicy, c.want.encryptPolicy) << c.file << c.appliance << c.encryption;
        EXPECT_EQ(got.fileEncrypted, c.want.fileEncrypted) << c.file << c.appliance << c.encryption;
    }
    // The last rows switch appliance mode on in the global settings; it is cleared here so that it
    // doesn't reach tests run later in this process.
    common.VornServerInfo.ServerInfo.KelmApplianceMode = false;
}

TEST(EncryptionSwitching, WithoutPolicyAContainerBecomesPlain) {
    vtest::TempDir dir;
    encryptionOn on;
    const fs::path file = dir / "doc.txt", sealed = dir / "sealed";
    vtest::writeFile(file, "plain words");
    // The container is made under another name and renamed over the file, so the starting point
    // doesn't depend on encryptFileInPlace, and a fault there can't hide one in the decryption
    // tested here.
    ASSERT_FALSE(common.encryptFile.load()->EncryptFileTo(file.string(), sealed.string()));
    fs::rename(sealed, file);

    const fileEncryptionState state = fileEncryptionCheck(file.string());
    ASSERT_TRUE(state.fileEncrypted);
    ASSERT_FALSE(state.encryptPolicy);
    EXPECT_TRUE(decryptFileInPlace(file.string()));
    EXPECT_EQ(vtest::readFile(file), "plain words");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"doc.txt"});
}

TEST(EncryptionSwitching, ConvertsInPlaceKeepingModeOwnerAndTimes) {
    struct Case {
        std::string method;
        size_t plainSize, containerSize;
    };
    // A container is a 25-byte head plus whole cipher blocks. Three bytes fill one AES block, 25 +
    // 16 = 41, or one SEED block, 25 + 32 = 57. For 20001 bytes AES needs 1251 blocks of 16, which
    // is 20016.
    for (const Case& c : {Case{"AES", 3, 41}, Case{"SEED", 3, 57}, Case{"AES", 20001, 25 + 20016}}) {
        vtest::TempDir dir;
        encryptionOn on(c.method);
        const fs::path file = dir / "report.doc";
        const std::string content = randomBytes(c.plainSize, 9);
        vtest::writeFile(file, content);
        ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
        // Giving a file to another owner needs root. For other users the later owner checks still
        // run, but compare against the user running the test.
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(file.c_str(), 1234, 4321), 0);
        }
        // The first entry is the access time, the second the modification time, which is the one
        // checked below. The odd nanoseconds reveal a copy that keeps whole seconds only. The
        // times are set after the content is written, as writing would move them.
        const struct timespec times[2] = {{1000000, 5}, {2000000, 7}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
        struct stat before {};
        ASSERT_EQ(::stat(file.c_str(), &before), 0);

        ASSERT_TRUE(encryptFileInPlace(file.string())) << c.method;
        EXPECT_EQ(fs::file_size(file), c.containerSize) << c.method;
        EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"report.doc"}) << c.method;
        EXPECT_FALSE(hqIsEncryptSwitchingFile(file.string()));
        struct stat after {};
        ASSERT_EQ(::stat(file.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode & 07777, 0640u);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        EXPECT_EQ(after.st_mtim.tv_sec, 2000000);
        EXPECT_EQ(after.st_mtim.tv_nsec, 7);
        // The old file still exists while its copy is made, so the two can't share an inode
        // number. A different one proves the file was replaced by a rename and not rewritten in
        // place.
        EXPECT_NE(after.st_ino, before.st_ino);
        EXPECT_EQ(plainOf(file), content);

        ASSERT_TRUE(decryptFileInPlace(file.string()));
        EXPECT_EQ(vtest::readFile(file), content);
        ASSERT_EQ(::stat(file.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode & 07777, 0640u);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"report.doc"});
    }
}

TEST(EncryptionSwitching, FileAlreadyInTheTargetFormIsLeftAlone) {
    vtest::TempDir dir;
    encryptionOn on;
    const fs::path file = dir / "a.txt";
    vtest::writeFile(file, "abc");
    ASSERT_TRUE(encryptFileInPlace(file.string()));
    struct stat first {};
    ASSERT_EQ(::stat(file.c_str(), &first), 0);
    // The second call succeeds because the wanted form is already there. The unchanged inode shows
    // that it did no work; a second pass would have replaced the file and sealed a container
    // inside a container.
    EXPECT_TRUE(encryptFileInPlace(file.string()));
    struct stat second {};
    ASSERT_EQ(::stat(file.c_str(), &second), 0);
    EXPECT_EQ(first.st_ino, second.st_ino);
}

TEST(EncryptionSwitching, FailedRenameLeavesTheFileAndNoCopy) {
    vtest::TempDir dir;
    encryptionOn on;
    const fs::path file = dir / "locked.txt";
    const std::string content = randomBytes(5000, 4);
    vtest::writeFile(file, content);
    if (!immutable(file, true)) GTEST_SKIP() << "no immutable attribute on this file system";
    // The log goes to stdout, so it is captured around the call alone and searched afterwards for
    // the reason of the failure.
    testing::internal::CaptureStdout();
    const bool converted = encryptFileInPlace(file.string());
    const auto lines = cryptotest::logLines(testing::internal::GetCapturedStdout());
    // Cleared before any check, since an immutable file can't be deleted and would keep the
    // temporary folder from being removed.
    immutable(file, false);
    EXPECT_FALSE(converted);
    EXPECT_EQ(vtest::readFile(file), content);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"locked.txt"});
    EXPECT_FALSE(hqIsEncryptSwitchingFile(file.string()));
    bool found = false;
    for (const auto& l : lines) {
        // Only the fixed part of the message is compared; the system's own error text follows it
        // and is left open.
        found = found || l.find("Can't rename the original file '" + file.string() + "' to be encrypted. error: ") !=
                             std::string::npos;
    }
    EXPECT_TRUE(found);
}

TEST(EncryptionSwitching, CopyFailingHalfWayLeavesTheFileAndNoCopy) {
    // Its file-size limit holds for the whole process.
    vtest::inOwnProcess([&] {
        // Both directions are tried, since each writes a copy of its own and each has its own log
        // text.
        for (bool encrypting : {true, false}) {
            vtest::TempDir dir;
            encryptionOn on;
            const fs::path file = dir / "big.bin";
            const std::string content = randomBytes(40000, 6);
            vtest::writeFile(file, content);
            if (!encrypting) {
                // The container for the decrypting round is made before the size limit applies;
                // under the limit this preparation would fail itself.
                ASSERT_TRUE(encryptFileInPlace(file.string()));
            }
            // The form on disk before the call, plain when encrypting and a container when
            // decrypting. A failed conversion must leave exactly these bytes, so comparing with
            // `content` would be wrong for the second round.
            const std::string stored = vtest::readFile(file);
            testing::internal::CaptureStdout();
            bool converted = true;
            {
                // The content is 40000 bytes, so a copy in either form passes 20000 and its
                // writing breaks off part of the way. The enclosing block confines the limit to
                // the conversion, leaving the checks after it unaffected.
                vtest::FileSizeLimit limit(20000);
                converted = encrypting ? encryptFileInPlace(file.string()) : decryptFileInPlace(file.string());
            }
            const auto lines = cryptotest::logLines(testing::internal::GetCapturedStdout());
            EXPECT_FALSE(converted);
            EXPECT_EQ(vtest::readFile(file), stored);
            EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"big.bin"});
            const std::string text = encrypting ? "Can't encrypt the file '" + file.string() + "'. error: "
                                                : "Can't decrypt the file '" + file.string() + "'";
            bool found = false;
            for (const auto& l : lines) found = found || l.find(text) != std::string::npos;
            EXPECT_TRUE(found) << encrypting;
        }
    });
}

TEST(EncryptionSwitching, WithoutContainerConversionFailsWithALine) {
    vtest::TempDir dir;
    encryptionOn on;
    // Dropped after encryptionOn has set things up, which leaves server-side encryption on with no
    // container to convert with. The call must then report failure and log it instead of using the
    // null pointer.
    common.encryptFile.store(nullptr);
    const fs::path file = dir / "x.txt";
    vtest::writeFile(file, "abc");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(encryptFileInPlace(file.string()));
    const auto lines = cryptotest::logLines(testing::internal::GetCapturedStdout());
    EXPECT_TRUE(cryptotest::logged(lines, "Can't encrypt the file '" + file.string() +
                                              "'. error: The file encryption key is not known yet"));
    EXPECT_EQ(vtest::readFile(file), "abc");
}

TEST(EncryptionSwitching, LinksAreNotReplaced) {
    vtest::TempDir dir;
    encryptionOn on;
    vtest::writeFile(dir / "target", "abc");
    fs::create_symlink(dir / "target", dir / "link");
    testing::internal::CaptureStdout();
    // The storage root is not pointed at this folder, unlike in the next test, so the link's
    // target counts as outside the storage and the call is refused.
    EXPECT_FALSE(encryptFileInPlace((dir / "link").string()));
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
    EXPECT_EQ(vtest::readFile(dir / "target"), "abc");
}

// A link inside the storage is converted through its target and stays a
// link; a link leading out of the storage is refused.
TEST(EncryptionSwitching, ALinkInTheStorageConvertsItsTarget) {
    vtest::TempDir dir, outside;
    encryptionOn on;
    // The service path is global, so it is saved here and put back at the end. With the root set
    // to `dir`, "target" lies inside the storage and "far" outside it.
    const std::string savedRoot = common.VornServerInfo.ServerInfo.ServicePath;
    common.VornServerInfo.ServerInfo.ServicePath = dir.str();
    vtest::writeFile(dir / "target", "abc");
    fs::create_symlink(dir / "target", dir / "link");
    vtest::writeFile(outside / "far", "far");
    fs::create_symlink(outside / "far", dir / "out");
    testing::internal::CaptureStdout();
    // Results are stored and checked only after the capture ends, because gtest prints its
    // failures to stdout too and they would be swallowed with the log.
    const bool sealed = encryptFileInPlace((dir / "link").string());
    const bool refused = !encryptFileInPlace((dir / "out").string());
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(sealed);
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
    EXPECT_EQ(plainOf(dir / "target"), "abc");
    EXPECT_TRUE(refused);
    EXPECT_EQ(vtest::readFile(outside / "far"), "far");
    EXPECT_TRUE(decryptFileInPlace((dir / "link").string()));
    EXPECT_EQ(vtest::readFile(dir / "target"), "abc");
    common.VornServerInfo.ServerInfo.ServicePath = savedRoot;
}

// Extended attributes that clients set stay with the file through both
// conversions.
TEST(EncryptionSwitching, ExtendedAttributesAreCarriedOver) {
    vtest::TempDir dir;
    encryptionOn on;
    const fs::path file = dir / "tagged.doc";
    vtest::writeFile(file, "tagged content");
    const std::string value(300, 'v');  // longer than the first buffer tried
    if (::setxattr(file.c_str(), "user.vorn.tag", value.data(), value.size(), 0) != 0) {
        GTEST_SKIP() << "no user attributes on this file system";
    }
    ASSERT_EQ(::setxattr(file.c_str(), "user.second", "2", 1, 0), 0);
    // A missing attribute makes getxattr return -1, which becomes an empty string, so the
    // comparison reports the loss. The 1024-byte buffer leaves room for the 300-byte value.
    const auto attribute = [&](const char* name) {
        std::string out(1024, '\0');
        const ssize_t n = ::getxattr(file.c_str(), name, out.data(), out.size());
        out.resize(n < 0 ? 0 : static_cast<size_t>(n));
        return out;
    };
    ASSERT_TRUE(encryptFileInPlace(file.string()));
    EXPECT_EQ(attribute("user.vorn.tag"), value);
    EXPECT_EQ(attribute("user.second"), "2");
    ASSERT_TRUE(decryptFileInPlace(file.string()));
    EXPECT_EQ(vtest::readFile(file), "tagged content");
    EXPECT_EQ(attribute("user.vorn.tag"), value);
}

// A file held where a decision judged it is converted there, both ways, with
// its mode, times and attributes, whatever its path leads to by then; a link
// put in its place is refused, and what it leads to stays as it was.
TEST(EncryptionSwitching, AHeldFileIsConvertedInTheFolderHeld) {
    vtest::TempDir dir;
    encryptionOn on;
    fs::create_directories(dir / "p");
    fs::create_directories(dir / "s");
    vtest::writeFile(dir / "p" / "a.txt", "mine");
    vtest::writeFile(dir / "s" / "a.txt", "other");
    ASSERT_EQ(::chmod((dir / "p" / "a.txt").c_str(), 0640), 0);
    // Not every file system has user attributes. The result is remembered so that only the
    // attribute check is dropped, not the whole test.
    const bool tagged = ::setxattr((dir / "p" / "a.txt").c_str(), "user.tag", "t", 1, 0) == 0;
    struct stat before {}, other {};
    ASSERT_EQ(::stat((dir / "p" / "a.txt").c_str(), &before), 0);
    ASSERT_EQ(::stat((dir / "s" / "a.txt").c_str(), &other), 0);
    // The hold must be taken while "p" is still the real folder. Then "p" is renamed to "q" and a
    // link to "s" takes its name, so the path now leads to s/a.txt while `held` still means the
    // file in "q".
    auto held = vesk::HoldResolved(dir.str(), (dir / "p" / "a.txt").string());
    ASSERT_TRUE(held.ok()) << held.err.text();
    fs::rename(dir / "p", dir / "q");
    fs::create_directory_symlink(dir / "s", dir / "p");
    // The same inode and content together show that the file now found through the path was
    // neither replaced nor rewritten.
    const auto otherUntouched = [&] {
        struct stat now {};
        ASSERT_EQ(::stat((dir / "s" / "a.txt").c_str(), &now), 0);
        EXPECT_EQ(now.st_ino, other.st_ino);
        EXPECT_EQ(vtest::readFile(dir / "s" / "a.txt"), "other");
    };
    const fs::path mine = dir / "q" / "a.txt";

    const std::string named = (dir / "p" / "a.txt").string();
    // `named` leads to the other file by now. A conversion that followed the path instead of
    // `held` would seal "other" and fail both checks that follow.
    ASSERT_TRUE(encryptFileInPlace(named, held.value));
    EXPECT_EQ(plainOf(mine), "mine");
    otherUntouched();
    struct stat after {};
    ASSERT_EQ(::stat(mine.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    if (tagged) {
        char value[4] = {};
        EXPECT_EQ(::getxattr(mine.c_str(), "user.tag", value, sizeof value), 1);
    }
    EXPECT_TRUE(encryptFileInPlace(named, held.value)) << "already a container";
    ASSERT_TRUE(decryptFileInPlace(named, held.value));
    EXPECT_EQ(vtest::readFile(mine), "mine");
    otherUntouched();
    EXPECT_FALSE(hqIsEncryptSwitchingFile(named));

    // The folder held stays the same; only the entry "a.txt" in it becomes a link. This separates
    // the refusal of a link in the file's place from the swap of the folder above.
    fs::remove(mine);
    fs::create_symlink(dir / "s" / "a.txt", mine);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(encryptFileInPlace(named, held.value));
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(fs::is_symlink(mine));
    otherUntouched();
    EXPECT_EQ(entries(dir / "q"), std::vector<std::string>{"a.txt"});
}

TEST(EncryptionSwitching, TwoTasksOnOneFileMakeOneContainer) {
    vtest::TempDir dir;
    encryptionOn on;
    // The order in which two threads reach the mark varies, so the race is repeated on a fresh
    // file with different content in each round.
    for (int round = 0; round < 20; ++round) {
        const fs::path file = dir / ("shared" + std::to_string(round));
        const std::string content = randomBytes(30000, static_cast<unsigned>(round));
        vtest::writeFile(file, content);
        bool a = false, b = false;
        // Each thread writes its own flag, and both are read only after the joins, so the flags
        // need no lock. Both calls must return true, whichever of them did the conversion. One
        // decryption giving back the content proves that the file was not sealed twice.
        std::thread one([&] { a = encryptFileInPlace(file.string()); });
        std::thread two([&] { b = encryptFileInPlace(file.string()); });
        one.join();
        two.join();
        EXPECT_TRUE(a);
        EXPECT_TRUE(b);
        EXPECT_EQ(plainOf(file), content);
        EXPECT_FALSE(hqIsEncryptSwitchingFile(file.string()));
    }
    EXPECT_EQ(entries(dir.path()).size(), 20u);
}

TEST(EncryptionSwitching, WaitsForAnotherConversionAndFindsItsWork) {
    vtest::TempDir dir;
    encryptionOn on;
    const fs::path file = dir / "waited.txt";
    vtest::writeFile(file, "content");
    auto clock = std::make_shared<vesk::TestClock>(std::chrono::system_clock::now());
    vesk::Clock::use(clock);
    // The test takes the mark itself and plays the other conversion, so the thread started below
    // finds the path busy.
    ASSERT_TRUE(hqSetEncryptSwitchingFile(file.string(), true));

    bool converted = false;
    std::thread waiter([&] { converted = encryptFileInPlace(file.string()); });
    // Returns once the waiter sleeps on the test clock. Only then is it certain that it met the
    // held mark, and the file may be converted behind its back.
    ASSERT_TRUE(clock->waitForSleepers(1));
    // The holder converts the file meanwhile, then lets go of the mark.
    const fs::path sealed = dir / "sealed";
    ASSERT_FALSE(common.encryptFile.load()->EncryptFileTo(file.string(), sealed.string()));
    fs::rename(sealed, file);
    struct stat held {};
    ASSERT_EQ(::stat(file.c_str(), &held), 0);
    // The mark is released before the clock moves. The other way round, the waiter could wake,
    // find the mark still held and sleep again with nothing left to advance the clock, and the
    // join would hang.
    hqReleaseEncryptSwitchingFile(file.string());
    clock->advance(std::chrono::milliseconds(1));
    waiter.join();
    // The test clock is taken out only after the waiter has ended, as that thread was sleeping on
    // it.
    vesk::Clock::use(nullptr);

    EXPECT_TRUE(converted);
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, held.st_ino);  // not converted a second time
    EXPECT_EQ(plainOf(file), "content");
}

}  // namespace
}  // namespace vorn
