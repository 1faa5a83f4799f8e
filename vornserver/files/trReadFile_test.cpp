#include "vornserver/files/trReadFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "testing/iofail.h"
#include "testing/metaTest.h"
#include "testing/ownProcess.h"
#include "testing/tempdir.h"
#include "vornserver/crypto/crypto_testing.h"
#include "vornserver/files/files_testing.h"
#include "vornserver/protection/instantAccess.h"

namespace vorn {
namespace {

using namespace filestest;

int64_t openExisting(session& s, const std::string& path, bool readonly = false) {
    const reply r = openFile(s, {.path = path, .readonly = readonly, .existOnly = true});
    EXPECT_TRUE(r.ok) << r.text;
    return r.value;
}

// Appends `rounds` pieces to `want` through `h`, reading the whole back now
// and then: every request goes through the one file the connection keeps for
// the handle, a container or a plain file as `container` says.
void appendThroughOneDescriptor(connection& conn, int64_t h, std::string& want, int rounds, bool container) {
    int fd = -1;
    for (int i = 0; i < rounds; ++i) {
        const std::string piece = "<" + std::to_string(i) + ">";
        ASSERT_TRUE(writeFile(conn.s, h, want.size(), piece).ok);
        want += piece;
        if (i % 25 == 0) {
            EXPECT_EQ(readFile(conn.s, h, 0, 100000).bytes, want);
        }
        ASSERT_EQ(conn.s.handleFiles.size(), 1u);
        EXPECT_EQ(conn.s.handleFiles.at(h).container != nullptr, container);
        if (i == 0) fd = conn.s.handleFiles.at(h).fd.get();
        ASSERT_EQ(conn.s.handleFiles.at(h).fd.get(), fd) << "one descriptor for every request";
    }
}

// The files outside the storage that links put in place lead to.
void fillOutside(const vtest::TempDir& outside) {
    vtest::writeFile(outside.str() + "/secret.txt", "outside bytes");
    fs::create_directory(outside.str() + "/sub");
    vtest::writeFile(outside.str() + "/sub/c.txt", "outside c");
}

// Puts links leading out of the storage in the place of `file` and of the
// folder "sub": reads and writes through `handles` are refused, and what the
// links lead to stays as it was.
void linksOutAreRefused(connection& conn, const storageDir& dir, const vtest::TempDir& outside, const std::string& file,
                        std::initializer_list<int64_t> handles) {
    fs::remove(dir.server(file));
    fs::create_symlink(outside.str() + "/secret.txt", dir.server(file));
    fs::remove_all(dir.server("sub"));
    fs::create_directory_symlink(outside.str() + "/sub", dir.server("sub"));
    for (int64_t h : handles) {
        SCOPED_TRACE(h);
        const reply r = readFile(conn.s, h, 0, 20);
        EXPECT_FALSE(r.ok && !r.bytes.empty()) << r.bytes;
        EXPECT_FALSE(writeFile(conn.s, h, 0, "overwritten").ok);
    }
    EXPECT_EQ(vtest::readFile(outside.str() + "/secret.txt"), "outside bytes");
    EXPECT_EQ(vtest::readFile(outside.str() + "/sub/c.txt"), "outside c");
}

TEST(ReadFile, PlaceholderWithoutAccessNeverPassesTheEnd) {
    configGuard config;
    common.VornServerInfo.ServerInfo.ManualAccessMode = true;
    storageDir dir;
    connection conn;
    vtest::writeFile(dir.server("a.txt"), std::string(300, 'x'));
    const int64_t h = openExisting(conn.s, dir.path("a.txt"), true);
    const std::string notice = accessModeNotice;
    ASSERT_EQ(notice.size(), 169u);

    struct Case {
        uint64_t offset;
        uint32_t count;
        std::string want;
    };
    const Case cases[] = {
        {0, 300, notice + std::string(300 - 169, ' ')},
        {100, 50, notice.substr(100, 50)},
        {100, 100, notice.substr(100) + std::string(31, ' ')},
        {200, 200, std::string(100, ' ')},
        {300, 10, ""},
        {1000, 10, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        const reply r = readFile(conn.s, h, c.offset, c.count);
        ASSERT_TRUE(r.ok) << r.text;
        EXPECT_EQ(r.bytes, c.want);
    }
    EXPECT_EQ(readFake(h + 1000, conn.s.sessionID, 0, 10), "") << "no file judged, no bytes";

    ASSERT_TRUE(setAccessFile(dir.server("a.txt"), "u1", conn.s.sessionID));
    EXPECT_EQ(readFile(conn.s, h, 0, 5).bytes, "xxxxx") << "in access mode the content is read";
    resetAccessFile(dir.server("a.txt"), "u1");
    closeFile(conn.s, h);
}

// The placeholder is as long as the file the open judged: its folder turned
// into a link to a larger file elsewhere afterwards tells nothing of that file.
TEST(ReadFile, APlaceholderTellsTheSizeOfTheFileTheOpenJudgedOnly) {
    configGuard config;
    common.VornServerInfo.ServerInfo.ManualAccessMode = true;
    storageDir dir;
    connection conn;
    const vtest::TempDir outside;
    vtest::writeFile(outside.str() + "/a.txt", std::string(1000, 's'));
    fs::create_directory(dir.server("sub"));
    vtest::writeFile(dir.server("sub/a.txt"), std::string(300, 'x'));
    const int64_t h = openExisting(conn.s, dir.path("sub/a.txt"), true);
    EXPECT_EQ(readFile(conn.s, h, 0, 2000).bytes.size(), 300u);

    fs::rename(dir.server("sub"), dir.server("moved"));
    fs::create_directory_symlink(outside.str(), dir.server("sub"));
    const reply r = readFile(conn.s, h, 0, 2000);
    EXPECT_TRUE(r.bytes.size() == 300u || r.bytes.empty()) << r.bytes.size();
    EXPECT_NE(r.bytes.size(), 1000u);
    closeFile(conn.s, h);
}

TEST(ReadFile, CountsAndEnds) {
    storageDir dir;
    connection conn;
    std::string content(maxReadBytes + 1, 'a');
    content.back() = 'z';
    vtest::writeFile(dir.server("big.bin"), content);
    const int64_t h = openExisting(conn.s, dir.path("big.bin"), true);
    const std::string wrongCount = "Read failed: Requested read the file '" + dir.server("big.bin") + "' %d bytes that "
                                                                                                      "something "
                                                                                                      "wrong. error: ";

    EXPECT_TRUE(refusedWith(readFile(conn.s, h, 0, 0), fmt::sprintf(wrongCount, 0)));
    EXPECT_TRUE(refusedWith(readFile(conn.s, h, 0, maxReadBytes + 1), fmt::sprintf(wrongCount, maxReadBytes + 1)));
    const reply full = readFile(conn.s, h, 0, maxReadBytes);
    ASSERT_TRUE(full.ok) << full.text;
    EXPECT_EQ(full.value, static_cast<int64_t>(maxReadBytes));
    const reply tail = readFile(conn.s, h, maxReadBytes, 100);
    EXPECT_TRUE(tail.ok);
    EXPECT_EQ(tail.bytes, "z") << "a short read answers what is there";
    const reply end = readFile(conn.s, h, maxReadBytes + 1, 100);
    EXPECT_TRUE(end.ok);
    EXPECT_EQ(end.value, 0);
    const reply far = readFile(conn.s, h, uint64_t{5} << 32, 100);
    EXPECT_TRUE(far.ok);
    EXPECT_EQ(far.value, 0);
    closeFile(conn.s, h);
}

TEST(ReadFile, UnknownAndForeignHandles) {
    storageDir dir;
    connection conn, other("u2"), sibling("u1");
    vtest::writeFile(dir.server("a.txt"), "abc");
    const int64_t theirs = openExisting(other.s, dir.path("a.txt"), true);
    const int64_t sameUser = openExisting(sibling.s, dir.path("a.txt"), true);

    for (int64_t h : {theirs, sameUser, int64_t{0}, int64_t{987654}}) {
        SCOPED_TRACE(h);
        EXPECT_TRUE(refusedWith(readFile(conn.s, h, 0, 3), "The file handle is invalid"));
        EXPECT_TRUE(refusedWith(writeFile(conn.s, h, 0, "x"), "The file handle is invalid"));
    }
    EXPECT_TRUE(refusedWith(readFile(conn.s, theirs, 0, 3, other.s.sessionID), "user ID mismatch"));
    EXPECT_TRUE(refusedWith(writeFile(conn.s, theirs, 0, "x", {}, other.s.sessionID), "user ID mismatch"));
    EXPECT_EQ(vtest::readFile(dir.server("a.txt")), "abc");
    closeFile(other.s, theirs);
    closeFile(sibling.s, sameUser);
}

// An open handle is read and written beneath the storage root only: a file,
// or a folder on its way, replaced by a link that leads out after the open is
// refused, and the outside file is neither read nor changed. A link inside the
// storage that was there at the open still serves.
TEST(ReadFile, HandlesNeverFollowALinkPutInPlaceAfterTheOpen) {
    storageDir dir;
    connection conn;
    const vtest::TempDir outside;
    fillOutside(outside);
    vtest::writeFile(dir.server("a.txt"), "inside a");
    fs::create_directory(dir.server("sub"));
    vtest::writeFile(dir.server("sub/c.txt"), "inside c");
    vtest::writeFile(dir.server("real.txt"), "real");
    fs::create_symlink(dir.server("real.txt"), dir.server("lnk.txt"));

    const int64_t a = openExisting(conn.s, dir.path("a.txt"));
    const int64_t c = openExisting(conn.s, dir.path("sub/c.txt"));
    const int64_t l = openExisting(conn.s, dir.path("lnk.txt"));
    EXPECT_EQ(readFile(conn.s, l, 0, 10).bytes, "real");
    EXPECT_TRUE(writeFile(conn.s, l, 0, "REAL").ok);
    EXPECT_EQ(vtest::readFile(dir.server("real.txt")), "REAL");

    linksOutAreRefused(conn, dir, outside, "a.txt", {a, c});
    for (int64_t h : {a, c, l}) closeFile(conn.s, h);
}

// A conversion a read or write needs works on the file the open judged: a
// folder of its path turned into a link to a secret folder afterwards leads
// it to no other file.
TEST(ReadFile, AConversionAfterTheOpenConvertsOnlyTheFileTheOpenJudged) {
    configGuard config;
    cryptotest::encryptionOn on;
    storageDir dir;
    connection conn;
    const auto container = common.encryptFile.load();
    fs::create_directories(dir.server("p"));
    vtest::writeFile(dir.server("p/a.txt"), "mine");
    fs::create_directories(dir.server("SECRET_hr"));
    vtest::writeFile(dir.server("SECRET_hr/a.txt"), "hidden");
    vtest::registerSecretFolder(conn.s.orgID, dir.server("SECRET_hr"), {"u2"});
    struct stat secret {};
    ASSERT_EQ(::stat(dir.server("SECRET_hr/a.txt").c_str(), &secret), 0);
    const auto secretUntouched = [&] {
        struct stat now {};
        ASSERT_EQ(::stat(dir.server("SECRET_hr/a.txt").c_str(), &now), 0);
        EXPECT_EQ(now.st_ino, secret.st_ino);
        EXPECT_EQ(vtest::readFile(dir.server("SECRET_hr/a.txt")), "hidden");
    };

    const int64_t h = openExisting(conn.s, dir.path("p/a.txt"));
    fs::rename(dir.server("p"), dir.server("q"));
    fs::create_directory_symlink(dir.server("SECRET_hr"), dir.server("p"));
    on.policy(true);
    const reply r = readFile(conn.s, h, 0, 100);
    EXPECT_NE(r.bytes, "hidden");
    EXPECT_EQ(r.bytes, "mine");
    secretUntouched();
    EXPECT_TRUE(container->IsEncryptedFile(dir.server("q/a.txt")));

    // Back to plain for a write under the policy off, the same way.
    on.policy(false);
    EXPECT_TRUE(writeFile(conn.s, h, 0, "MINE").ok);
    EXPECT_EQ(vtest::readFile(dir.server("q/a.txt")), "MINE");
    secretUntouched();
    closeFile(conn.s, h);
}

// A failing read gives up only the reader's own hold: another user's write
// hold stays, so a third writer is still refused and never mixes its bytes
// with the first writer's.
TEST(ReadFile, AFailedReadKeepsTheOtherUsersHolds) {
    storageDir dir;
    connection writer("u1"), reader("u2"), third("u3");
    vtest::writeFile(dir.server("shared.txt"), "abc");
    const reply w = openFile(writer.s, {.path = dir.path("shared.txt"), .existOnly = true});
    ASSERT_TRUE(w.ok) << w.text;
    EXPECT_FALSE(openFile(third.s, {.path = dir.path("shared.txt"), .existOnly = true}).ok);

    const int64_t r = openExisting(reader.s, dir.path("shared.txt"), true);
    EXPECT_FALSE(readFile(reader.s, r, uint64_t{1} << 63, 10).ok);
    const reply again = openFile(third.s, {.path = dir.path("shared.txt"), .existOnly = true});
    EXPECT_FALSE(again.ok) << "the writer's hold went with the reader's failure";
    if (again.ok) closeFile(third.s, again.value);
    closeFile(reader.s, r);
    closeFile(writer.s, w.value);
}

TEST(WriteFile, PlainWritesAndAnnouncedLength) {
    storageDir dir;
    connection conn;
    const reply made = openFile(conn.s, {.path = dir.path("w.txt")});
    ASSERT_TRUE(made.ok) << made.text;
    const reply w = writeFile(conn.s, made.value, 0, "hello world");
    ASSERT_TRUE(w.ok) << w.text;
    EXPECT_EQ(w.value, 11);
    EXPECT_EQ(readFile(conn.s, made.value, 6, 100).bytes, "world");

    const reply mismatch = writeFile(conn.s, made.value, 0, "HELLO", 4);
    EXPECT_TRUE(refusedWith(mismatch, "Write failed: The file '" + dir.server("w.txt") +
                                          "'. Maybe the client lost the session ID, it's required relogin"));
    EXPECT_EQ(mismatch.value, 0);
    EXPECT_EQ(vtest::readFile(dir.server("w.txt")), "HELLO world") << "the bytes are written all the same";

    const reply readonly = openFile(conn.s, {.path = dir.path("w.txt"), .readonly = true, .existOnly = true});
    EXPECT_FALSE(writeFile(conn.s, readonly.value, 0, "x").ok) << "a read-only handle does not write";
    closeFile(conn.s, readonly.value);

    fs::remove(dir.server("w.txt"));
    EXPECT_FALSE(writeFile(conn.s, made.value, 0, "again").ok);
    EXPECT_FALSE(fs::exists(dir.server("w.txt"))) << "a request never brings a removed file back";
    closeFile(conn.s, made.value);
}

TEST(WriteFile, ADiskErrorIsNamedNotBlamedOnTheSession) {
    // Its file-size limit holds for the whole process.
    vtest::inOwnProcess([&] {
        storageDir dir;
        connection conn;
        const reply made = openFile(conn.s, {.path = dir.path("big.bin")});
        ASSERT_TRUE(made.ok) << made.text;
        vtest::FileSizeLimit limit(4);
        const reply failed = writeFile(conn.s, made.value, 8, "abcdefgh");
        EXPECT_TRUE(refusedWith(failed, "Write failed: '" + dir.server("big.bin") +
                                            "' can't write any bytes more. error: File too large"))
            << failed.text;
        EXPECT_EQ(failed.value, 0);
        closeFile(conn.s, made.value);
    });
}

TEST(WriteFile, ContainerAcrossBlocksAndConversionBothWays) {
    cryptotest::encryptionOn on;
    on.policy(true);
    storageDir dir;
    connection conn;
    const auto container = common.encryptFile.load();

    const reply made = openFile(conn.s, {.path = dir.path("c.bin")});
    ASSERT_TRUE(made.ok) << made.text;
    std::string want(70, '\0');
    const std::string chunk = "0123456789abcdefghijklmnopqrstuvwxyz0123456789";
    const reply w = writeFile(conn.s, made.value, 10, chunk);
    ASSERT_TRUE(w.ok) << w.text;
    EXPECT_EQ(w.value, static_cast<int64_t>(chunk.size()));
    want.replace(10, chunk.size(), chunk);
    want.resize(10 + chunk.size());
    EXPECT_TRUE(container->IsEncryptedFile(dir.server("c.bin")));
    EXPECT_EQ(container->GetFileSize(dir.server("c.bin")), want.size());
    EXPECT_EQ(readFile(conn.s, made.value, 0, 1000).bytes, want);
    EXPECT_EQ(readFile(conn.s, made.value, 13, 20).bytes, want.substr(13, 20));
    const reply end = readFile(conn.s, made.value, want.size(), 10);
    EXPECT_TRUE(end.ok) << end.text;
    EXPECT_EQ(end.value, 0);
    EXPECT_FALSE(writeFile(conn.s, made.value, 0, "xy", 3).ok) << "the announced length counts here too";

    vtest::writeFile(dir.server("p.txt"), "plain text");
    const int64_t h = openExisting(conn.s, dir.path("p.txt"));
    EXPECT_EQ(readFile(conn.s, h, 0, 100).bytes, "plain text");
    EXPECT_TRUE(container->IsEncryptedFile(dir.server("p.txt"))) << "converted on first access";

    on.policy(false);
    EXPECT_EQ(readFile(conn.s, h, 6, 100).bytes, "text");
    EXPECT_EQ(vtest::readFile(dir.server("p.txt")), "plain text") << "converted back";

    // A container opened while the policy is off is still converted by the
    // first read, whatever the open kept.
    on.policy(true);
    EXPECT_EQ(readFile(conn.s, h, 0, 100).bytes, "plain text");
    ASSERT_TRUE(container->IsEncryptedFile(dir.server("p.txt")));
    on.policy(false);
    const int64_t again = openExisting(conn.s, dir.path("p.txt"));
    EXPECT_EQ(readFile(conn.s, again, 0, 100).bytes, "plain text");
    EXPECT_EQ(vtest::readFile(dir.server("p.txt")), "plain text") << "converted back";
    closeFile(conn.s, again);
    closeFile(conn.s, h);
    closeFile(conn.s, made.value);
}

// An encrypted file's handle keeps one open container file across its
// requests, which sees every change of the stored file and ends with the
// handle or the connection.
TEST(WriteFile, AHandleKeepsOneContainerFileUntilItsClose) {
    cryptotest::encryptionOn on;
    on.policy(true);
    storageDir dir;
    connection conn;
    const auto container = common.encryptFile.load();
    const std::string full = dir.server("k.bin");

    const int64_t h = openFile(conn.s, {.path = dir.path("k.bin")}).value;
    ASSERT_GT(h, 0);
    std::string want;
    appendThroughOneDescriptor(conn, h, want, 200, true);
    EXPECT_EQ(container->GetFileSize(full), want.size()) << "the stored size is written as it grows";
    EXPECT_EQ(readFile(conn.s, h, 3, 8).bytes, want.substr(3, 8));

    // Another request's change of the same file is seen through the kept one.
    const int64_t second = openFile(conn.s, {.path = dir.path("k.bin"), .existOnly = true}).value;
    ASSERT_TRUE(writeFile(conn.s, second, want.size(), "tail").ok);
    want += "tail";
    EXPECT_EQ(readFile(conn.s, h, 0, 100000).bytes, want);
    closeFile(conn.s, second);

    // A new stored file in its place (as a conversion makes) is read, not the old one.
    vtest::writeFile(dir.server("new.txt"), "replacement");
    ASSERT_FALSE(container->EncryptFileTo(dir.server("new.txt"), full));
    EXPECT_EQ(readFile(conn.s, h, 0, 100).bytes, "replacement");
    on.policy(false);
    EXPECT_EQ(readFile(conn.s, h, 0, 100).bytes, "replacement") << "converted back to plain";
    EXPECT_EQ(vtest::readFile(full), "replacement");
    ASSERT_EQ(conn.s.handleFiles.size(), 1u);
    EXPECT_EQ(conn.s.handleFiles.at(h).container, nullptr) << "a plain file keeps no container";
    on.policy(true);
    EXPECT_EQ(readFile(conn.s, h, 0, 100).bytes, "replacement");
    ASSERT_EQ(conn.s.handleFiles.size(), 1u);
    EXPECT_NE(conn.s.handleFiles.at(h).container, nullptr);

    closeFile(conn.s, h);
    EXPECT_TRUE(conn.s.handleFiles.empty()) << "closed with the handle";

    const int64_t again = openFile(conn.s, {.path = dir.path("k.bin"), .existOnly = true}).value;
    EXPECT_EQ(readFile(conn.s, again, 0, 100).bytes, "replacement");
    EXPECT_EQ(conn.s.handleFiles.size(), 1u);
    conn.s.Release();
    EXPECT_TRUE(conn.s.handleFiles.empty()) << "closed at the connection's end";
}

// A plain file's handle keeps one descriptor across its requests while the
// stored file stays the one it opened; a file replaced, renamed, removed or
// put behind a link after that is met as a fresh open would meet it.
TEST(WriteFile, APlainHandleKeepsOneDescriptorWhileItsFileStays) {
    storageDir dir;
    connection conn;
    const vtest::TempDir outside;
    fillOutside(outside);
    const std::string full = dir.server("k.txt");

    const int64_t h = openFile(conn.s, {.path = dir.path("k.txt")}).value;
    ASSERT_GT(h, 0);
    std::string want;
    appendThroughOneDescriptor(conn, h, want, 50, false);
    EXPECT_EQ(vtest::readFile(full), want);

    // Another handle's change of the same file is seen through the kept one.
    const int64_t second = openExisting(conn.s, dir.path("k.txt"));
    ASSERT_TRUE(writeFile(conn.s, second, want.size(), "tail").ok);
    want += "tail";
    EXPECT_EQ(readFile(conn.s, h, 0, 100000).bytes, want);
    closeFile(conn.s, second);

    // A new file renamed into its place is read and written, not the old one.
    vtest::writeFile(dir.server("new.txt"), "replacement");
    fs::rename(dir.server("new.txt"), full);
    EXPECT_EQ(readFile(conn.s, h, 0, 100).bytes, "replacement");
    ASSERT_TRUE(writeFile(conn.s, h, 0, "R").ok);
    EXPECT_EQ(vtest::readFile(full), "Replacement");

    // Renamed away: nothing to read or write until it is back.
    fs::rename(full, dir.server("moved.txt"));
    EXPECT_FALSE(readFile(conn.s, h, 0, 100).ok);
    EXPECT_FALSE(writeFile(conn.s, h, 0, "x").ok);
    EXPECT_FALSE(fs::exists(full)) << "a request never brings a moved file back";
    EXPECT_EQ(vtest::readFile(dir.server("moved.txt")), "Replacement");
    EXPECT_TRUE(conn.s.handleFiles.empty());
    fs::rename(dir.server("moved.txt"), full);
    EXPECT_EQ(readFile(conn.s, h, 0, 100).bytes, "Replacement");

    // A link put in its place, or in the place of a folder on its way, is
    // refused and the file it leads to stays untouched.
    fs::create_directory(dir.server("sub"));
    vtest::writeFile(dir.server("sub/c.txt"), "inside c");
    const int64_t c = openExisting(conn.s, dir.path("sub/c.txt"));
    EXPECT_EQ(readFile(conn.s, c, 0, 100).bytes, "inside c");
    EXPECT_EQ(conn.s.handleFiles.size(), 2u);
    linksOutAreRefused(conn, dir, outside, "k.txt", {h, c});
    EXPECT_TRUE(conn.s.handleFiles.empty());

    // Closed with the handle and at the connection's end.
    fs::remove(full);
    vtest::writeFile(full, "again");
    EXPECT_EQ(readFile(conn.s, h, 0, 100).bytes, "again");
    EXPECT_EQ(conn.s.handleFiles.size(), 1u);
    closeFile(conn.s, h);
    closeFile(conn.s, c);
    EXPECT_TRUE(conn.s.handleFiles.empty()) << "closed with the handle";
    const int64_t last = openExisting(conn.s, dir.path("k.txt"), true);
    EXPECT_EQ(readFile(conn.s, last, 0, 100).bytes, "again");
    EXPECT_FALSE(writeFile(conn.s, last, 0, "x").ok) << "a read-only handle keeps a read-only descriptor";
    EXPECT_EQ(conn.s.handleFiles.size(), 1u);
    conn.s.Release();
    EXPECT_TRUE(conn.s.handleFiles.empty()) << "closed at the connection's end";
}

TEST(ReadFile, SecureModeShowsContentOnlyToAllowedPrograms) {
    configGuard config;
    common.VornServerInfo.ServerInfo.SecureMode = true;
    storageDir dir;
    connection conn;
    vtest::writeFile(dir.server("s.txt"), "secret content");
    const std::string notice = accessModeNotice;

    const reply other = openFile(conn.s, {.path = dir.path("s.txt"), .readonly = true, .existOnly = true,
                                          .processHash = 7});
    ASSERT_TRUE(other.ok) << other.text;
    EXPECT_EQ(readFile(conn.s, other.value, 0, 14).bytes, notice.substr(0, 14)) << "an unlisted program";

    ASSERT_TRUE(registerInstantAccessMode(42, dir.server("s.txt")));
    const reply granted = openFile(conn.s, {.path = dir.path("s.txt"), .readonly = true, .existOnly = true,
                                            .processHash = 42});
    ASSERT_TRUE(granted.ok) << granted.text;
    EXPECT_TRUE(isInstantAccessModeFileHandle(granted.value)) << "the open binds the handle";
    EXPECT_EQ(readFile(conn.s, granted.value, 0, 100).bytes, "secret content");
    closeFile(conn.s, granted.value);
    EXPECT_FALSE(isInstantAccessModeFileHandle(granted.value)) << "the close unbinds it";

    common.surveillancePrograms[7] = "AGENT.EXE";
    EXPECT_EQ(readFile(conn.s, other.value, 7, 100).bytes, "content") << "a listed program";
    common.surveillancePrograms.erase(7);
    closeFile(conn.s, other.value);
    joinSnoozeUnregisterTasks();
}

}  // namespace
}  // namespace vorn
