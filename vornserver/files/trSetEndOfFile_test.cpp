/*
 * Runs the two requests that set a file's length by path against the same file and compares the
 * reply, the numeric result and the bytes left on disk. The first test walks a table of server
 * modes and holders, the second covers lengths, bad paths and containers, and the third a frozen
 * folder. Mode flags live in the process-wide `common`, so the first and third tests hold a
 * configGuard while the second runs in a process of its own. Requests name files by client path
 * (dir.path), disk checks by server path (dir.server).
 */
#include "vornserver/files/trSetEndOfFile.h"

#include <gtest/gtest.h>

#include "testing/iofail.h"
#include "testing/ownProcess.h"
#include "vesk/database/mysqlx.h"
#include "vornserver/crypto/crypto_testing.h"
#include "vornserver/files/files_testing.h"
#include "vornserver/schema/tables.h"
#include "vornserver/storage/freeze.h"

namespace vorn {
namespace {

using namespace filestest;

// The edition mode's freeze tables, which the schema check makes only in that mode.
void frozenTables() {
    // ASSERT_FALSE needs a function returning void, and on failure it leaves this helper, not the
    // test that called it.
    for (const TableDefinition* t : {&tables::frozenFolder, &tables::antiFreezeFolder, &tables::freezeHistory}) {
        auto [created, err] = vesk::mysqlx::CheckExistsTable(common.db, t->name, t->definitions);
        ASSERT_FALSE(err) << err.text();
    }
}

// Each row gets both requests, S103 and then TRCT. Whether `setEndRefusal` is empty decides the
// outcome expected of both, so a row cannot describe one request passing and the other being
// refused.
TEST(SetEndOfFile, ModesAndHolders) {
    enum Mode { plain, nativeWorm, wardlyn, heldByOther, lockedByOther, coauthoring };
    struct Case {
        const char* name;
        Mode mode;
        bool createdHere;
        const char* setEndRefusal;  // empty: done
        const char* truncateRefusal;
    };
    // The two "created here" rows differ from their neighbours only by the registerCreatedFile
    // call, which shows that a session may still change its own new files under the write-once and
    // read-only modes. The held and locked rows expect one text from both requests, because that
    // refusal is not among the endOfFileTexts a transaction passes in. Each %s takes the server
    // path.
    const Case cases[] = {
        {"plain", plain, false, "", ""},
        {"write-once, created here", nativeWorm, true, "", ""},
        {"write-once", nativeWorm, false,
         "Requested sets an end of the file '%s' has been failed because of the server running as Native WORM mode",
         "Requested truncates the file '%s' rejected because of the server running as Native WORM mode"},
        {"read-only drive", wardlyn, false,
         "Requested sets an end of the file '%s' but the drive type is READONLY, so the request has been denied",
         "Requested truncates the file '%s' but the drive type is READONLY, so the request has been denied"},
        {"read-only drive, created here", wardlyn, true, "", ""},
        {"held by another user", heldByOther, false, "The file '%s' is held or locked by the other",
         "The file '%s' is held or locked by the other"},
        {"locked by another user", lockedByOther, false, "The file '%s' is held or locked by the other",
         "The file '%s' is held or locked by the other"},
        {"co-authoring", coauthoring, false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The switch below sets flags in `common` and nothing in the loop clears them again, so
        // the later rows depend on this guard, the storage and the connections being made anew for
        // each row.
        configGuard config;
        storageDir dir;
        connection conn, other("u2");
        const std::string full = dir.server("a.txt");
        vtest::writeFile(full, "abcdefgh");
        // Stays 0 in the rows where the other user opens nothing; the cleanup at the end of the
        // row tests for that.
        int64_t theirs = 0;
        switch (c.mode) {
            case nativeWorm:
                common.VornServerInfo.ServerInfo.KelmWendalMode = true;
                common.VornServerInfo.KelmWendal.NativeWORM = true;
                break;
            case wardlyn:
                common.VornServerInfo.ServerInfo.WardlynMode = true;
                break;
            case heldByOther:
                theirs = openFile(other.s, {.path = dir.path("a.txt"), .existOnly = true}).value;
                ASSERT_GT(theirs, 0);
                break;
            case lockedByOther:
                // The lock belongs to u2 and the other session's ID, so the requests sent by
                // `conn` meet it as someone else's.
                ASSERT_EQ(lockFile(full, "u2", other.s.sessionID, false), 1);
                break;
            case coauthoring:
                // The mark is set first, then u2 opens the file just as in the held row. Here both
                // requests must pass, so the co-authoring mark is what makes the open handle no
                // obstacle.
                ASSERT_TRUE(setCoauthorFile(full, "u2", false));
                theirs = openFile(other.s, {.path = dir.path("a.txt"), .existOnly = true}).value;
                break;
            case plain:
                break;
        }
        if (c.createdHere) {
            // Registered under the requesting session's ID and the server path, the same pair by
            // which the write path asks isCreatedFile.
            ASSERT_TRUE(registerCreatedFile(conn.s.sessionID, full, false, 0));
        }

        // In the rows that pass, "abcdefgh" is cut to "abcde" by the first request and to "abc" by
        // the second.
        const reply s103 = setEndOfFile(conn.s, dir.path("a.txt"), 5);
        const reply trct = truncateFile(conn.s, dir.path("a.txt"), 3);
        if (std::string(c.setEndRefusal).empty()) {
            EXPECT_TRUE(s103.ok) << s103.text;
            EXPECT_TRUE(trct.ok) << trct.text;
            EXPECT_EQ(trct.value, 0);
            EXPECT_EQ(vtest::readFile(full), "abc");
        } else {
            EXPECT_TRUE(refusedWith(s103, fmt::sprintf(c.setEndRefusal, full))) << s103.text;
            EXPECT_TRUE(refusedWith(trct, fmt::sprintf(c.truncateRefusal, full))) << trct.text;
            EXPECT_EQ(trct.value, -1);
            // Neither refused request may have touched the file, so all eight bytes must still be
            // there.
            EXPECT_EQ(vtest::readFile(full), "abcdefgh");
        }
        // Runs for each row, also where u2 has no lock or co-authoring mark to give up, so no row
        // needs its own cleanup.
        if (theirs != 0) closeFile(other.s, theirs);
        unlockAllFiles("u2");
        releaseCoauthorFile(full, "u2", true);
    }
}

TEST(SetEndOfFile, LengthsPathsAndContainers) {
    // Its file-size limit holds for the whole process.
    vtest::inOwnProcess([&] {
        storageDir dir;
        connection conn;
        vtest::writeFile(dir.server("big.bin"), "x");
        // Both halves are nonzero, high 5 and low 3, together 21474836483 bytes. Losing the high
        // half would leave a file of 3 bytes, and swapping the halves would give another size
        // again.
        const uint64_t beyond4G = (uint64_t{5} << 32) + 3;
        ASSERT_TRUE(setEndOfFile(conn.s, dir.path("big.bin"), beyond4G).ok);
        EXPECT_EQ(fs::file_size(dir.server("big.bin")), beyond4G) << "the high half is read unsigned";
        fs::remove(dir.server("big.bin"));

        EXPECT_TRUE(refusedWith(setEndOfFile(conn.s, dir.path("missing.txt"), 0), "Can't access the file"));
        EXPECT_FALSE(fs::exists(dir.server("missing.txt"))) << "the open does not create";
        const reply missing = truncateFile(conn.s, dir.path("missing.txt"), 0);
        EXPECT_TRUE(refusedWith(missing, "Can't access the file"));
        EXPECT_EQ(missing.value, -1);

        // One path names nothing and the other climbs out of the storage root; both must get the
        // same bare text, which tells nothing about what lies at the path.
        for (const std::string& p : {std::string(""), std::string("/../../etc/passwd")}) {
            const reply s103 = setEndOfFile(conn.s, p, 0);
            EXPECT_FALSE(s103.ok);
            EXPECT_EQ(s103.text, "Invalid request");
        }
        const reply empty = truncateFile(conn.s, "", 0);
        EXPECT_FALSE(empty.ok);
        EXPECT_EQ(empty.text, "Invalid request");
        // trTruncate turns an empty path away before it sets its result to -1, so this refusal
        // carries 0 while the missing file above carries -1.
        EXPECT_EQ(empty.value, 0);

        // Switched on only after the plain-file cases, and kept to the end of the block so that
        // c.bin stays a container throughout.
        cryptotest::encryptionOn on;
        on.policy(true);
        const auto container = common.encryptFile.load();
        const reply made = openFile(conn.s, {.path = dir.path("c.bin")});
        ASSERT_TRUE(made.ok) << made.text;
        // The handle stays open while the length is changed by path below, so the read through it
        // also shows that an open handle follows such changes.
        ASSERT_TRUE(writeFile(conn.s, made.value, 0, "abcdefghijklmnopqrstuvwxyz").ok);
        ASSERT_TRUE(setEndOfFile(conn.s, dir.path("c.bin"), 2).ok);
        ASSERT_TRUE(truncateFile(conn.s, dir.path("c.bin"), 20).ok);
        // Of 26 letters the cut to 2 keeps "ab", and growing to 20 adds 18 zero bytes. The old
        // letters from c on must not reappear. The read asks for 100 bytes and gets the 20 that
        // exist.
        EXPECT_EQ(readFile(conn.s, made.value, 0, 100).bytes, std::string("ab") + std::string(18, '\0'))
            << "a grown container reads back zeros";
        {
            // With files limited to 4096 bytes, growing to 100000 fails in the system call, which
            // reaches the `failed` text of each transaction. The inner block ends the limit before
            // the next length change.
            vtest::FileSizeLimit limit(4096);
            const reply failed = setEndOfFile(conn.s, dir.path("c.bin"), 100000);
            EXPECT_TRUE(refusedWith(failed, "Set end of file '" + dir.server("c.bin") +
                                                "', desired size is 100000 bytes. error: truncate: File too large"))
                << failed.text;
            const reply failedTrct = truncateFile(conn.s, dir.path("c.bin"), 100000);
            EXPECT_TRUE(refusedWith(failedTrct,
                                    "Truncated file '" + dir.server("c.bin") +
                                        "', desired size is 100000 bytes. error: truncate: File too large"))
                << failedTrct.text;
        }
        ASSERT_TRUE(setEndOfFile(conn.s, dir.path("c.bin"), 0).ok);
        EXPECT_EQ(fs::file_size(dir.server("c.bin")), 25u + 16u) << "one block stays after the header";
        // The stored file is 41 bytes long while its plaintext is empty, so the size on disk must
        // not be taken for the length of the content.
        EXPECT_EQ(container->GetFileSize(dir.server("c.bin")), 0u);
        closeFile(conn.s, made.value);
    });
}

// Takes a handle before the folder is frozen and then tries creating, writing and both length
// changes, each of which must be refused, while reading must still work.
TEST(SetEndOfFile, FrozenFolderRefusesEveryChange) {
    configGuard config;
    // NativeWORM is not set here, because globalWriteFile looks for a frozen folder only while
    // KelmWendalMode is on and NativeWORM is off.
    common.VornServerInfo.ServerInfo.KelmWendalMode = true;
    frozenTables();
    storageDir dir;
    connection conn;
    // The session needs its own Freeze object: globalWriteFile skips the frozen check when
    // `freeze` is null, and the write below would go through.
    conn.s.freeze = std::make_shared<Freeze>(common.db);
    vtest::writeFile(dir.server("a.txt"), "abc");
    const reply before = openFile(conn.s, {.path = dir.path("a.txt"), .existOnly = true});
    ASSERT_TRUE(before.ok) << before.text;
    // FreezeFolder returns an error, so false means that the folder is now frozen.
    ASSERT_FALSE(conn.s.freeze->FreezeFolder(dir.full, "u9"));
    resetFreezes();
    conn.s.freeze->resetFolders();

    // This text quotes the client path, while the other refusals in this test quote the server
    // path.
    EXPECT_TRUE(refusedWith(openFile(conn.s, {.path = dir.path("b.txt")}),
                            "Requested create a file '" + dir.path("b.txt") +
                                "' but the folder where the place consists the path has been frozen"));
    const reply created = createFile(conn.s, dir.path("c.txt"));
    EXPECT_TRUE(refusedWith(created, "Create a file(directory) '" + dir.server("c.txt") +
                                         "' has been failed because of the folder where the place consists the path "
                                         "has been frozen"));
    EXPECT_EQ(created.value, -1);
    // The handle dates from before the freeze, yet the write is refused, because the check is made
    // by path at each write and not just when the file is opened.
    EXPECT_TRUE(refusedWith(writeFile(conn.s, before.value, 0, "x"),
                            "Requested write a file '" + dir.server("a.txt") +
                                "' has been failed because of the folder where the place consists the file has been "
                                "frozen"));
    EXPECT_TRUE(refusedWith(setEndOfFile(conn.s, dir.path("a.txt"), 0),
                            "Requested sets an end of the file '" + dir.server("a.txt") +
                                "' has been failed because of the folder where the place consists the file has been "
                                "frozen"));
    const reply trct = truncateFile(conn.s, dir.path("a.txt"), 0);
    EXPECT_TRUE(refusedWith(trct, "Requested truncates the file '" + dir.server("a.txt") +
                                      "' rejected because of the folder where the place consists the file has been "
                                      "frozen"));
    EXPECT_EQ(trct.value, -1);
    // The same file opens once `readonly` is asked for; the freeze stops changes, not reads.
    const reply reading = openFile(conn.s, {.path = dir.path("a.txt"), .readonly = true, .existOnly = true});
    EXPECT_TRUE(reading.ok) << "reading a frozen file is allowed: " << reading.text;
    EXPECT_EQ(readFile(conn.s, reading.value, 0, 10).bytes, "abc");
    // The refused requests must leave no trace: neither new file exists, and the old one keeps its
    // three bytes.
    EXPECT_FALSE(fs::exists(dir.server("b.txt")));
    EXPECT_FALSE(fs::exists(dir.server("c.txt")));
    EXPECT_EQ(vtest::readFile(dir.server("a.txt")), "abc");
    closeFile(conn.s, reading.value);
    closeFile(conn.s, before.value);
    ASSERT_FALSE(conn.s.freeze->MeltFolder(dir.full, "u9"));
}

}  // namespace
}  // namespace vorn
