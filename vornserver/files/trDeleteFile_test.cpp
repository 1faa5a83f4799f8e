/*
 * Drives a running server over its wire protocol, with a test database behind it, to check moves
 * and deletes from a client's side. Each test prepares the storage folder, adds a user, logs in
 * and registers a session, since the requests carry that session's ID. Results are read from the
 * replies, from the files on disk and, in the first test, from the database tables. The last test
 * repeats requests while another party keeps swapping a folder on their path.
 */
#include "vornserver/files/trDeleteFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "testing/folderFlipper.h"
#include "testing/adminTables.h"
#include "testing/realServer.h"
#include "testing/tempdir.h"
#include "testing/testpool.h"
#include "testing/wireFiles.h"
#include "testing/wireClient.h"
#include "testing/wireLogin.h"
#include "vesk/database/xsql.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// Returns the first column of each row as text. A failing query marks the test as failed and gives
// an empty list, so a later comparison cannot pass by accident against expected rows.
std::vector<std::string> column(const vesk::xsql::DB& db, const std::string& sql) {
    auto [rows, err] = db.Query(sql);
    EXPECT_FALSE(err) << sql << ": " << err.text();
    std::vector<std::string> out;
    while (!err && rows.Next()) out.push_back(rows.StringAt(0));
    return out;
}

// A client of the real program renames a file into another folder, asks
// whether it may delete it, deletes it into the trash, and fails to delete it
// a second time.
TEST(DeleteAndMoveOnTheServer, MoveThenDeleteIntoTheTrash) {
    vtest::RealServer server;
    server.start();
    vesk::xsql::DB db(vtest::openTestPool());
    vtest::AdminTables admin(db);
    admin.addUser(vtest::serverUser("wire-kim", "pw"));
    // Both tables are emptied because the queries further down read them without filtering by user
    // or path.
    ASSERT_FALSE(db.Exec("delete from trash_info").err);
    ASSERT_FALSE(db.Exec("delete from data_log").err);

    const fs::path root = server.storageRoot();
    fs::create_directories(root / "docs");
    fs::create_directories(root / "other");
    vtest::writeFile(root / "docs/a.txt", "content");

    vtest::WireClient c(server.port());
    vtest::wireLoginAs(c, "wire-kim", "pw");
    vtest::WireWriter registration;
    registration.text("AA-BB").text("wire-pc");
    vtest::WireReader registered = c.call("L901", registration).reader();
    ASSERT_TRUE(registered.boolean());
    // This text is not needed, but it must be read to bring the reader to the session ID behind
    // it.
    registered.text();
    const std::string sessionID = registered.text();

    // The source, the destination and the session come first; the remaining fields are left at
    // false, 0 or empty.
    vtest::WireWriter move;
    move.text("/docs/a.txt").text("/other/b.txt").text(sessionID).boolean(false).boolean(false).int64(0).text("")
        .text("").text("");
    vtest::WireReader moved = c.call("M101", move).reader();
    EXPECT_TRUE(moved.boolean());
    EXPECT_EQ(moved.text(), "success");
    EXPECT_FALSE(fs::exists(root / "docs/a.txt"));
    EXPECT_EQ(vtest::readFile(root / "other/b.txt"), "content");

    vtest::WireWriter ask;
    ask.text("/other/b.txt");
    // The reply holds two booleans: the first says the request worked, the second, after the text,
    // is the answer to whether the file may be deleted.
    vtest::WireReader answer = c.call("I101", ask).reader();
    EXPECT_TRUE(answer.boolean());
    EXPECT_EQ(answer.text(), "success");
    EXPECT_TRUE(answer.boolean());

    // The fields follow trDeleteFile::setVars: path, session, forceDelete, silenceDelete, trash
    // folder, folderID, trashID, mounted path, ticket and mounted letter. The "9" is therefore the
    // trashID.
    vtest::WireWriter del;
    del.text("/other/b.txt").text(sessionID).boolean(false).boolean(false).text("/.trash").text("").text("9").text("")
        .int64(0).text("");
    vtest::WireReader deleted = c.call("D101", del).reader();
    EXPECT_TRUE(deleted.boolean());
    EXPECT_EQ(deleted.text(), "success");
    EXPECT_FALSE(fs::exists(root / "other/b.txt"));
    // The file keeps its name and content in the trash, so the delete was a move and not a
    // removal.
    EXPECT_EQ(vtest::readFile(root / ".trash/b.txt"), "content");
    // The 9 sent as trashID comes back as the last value of the row.
    EXPECT_EQ(column(db, "select concat(ti_path, ' ', ti_destid, ' ', fi_folderid) from trash_info"),
              (std::vector<std::string>{"b.txt 0 9"}));
    // Sorted by idx, so the test also fixes the order: the move is recorded before the delete into
    // the trash.
    EXPECT_EQ(column(db, "select dl_type from data_log where dl_type in ('MV', 'TR') order by idx"),
              (std::vector<std::string>{"MV", "TR"}));

    // The same request is sent unchanged, but the file is gone by now.
    vtest::WireReader again = c.call("D101", del).reader();
    EXPECT_FALSE(again.boolean());
    const std::string text = again.text();
    // rfind with position 0 compares only the start of the text, so the path that follows is left
    // open.
    EXPECT_EQ(text.rfind("User[wire-kim]: Can't get an attribute information of the file '", 0), 0u) << text;
}

