/*
 * Checks the file information and raw status requests, and the two requests that set times and
 * attributes, against real files in a test storage tree. The fixture's helpers fill in a request,
 * run it for a chosen session and hand back the finished object, whose answer fields the tests
 * read directly. Locks, holds, coauthors and created files are registered through the server's own
 * calls beforehand, and server modes are switched through the shared common object. Time tests pin
 * the zone, as the requests speak in local time.
 */
#include "vornserver/attributes/trGetFileInformation.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/folderFlipper.h"
#include "testing/metaTest.h"
#include "vesk/base/clock.h"
#include "vesk/container/encrypt_file.h"
#include "vesk/database/zone_testing.h"
#include "vornserver/attributes/trGetAttr.h"
#include "vornserver/attributes/trSetFileAttributes.h"
#include "vornserver/attributes/trSetFileTime.h"
#include "vornserver/crypto/crypto_testing.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// Requests run for one of two sessions: s, which acts as u1, and other, which acts as u2. Tests of
// locks and secret folders need both, one user being kept out and the other let in.
class FileInfoTest : public vtest::MetaTest {
protected:
    std::unique_ptr<trGetFileInformation> info(session& who, const std::string& path, const std::string& sessionID) {
        return run<trGetFileInformation>(who, [&](trGetFileInformation& t) {
            t.path.v = path;
            t.sessionID.v = sessionID;
        });
    }
    std::unique_ptr<trGetAttr> attr(session& who, const std::string& path) {
        return run<trGetAttr>(who, [&](trGetAttr& t) { t.path.v = path; });
    }
    // The order is year to second, so a brace list reads like a date. An empty list gives all
    // zeros, which stands for a time without a year.
    struct Fields {
        int year, month, day, hour, minute, second;
    };
    // Runs as s every time. The access and write times are passed apart, so a test can make just
    // one of them zero or out of range.
    std::unique_ptr<trSetFileTime> setTime(const std::string& path, Fields access, Fields write) {
        return run<trSetFileTime>(*s, [&](trSetFileTime& t) {
            t.path.v = path;
            t.createYear.v = 1999;  // ignored
            t.lastAccessYear.v = access.year;
            t.lastAccessMonth.v = access.month;
            t.lastAccessDay.v = access.day;
            t.lastAccessHour.v = access.hour;
            t.lastAccessMinute.v = access.minute;
            t.lastAccessSecond.v = access.second;
            t.lastWriteYear.v = write.year;
            t.lastWriteMonth.v = write.month;
            t.lastWriteDay.v = write.day;
            t.lastWriteHour.v = write.hour;
            t.lastWriteMinute.v = write.minute;
            t.lastWriteSecond.v = write.second;
        });
    }
    // A failed assertion leaves only this helper, not the test that called it. Nanoseconds are set
    // to 0, so later comparisons by whole seconds are exact.
    static void setTimes(const std::string& path, time_t atime, time_t mtime) {
        const struct timespec times[2] = {{atime, 0}, {mtime, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    // Follows links. The check is a non-fatal one because a fatal assertion can't be used in a
    // function that returns a value.
    static struct stat statOf(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        return st;
    }
};

// Walks the lock and read-only decision case by case: the rule on or off, how the file relates to
// the asking user u1, who holds the lock, and file or folder. Each case builds its own state, runs
// one request as u1 and compares the flags.
TEST_F(FileInfoTest, DecisionTable) {
    enum class Kind { neither, created, coauthoring };
    enum class Holder { nobody, self, other };
    struct Case {
        bool rule;
        // How the file stands to the request: created through u1's session, opened to coauthors,
        // or neither.
        Kind kind;
        Holder holder;
        bool folder;
        bool locked;
        const char* lockOwner;  // "%" stands for the owner text
        bool readonly;
    };
    // Two rows show the difference the creator's standing makes under the rule. With u2 holding
    // the lock, a created file takes the first branch, where locked becomes self, so it is
    // unlocked and writable. A file that is neither keeps its lock and is read-only, since other
    // is true.
    const Case cases[] = {
        // The ransomware rule on (manual lock mode, no drive letter).
        {true, Kind::created, Holder::self, false, true, "%", false},
        {true, Kind::created, Holder::nobody, false, false, ".", false},
        {true, Kind::created, Holder::other, false, false, ".", false},
        {true, Kind::coauthoring, Holder::self, false, true, "%", false},
        {true, Kind::coauthoring, Holder::other, false, false, ".", false},
        {true, Kind::neither, Holder::nobody, false, false, ".", true},
        {true, Kind::neither, Holder::nobody, true, false, ".", false},
        {true, Kind::neither, Holder::self, false, true, "%", false},
        {true, Kind::neither, Holder::other, false, true, "%", true},
        // The rule off.
        {false, Kind::neither, Holder::nobody, false, false, ".", false},
        {false, Kind::neither, Holder::nobody, true, false, ".", false},
        {false, Kind::created, Holder::self, false, true, "%", false},
        {false, Kind::neither, Holder::self, false, true, "%", false},
        {false, Kind::coauthoring, Holder::other, false, true, "%", false},
        {false, Kind::neither, Holder::other, false, true, "%", true},
        {false, Kind::created, Holder::other, false, true, "%", true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        // This switch turns the ransomware rule on for the request. It is set in each round, so a
        // case doesn't inherit it from the one before.
        common.VornServerInfo.ServerInfo.ManualLockMode = c.rule;
        // The case number goes into the name, so each case has a fresh path and no lock or record
        // of an earlier case can reach it.
        const std::string client = c.folder ? "/meta/d" + std::to_string(n) : file(fmt::sprintf("f%d.txt", n));
        if (c.folder) fs::create_directories(full(client));
        ++n;
        if (c.kind == Kind::created) {
            // Registered under the same session ID that the request sends below. The created check
            // needs that match as well as the path.
            ASSERT_TRUE(registerCreatedFile(s->sessionID, full(client), false, 3600));
        }
        if (c.kind == Kind::coauthoring) {
            // u2 is recorded as the coauthor file's owner, which is why the answer is expected to
            // name u2 even where u1 holds the lock.
            ASSERT_TRUE(setCoauthorFile(full(client), "u2", true));
        }
        std::string holderID;
        if (c.holder == Holder::self) holderID = "u1";
        if (c.holder == Holder::other) holderID = "u2";
        if (!holderID.empty()) {
            // The lock is taken with the holder's own session, so a lock of u2 is a foreign one to
            // u1's request.
            const std::string holderSession = holderID == "u1" ? s->sessionID : other->sessionID;
            ASSERT_EQ(lockFile(full(client), holderID, holderSession, true), 1);
        }

        auto t = info(*s, client, s->sessionID);
        EXPECT_TRUE(t->result.get());
        EXPECT_EQ(t->resultText.v, "success");
        EXPECT_EQ(t->locked.get(), c.locked);
        // A shown holder reads as the name followed by the ID in brackets. Where the table has
        // ".", that text is compared as it stands, even if u2 does hold the lock.
        const std::string ownerWanted =
            c.lockOwner == std::string("%") ? getUserName(holderID) + "(" + holderID + ")" : c.lockOwner;
        EXPECT_EQ(t->lockOwner.v, ownerWanted);
        EXPECT_EQ(t->readonly.get(), c.readonly);
        EXPECT_EQ(t->directory.get(), c.folder);
        // The normal flag is set for folders too, so it is no sign of a plain file; the directory
        // flag tells the two apart.
        EXPECT_EQ(t->normal.v, "1");
        EXPECT_EQ(t->symLink.v, "0");
        EXPECT_EQ(t->coauthorFile.get(), c.kind == Kind::coauthoring);
        EXPECT_EQ(t->ownerCoauthorFile.v, c.kind == Kind::coauthoring ? "u2" : "");
        EXPECT_EQ(t->clientMountedLetter.v, "");
    }
}

// The created record counts only if the session ID sent is registered to the asking user and is
// also the one the file was created under. The three requests send u2's ID, u1's own ID and none;
// only the second makes the file writable.
TEST_F(FileInfoTest, CreatedOnlyThroughTheUsersOwnSession) {
    common.VornServerInfo.ServerInfo.ManualLockMode = true;
    const std::string client = file("a.txt");
    ASSERT_TRUE(registerCreatedFile(other->sessionID, full(client), false, 3600));
    // u2's session ID in u1's request counts as no session: the file was not
    // created here, so the rule makes it read-only.
    EXPECT_TRUE(info(*s, client, other->sessionID)->readonly.get());
    ASSERT_TRUE(registerCreatedFile(s->sessionID, full(client), false, 3600));
    EXPECT_FALSE(info(*s, client, s->sessionID)->readonly.get());
    EXPECT_TRUE(info(*s, client, "")->readonly.get());
}

// A write hold is not a lock: no holder is found, so the file shows as unlocked with owner ".",
// and the read-only flag comes from canWriteHoldFile alone. The rule has to be off here, since it
// would make this unlocked file read-only for u2 as well.
TEST_F(FileInfoTest, WriteHoldOfAnotherUserMakesItReadonly) {
    const std::string client = file("a.txt");
    ASSERT_TRUE(holdFile(reserveFileHandle(), 1, full(client), "u2", false));
    auto t = info(*s, client, s->sessionID);
    EXPECT_FALSE(t->locked.get());
    EXPECT_EQ(t->lockOwner.v, ".");
    EXPECT_TRUE(t->readonly.get());
    // The holder itself is not kept out.
    EXPECT_FALSE(info(*other, client, other->sessionID)->readonly.get());
}

// Each vault flag is tried alone; the first is cleared again so that the second request proves the
// other one is enough.
TEST_F(FileInfoTest, VaultShowsTheRawUserID) {
    const std::string client = file("a.txt");
    ASSERT_EQ(lockFile(full(client), "u2", other->sessionID, true), 1);
    common.VornServerInfo.ServerInfo.VaultMode = true;
    EXPECT_EQ(info(*s, client, s->sessionID)->lockOwner.v, "u2");
    common.VornServerInfo.ServerInfo.VaultMode = false;
    common.VornServerInfo.ServerInfo.VaultCloudMode = true;
    EXPECT_EQ(info(*s, client, s->sessionID)->lockOwner.v, "u2");
}

// The access mark is set before the first request, so the false answer there is due to the mode
// being off and not to a missing mark.
TEST_F(FileInfoTest, AccessFileOnlyInManualAccessMode) {
    const std::string client = file("a.txt");
    ASSERT_TRUE(setAccessFile(full(client), "u1", s->sessionID));
    EXPECT_FALSE(info(*s, client, s->sessionID)->accessFile.get());
    common.VornServerInfo.ServerInfo.ManualAccessMode = true;
    EXPECT_TRUE(info(*s, client, s->sessionID)->accessFile.get());
}

TEST_F(FileInfoTest, TimesAndSizes) {
    // In this zone notation the sign is reversed: KST-9 means nine hours ahead of UTC.
    vtest::ScopedZone tz("KST-9");
    const std::string client = file("a.txt", std::string(5000, 'a'));
    // 2024-02-03 04:05:06 +09:00
    setTimes(full(client), 1000, 1706900706);
    // The file's real access time is 1000 seconds after the epoch, far from its modification time.
    // Access fields equal to the write fields therefore show that both are filled from the
    // modification time, and the creation fields stay 0.
    auto t = info(*s, client, s->sessionID);
    const std::vector<int> access = {t->lastAccessYear.v, t->lastAccessMonth.v,  t->lastAccessDay.v,
                                     t->lastAccessHour.v, t->lastAccessMinute.v, t->lastAccessSecond.v};
    const std::vector<int> write = {t->lastWriteYear.v, t->lastWriteMonth.v,  t->lastWriteDay.v,
                                    t->lastWriteHour.v, t->lastWriteMinute.v, t->lastWriteSecond.v};
    const std::vector<int> create = {t->createYear.v, t->createMonth.v,  t->createDay.v,
                                     t->createHour.v, t->createMinute.v, t->createSecond.v};
    EXPECT_EQ(write, (std::vector<int>{2024, 2, 3, 4, 5, 6}));
    EXPECT_EQ(access, write);
    EXPECT_EQ(create, std::vector<int>(6, 0));
    EXPECT_EQ(t->endOfFileHigh.v, 0);
    EXPECT_EQ(t->endOfFileLow.v, 5000);

    // A size past 4 GiB, its low half read as a negative number.
    const std::string big = file("big.bin");
    // The length is 5 times 2^32 plus 0x80000001, so the high half is 5 and the low half has its
    // top bit set. As a signed 32-bit number that low half is -2147483647, hence the casts before
    // comparing. Growing the file this way writes no data.
    fs::resize_file(full(big), (int64_t{5} << 32) + 0x80000001LL);
    auto b = info(*s, big, s->sessionID);
    EXPECT_EQ(b->endOfFileHigh.v, 5);
    EXPECT_EQ(static_cast<uint32_t>(b->endOfFileLow.v), 0x80000001u);
    auto a = attr(*s, big);
    EXPECT_EQ(a->highSize.v, 5);
    EXPECT_EQ(static_cast<uint32_t>(a->lowSize.v), 0x80000001u);
}

// Both requests must answer 1000, the length before encryption. The check that the sealed file is
// larger than that matters: without it, an answer of the size on disk could pass too.
TEST_F(FileInfoTest, EncryptedFileShowsItsPlainSize) {
    const std::string plain = full(file("plain.txt", std::string(1000, 'p')));
    const std::string sealed = full("/meta/sealed.txt");
    cryptotest::encryptionOn on;
    on.policy(true);
    ASSERT_FALSE(common.encryptFile.load()->EncryptFileTo(plain, sealed));
    ASSERT_GT(fs::file_size(sealed), 1000u);
    EXPECT_EQ(info(*s, "/meta/sealed.txt", s->sessionID)->endOfFileLow.v, 1000);
    EXPECT_EQ(attr(*s, "/meta/sealed.txt")->lowSize.v, 1000);
}

// A folder on the way that keeps turning into a link to the secret folder's
// parent: the plain size shown is that of the user's own container, never
// that of the secret one of the same name.
TEST_F(FileInfoTest, AFlippingFolderNeverShowsTheSizeOfTheSecretFile) {
    cryptotest::encryptionOn on;
    on.policy(true);
    const auto container = common.encryptFile.load();
    fs::create_directories(meta / "dept/SECRET_hr");
    fs::create_directories(meta / "probe/mid/SECRET_hr");
    // The link's target is relative to the folder it lies in. The real folder mid is its neighbour
    // there, so the link still leads to dept after the two have traded names.
    fs::create_directory_symlink("../dept", meta / "probe/flip");
    const std::string plain = full(file("plain.txt", std::string(1000, 'p')));
    const std::string secret = full(file("secret.txt", std::string(777, 's')));
    // The two containers share the name and the path below the flipping folder but hold different
    // lengths: 1000 for the user's own, 777 for the secret one. A 777 in an answer would mean the
    // request had followed the link.
    ASSERT_FALSE(container->EncryptFileTo(plain, (meta / "probe/mid/SECRET_hr/pay.txt").string()));
    ASSERT_FALSE(container->EncryptFileTo(secret, (meta / "dept/SECRET_hr/pay.txt").string()));
    // Only u2 is listed as a user of the secret folder, so s, acting as u1, is kept out of it.
    vtest::registerSecretFolder("O1", (meta / "dept/SECRET_hr").string(), {"u2"});
    const std::string path = "/meta/probe/mid/SECRET_hr/pay.txt";

    vtest::FolderFlipper flipper(meta / "probe/mid", meta / "probe/flip");
    flipper.start();
    int shown = 0;
    // The race needs many tries. The loop ends early on the first failure, so one wrong size
    // doesn't repeat through all the remaining rounds.
    for (int round = 0; round < 200 && !HasFailure(); ++round) {
        SCOPED_TRACE(round);
        auto i = info(*s, path, s->sessionID);
        // A refused round is a valid outcome, as the link may be in place when the path is judged.
        // Sizes are compared only for answers that succeeded, and counted so that a run of
        // refusals alone can't pass.
        if (i->result.get()) {
            EXPECT_EQ(i->endOfFileLow.v, 1000);
            ++shown;
        }
        auto a = attr(*s, path);
        if (a->result.get()) {
            EXPECT_EQ(a->lowSize.v, 1000);
            ++shown;
        }
    }
    flipper.stop();
    // More swaps than rounds show that the folder really kept changing while the requests ran.
    EXPECT_GT(flipper.swaps(), 200);
    EXPECT_GT(shown, 0);  // the control: the own file's size is shown while the folder is his
}

// A path that can't be resolved gets the fixed text, while later failures name the user and the
// path. An empty path is refused by the information request; the raw status request takes it as
// the storage root.
TEST_F(FileInfoTest, Refusals) {
    EXPECT_EQ(info(*s, "", s->sessionID)->resultText.v, "Invalid request");
    EXPECT_EQ(info(*s, "/../x", s->sessionID)->resultText.v, "Invalid request");
    EXPECT_EQ(attr(*s, "../x")->resultText.v, "Invalid request");

    // The same missing file gives two texts: the information request adds the system's error, the
    // raw status request does not.
    auto missing = info(*s, "/meta/missing.txt", s->sessionID);
    EXPECT_FALSE(missing->result.get());
    EXPECT_EQ(missing->resultText.v,
              fmt::sprintf("User[Una]: stat %s: No such file or directory", full("/meta/missing.txt")));
    auto missingAttr = attr(*s, "/meta/missing.txt");
    EXPECT_EQ(missingAttr->resultText.v,
              fmt::sprintf("User[Una]: Can't get the information for '%s'", full("/meta/missing.txt")));

    // u1 is refused by both requests, and u2, who is listed for the folder, gets the same file.
    // This shows the refusal depends on the user and not on the path.
    const std::string secret = file("SECRET_a/x.txt");
    vtest::registerSecretFolder("O1", full("/meta/SECRET_a"), {"u2"});
    const std::string refused = fmt::sprintf("User[Una]: The path '%s' can't be accssed by the user", full(secret));
    EXPECT_EQ(info(*s, secret, s->sessionID)->resultText.v, refused);
    EXPECT_EQ(attr(*s, secret)->resultText.v, refused);
    EXPECT_EQ(attr(*other, secret)->resultText.v, "success");

    // A link into the secret folder leads into it all the same.
    fs::create_directory_symlink(full("/meta/SECRET_a"), full("/meta/alink"));
    const std::string linked = "/meta/alink/x.txt";
    // The refusal names the path as it was asked for, not the place in the secret folder that the
    // link leads to.
    const std::string refusedLinked =
        fmt::sprintf("User[Una]: The path '%s' can't be accssed by the user", full(linked));
    EXPECT_EQ(info(*s, linked, s->sessionID)->resultText.v, refusedLinked);
    EXPECT_EQ(attr(*s, linked)->resultText.v, refusedLinked);
    EXPECT_EQ(attr(*other, linked)->resultText.v, "success");
}

// The expected values go through the same 32-bit casts as the answer, so the comparison holds for
// the mode, link count and time alike.
TEST_F(FileInfoTest, AttrOfTheRoot) {
    auto t = attr(*s, "");
    EXPECT_TRUE(t->result.get());
    const struct stat st = statOf(root);
    EXPECT_EQ(t->mode.v, static_cast<int32_t>(st.st_mode));
    EXPECT_TRUE(S_ISDIR(static_cast<mode_t>(t->mode.v)));
    EXPECT_EQ(t->link.v, static_cast<int32_t>(st.st_nlink));
    EXPECT_EQ(t->mtime.v, static_cast<int32_t>(st.st_mtim.tv_sec));
}

TEST_F(FileInfoTest, SetFileTime) {
    vtest::ScopedZone tz("KST-9");
    const std::string client = file("a.txt");
    const time_t before = 1706900706;  // 2024-02-03 04:05:06 +09:00
    setTimes(full(client), 1000, before);

    // Both years 0: the access time takes the modification time, which stays.
    auto zero = setTime(client, {0, 5, 5, 5, 5, 5}, {0, 5, 5, 5, 5, 5});
    EXPECT_TRUE(zero->result.get());
    EXPECT_EQ(statOf(full(client)).st_atim.tv_sec, before);
    EXPECT_EQ(statOf(full(client)).st_mtim.tv_sec, before);

    // Month 13 rolls over into January of the next year; the access time
    // without a year falls back to the current modification time.
    setTimes(full(client), 1000, before);
    // Month 13 of 2024 becomes January 2025, so the wanted time is 2025-01-05. With access year 0,
    // the access time becomes the modification time the file had before this call, not the new
    // one.
    auto rolled = setTime(client, {0, 1, 1, 0, 0, 0}, {2024, 13, 5, 10, 20, 30});
    EXPECT_TRUE(rolled->result.get());
    const time_t want = 1736040030;  // 2025-01-05 10:20:30 +09:00
    EXPECT_EQ(statOf(full(client)).st_mtim.tv_sec, want);
    EXPECT_EQ(statOf(full(client)).st_atim.tv_sec, before);

    // Seconds 7 and 8 lie one and two past the starting time's 6. Distinct values show that the
    // access and write times aren't swapped.
    auto both = setTime(client, {2024, 2, 3, 4, 5, 7}, {2024, 2, 3, 4, 5, 8});
    EXPECT_TRUE(both->result.get());
    EXPECT_EQ(statOf(full(client)).st_atim.tv_sec, before + 1);
    EXPECT_EQ(statOf(full(client)).st_mtim.tv_sec, before + 2);

    // Years past the calendar's range (1970-9999) are refused before
    // anything changes; late years inside it are set as asked.
    for (const int year : {2263, 2300}) {
        auto late = setTime(client, {year, 6, 1, 0, 0, 0}, {year, 6, 1, 0, 0, 0});
        EXPECT_TRUE(late->result.get()) << year << ": " << late->resultText.v;
        EXPECT_EQ(statOf(full(client)).st_mtim.tv_sec, *vesk::localSeconds(year, 6, 1, 0, 0, 0)) << year;
    }
    // Puts back two known times, one and two seconds past the start, for the check after the
    // refused years.
    auto back = setTime(client, {2024, 2, 3, 4, 5, 7}, {2024, 2, 3, 4, 5, 8});
    ASSERT_TRUE(back->result.get());
    // The list has the years next to both ends of the range, 1969 and 10000, and the two ends of a
    // signed 16-bit number.
    for (const int year : {1, 1601, 1677, 1969, 10000, 32767, -32768}) {
        for (const bool access : {false, true}) {
            // The bad year goes into one time and a good date into the other, both ways round. The
            // good date equals the starting time, so a call that set the good half before refusing
            // would show up in the two checks after the loops.
            const Fields bad{year, 1, 1, 0, 0, 0}, good{2024, 2, 3, 4, 5, 6};
            auto refused = access ? setTime(client, bad, good) : setTime(client, good, bad);
            EXPECT_FALSE(refused->result.get()) << year;
            EXPECT_EQ(refused->resultText.v, "Invalid request") << year;
        }
    }
    EXPECT_EQ(statOf(full(client)).st_atim.tv_sec, before + 1);
    EXPECT_EQ(statOf(full(client)).st_mtim.tv_sec, before + 2);

    EXPECT_EQ(setTime("", {}, {})->resultText.v, "Invalid request");
    EXPECT_EQ(setTime("/../../x", {}, {})->resultText.v, "Invalid request");
    EXPECT_EQ(setTime("/meta/missing.txt", {}, {})->resultText.v,
              fmt::sprintf("User[Una]: The path '%s' doesn't exists", full("/meta/missing.txt")));
}

// With both switches on, changing times or attributes is rejected for a file that has no created
// record. Once the file is registered as created by u1's session, the same two requests succeed.
TEST_F(FileInfoTest, NativeWormRefusesFilesNotCreatedHere) {
    const std::string client = file("a.txt");
    common.VornServerInfo.ServerInfo.KelmWendalMode = true;
    common.VornServerInfo.KelmWendal.NativeWORM = true;
    auto t = setTime(client, {0, 0, 0, 0, 0, 0}, {2024, 1, 1, 0, 0, 0});
    EXPECT_FALSE(t->result.get());
    EXPECT_EQ(t->resultText.v, fmt::sprintf("User[Una]: Requested set a file time for '%s' rejected because the "
                                            "server running as Native WORM mode",
                                            full(client)));
    auto a = run<trSetFileAttributes>(*s, [&](trSetFileAttributes& t) { t.path.v = client; });
    EXPECT_FALSE(a->result.get());
    EXPECT_EQ(a->resultText.v, fmt::sprintf("User[Una]: Requested sets attributes for '%s' rejected because the "
                                            "server running as Native WORM mode",
                                            full(client)));

    ASSERT_TRUE(registerCreatedFile(s->sessionID, full(client), false, 3600));
    EXPECT_TRUE(setTime(client, {0, 0, 0, 0, 0, 0}, {2024, 1, 1, 0, 0, 0})->result.get());
    EXPECT_TRUE(run<trSetFileAttributes>(*s, [&](trSetFileAttributes& t) { t.path.v = client; })->result.get());
}

// The request answers success and leaves the mode at 0600. It succeeds for a missing file too,
// while an empty path is still refused.
TEST_F(FileInfoTest, SetAttributesChangesNothing) {
    const std::string client = file("a.txt");
    ::chmod(full(client).c_str(), 0600);
    auto t = run<trSetFileAttributes>(*s, [&](trSetFileAttributes& t) { t.path.v = client; });
    EXPECT_TRUE(t->result.get());
    EXPECT_EQ(t->normal.v, "");
    EXPECT_EQ(t->directory.v, "");
    EXPECT_EQ(statOf(full(client)).st_mode & 0777, 0600u);

    auto missing = run<trSetFileAttributes>(*s, [&](trSetFileAttributes& t) { t.path.v = "/meta/missing.txt"; });
    EXPECT_TRUE(missing->result.get());
    EXPECT_EQ(missing->resultText.v, "success");
    EXPECT_EQ(run<trSetFileAttributes>(*s, [](trSetFileAttributes& t) { t.path.v = ""; })->resultText.v,
              "Invalid request");
}

}  // namespace
}  // namespace vorn