// The names of the server's unfinished files are no client's: a rename or a
// create to one is refused, and a file under such a name that no record of
// this server names (left by anyone else) outlives the next start.
TEST(DeleteAndMoveOnTheServer, TemporaryNamesAreRefusedAndNothingUnrecordedIsSwept) {
    vtest::RealServer server;
    const fs::path root = server.storageRoot();
    fs::create_directories(root / "docs");
    vtest::writeFile(root / "docs/report.doc", "report");
    const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
    // Planted before the first start, so it has to outlive that start as well as the restart at
    // the end.
    vtest::writeFile(root / "docs" / (".convert-" + uuid), "someone else's");
    server.start();
    vesk::xsql::DB db(vtest::openTestPool());
    vtest::AdminTables admin(db);
    admin.addUser(vtest::serverUser("wire-tmp", "pw"));
    {
        // The client lives in its own block so that its connection is closed before the server is
        // stopped.
        vtest::WireClient c(server.port());
        vtest::wireLoginAs(c, "wire-tmp", "pw");
        const std::string sessionID = vtest::registerWireSession(c, "AA-BB-09", "tmp-pc");
        for (const std::string prefix : {".vorn-tmp-", ".upload-", ".convert-"}) {
            SCOPED_TRACE(prefix);
            const std::string name = "/docs/" + prefix + uuid;
            vtest::WireWriter move;
            move.text("/docs/report.doc").text(name).text(sessionID).boolean(false).boolean(false).int64(0).text("")
                .text("").text("");
            EXPECT_FALSE(c.call("M101", move).reader().boolean());
            vtest::WireFiles files(c, sessionID);
            // existOnly is false, so this open would create the file if the name were allowed. The
            // uuid differs from the planted one, so .convert- is tested with a name that does not
            // exist yet.
            EXPECT_FALSE(files.open("/docs/" + prefix + "3c9a5b2e-0d1f-4c7e-9a4b-2f6e8d1c7a50",
                                    {.existOnly = false})
                             .ok);
        }
    }
    // The three refused moves must have left the source in place with its content.
    EXPECT_EQ(vtest::readFile(root / "docs/report.doc"), "report");

    server.stop();
    server.start();
    EXPECT_EQ(vtest::readFile(root / "docs/report.doc"), "report");
    // The content is compared and not just the presence, so a file emptied or replaced during the
    // restart would fail too.
    EXPECT_EQ(vtest::readFile(root / "docs" / (".convert-" + uuid)), "someone else's");
}

// M101 and D101 of a file whose folder keeps turning into a link to the parent
// of a secret folder the user may not enter: whatever the moment, the server
// moves or deletes the user's own file or refuses, and the secret file stays.
TEST(DeleteAndMoveOnTheServer, AFlippingFolderNeverLeadsAMoveOrDeleteToTheSecretFile) {
    vtest::RealServer server;
    const fs::path root = server.storageRoot();
    fs::create_directories(root / "dept/SECRET_hr");
    fs::create_directories(root / "probe/mid/SECRET_hr");
    fs::create_directories(root / "out");
    // The two files named pay.txt differ in content, "salary" in the secret folder and "own" in
    // the user's, so any copy found later shows where it came from.
    vtest::writeFile(root / "dept/SECRET_hr/pay.txt", "salary");
    fs::create_directory_symlink("../dept", root / "probe/flip");
    server.start();
    vesk::xsql::DB db(vtest::openTestPool());
    vtest::AdminTables admin(db);
    admin.addUser(vtest::serverUser("wire-probe", "pw"));
    vtest::secretFolderTables(db);
    ASSERT_FALSE(db.Exec("insert into secret_folder_master(id, orgid, path) values(1, 'O1', ?)",
                         (root / "dept/SECRET_hr").string())
                     .err);

    vtest::WireClient c(server.port());
    vtest::wireLoginAs(c, "wire-probe", "pw");
    const std::string sessionID = vtest::registerWireSession(c, "AA-BB-08", "probe-pc");
    // The user's own folder, wherever the flips put its name.
    const int own = ::open((root / "probe/mid/SECRET_hr").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    // The descriptor stays with the folder itself, not its name, so the test can put files into
    // the user's own folder even while probe/mid is the link.
    ASSERT_GE(own, 0);
    vtest::FolderFlipper flipper(root / "probe/mid", root / "probe/flip");
    flipper.start();
    int done = 0;
    for (int round = 0; round < 150 && !::testing::Test::HasFailure(); ++round) {
        SCOPED_TRACE(round);
        // Written anew each round, because a successful round has taken the file away. O_TRUNC
        // covers the rounds where a refusal left it there.
        const int out = ::openat(own, "pay.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(out, 0);
        ASSERT_EQ(::write(out, "own", 3), 3);
        ::close(out);
        vtest::WireWriter w;
        // Even rounds move and odd rounds delete: round 0 moves to /out/pay0.txt, round 1 deletes
        // into /.trash. The number in the name keeps the moves from colliding.
        const char* code = round % 2 == 0 ? "M101" : "D101";
        if (round % 2 == 0) {
            w.text("/probe/mid/SECRET_hr/pay.txt").text("/out/pay" + std::to_string(round) + ".txt").text(sessionID)
                .boolean(false).boolean(false).int64(0).text("").text("").text("");
        } else {
            w.text("/probe/mid/SECRET_hr/pay.txt").text(sessionID).boolean(false).boolean(false).text("/.trash")
                .text("").text("9").text("").int64(0).text("");
        }
        // Either answer is accepted here; what must hold in every round is the check on the secret
        // file below.
        if (c.call(code, w).reader().boolean()) ++done;
        ASSERT_EQ(vtest::readFile(root / "dept/SECRET_hr/pay.txt"), "salary");
    }
    flipper.stop();
    ::close(own);
    // On average more than one swap per round, so the requests did run against a changing folder.
    EXPECT_GT(flipper.swaps(), 150);
    EXPECT_GT(done, 0);  // the control: the user's own file is moved or deleted while it is his
    // A moved file holding "salary" would mean the secret one had been read or taken through the
    // link.
    for (const auto& e : fs::directory_iterator(root / "out")) EXPECT_EQ(vtest::readFile(e.path()), "own");
    // The trash folder may be missing if no delete got through, and iterating over a missing
    // folder would throw.
    if (fs::exists(root / ".trash")) {
        for (const auto& e : fs::directory_iterator(root / ".trash")) EXPECT_EQ(vtest::readFile(e.path()), "own");
    }
}

}  // namespace
}  // namespace vorn
