// The takeout workflow end to end: clients of the real program request a
// takeout, list and read it, and the approver decides, with the push server
// played by an HTTP recorder.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "testing/adminTables.h"
#include "testing/httpRecorder.h"
#include "testing/realServer.h"
#include "testing/tempdir.h"
#include "testing/testpool.h"
#include "testing/wireClient.h"
#include "testing/wireLogin.h"
#include "vesk/crypto/digest.h"
#include "vesk/database/xsql.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// A requester and his organisation's approver, both with the password "pw".
void addParties(vtest::AdminTables& admin, const std::string& requester, const std::string& approver,
                const std::string& orgID) {
    vtest::AdminUser r = vtest::serverUser(requester, "pw");
    r.orgID = orgID;
    admin.addUser(r);
    vtest::AdminUser a = vtest::serverUser(approver, "pw");
    a.orgID = orgID;
    // The level is what sets the approver apart from the requester, who keeps the one serverUser
    // gives him. Both share the organisation, and the tests expect the push about a new request to
    // go to this user.
    a.level = 32;
    admin.addUser(a);
}

// The program's push posts go to `push`.
void pushTo(vtest::RealServer& server, const vtest::HttpRecorder& push) {
    // Called before the server starts, as by both callers here. The port comes from the recorder,
    // so that object has to exist first.
    server.set("push", "server_address", "127.0.0.1");
    server.set("push", "port", std::to_string(push.port()));
}

// The real program with its push posts recorded, started, and the
// administration's tables on this binary's database with two parties of the
// organisation `orgID`.
struct partiesServer {
    // Members are destroyed in reverse order, so the tables go before the database handle they
    // were built on, and the server before the recorder it posts to.
    vtest::HttpRecorder push;
    vtest::RealServer server;
    vesk::xsql::DB db;
    // Null until start() has run: the tables need the open database, which start() assigns only
    // after the server is up.
    std::unique_ptr<vtest::AdminTables> admin;

    // The order matters: the push settings go in before the program starts, and the users are
    // added through a database handle opened afterwards.
    void start(const std::string& requester, const std::string& approver, const std::string& orgID) {
        pushTo(server, push);
        server.start();
        db = vesk::xsql::DB(vtest::openTestPool());
        admin = std::make_unique<vtest::AdminTables>(db);
        addParties(*admin, requester, approver, orgID);
    }
};

TEST(TakeoutOnTheServer, RequestListReadAndApprove) {
    vtest::HttpRecorder push;
    vtest::RealServer server;
    pushTo(server, push);
    server.set("push", "domain", "WIRE");
    server.set("kelm_s", "represented_server_address", "192.0.2.1");
    server.start();
    vesk::xsql::DB db(vtest::openTestPool());
    vtest::AdminTables admin(db);
    addParties(admin, "wire-kim", "wire-boss", "W1");
    // Maps the stored folder to the label users see: /C/Org/Sales/q1/report.txt on the server
    // becomes Sales/q1/report.txt in the push message and in the details.
    admin.addLabelledFolder(1, "C1", "/Org/Sales", "Sales");
    // The archive path is later read back without a filter, so rows left by another test would be
    // taken for this request's.
    ASSERT_FALSE(db.Exec("delete from takeout_files").err);
    // The request's server_path is this same path counted from the storage root, with a leading
    // slash.
    const fs::path file = server.storageRoot() / "C/Org/Sales/q1/report.txt";
    fs::create_directories(file.parent_path());
    vtest::writeFile(file, "quarterly");

    vtest::WireClient requester(server.port());
    vtest::wireLoginAs(requester, "wire-kim", "pw");
    vtest::WireWriter request;
    request.text(R"({"files":[{"path":"S:\\q1\\report.txt","server_path":"/C/Org/Sales/q1/report.txt"}]})")
        .text("print")
        .text("audit")
        .boolean(true)
        .text("");
    // Replies are read value by value in the order they were sent, so even a value of no interest
    // has to be read to reach the next one.
    vtest::WireReader requested = requester.call("RTD1", request).reader();
    ASSERT_TRUE(requested.boolean());
    EXPECT_EQ(requested.text(), "success");
    // The ID comes as text here but as a number in the push message and the list, hence the
    // conversions in the comparisons below.
    const std::string id = requested.text();
    EXPECT_EQ(requested.boolText(), "0");
    // The post arrives on its own connection, independent of the reply, so the test waits for it
    // before at(0), which would throw on an empty list.
    ASSERT_TRUE(push.waitForRequests(1));
    const vtest::HttpRequest told = push.requests().at(0);
    EXPECT_EQ(told.path, "/push");
    EXPECT_EQ(told.field("domain"), "WIRE");
    EXPECT_EQ(told.field("userId"), "wire-boss");
    const nlohmann::json message = nlohmann::json::parse(told.field("message"));
    EXPECT_EQ(message["command"], "request_takeout_documents");
    EXPECT_EQ(message["files"][0]["path"], "Sales/q1/report.txt");
    EXPECT_EQ(message["server_address"], "192.0.2.1");
    EXPECT_EQ(std::to_string(message["takeout_id"].get<int64_t>()), id);

    vtest::WireClient approver(server.port());
    vtest::wireLoginAs(approver, "wire-boss", "pw");
    vtest::WireReader listed = approver.call("RTDL").reader();
    ASSERT_TRUE(listed.boolean());
    listed.text();
    // Compared whole, with the closing newline: the approver's list holds this one request and
    // nothing else.
    EXPECT_EQ(listed.text(), "{\"takeouts\":[{\"takeout_id\":" + id + "}]}\n");

    vtest::WireWriter decision;
    decision.int64(std::stoll(id)).boolean(true).text("granted");
    vtest::WireReader decided = approver.call("ATD1", decision).reader();
    EXPECT_TRUE(decided.boolean());
    EXPECT_EQ(decided.text(), "success");
    // The recorder counts from its start, so the answer to the requester is the second post and
    // has index 1.
    ASSERT_TRUE(push.waitForRequests(2));
    const vtest::HttpRequest answered = push.requests().at(1);
    EXPECT_EQ(answered.field("userId"), "wire-kim");
    EXPECT_EQ(nlohmann::json::parse(answered.field("message"))["command"], "takeout_documents_approved");

    // The same decision sent twice: the first one settled the request, so even a repeated approval
    // is refused and the details below still show the first outcome.
    vtest::WireWriter again = decision;
    vtest::WireReader refused = approver.call("ATD1", again).reader();
    EXPECT_FALSE(refused.boolean());
    EXPECT_EQ(refused.text(), "User[wire-boss]: Approves or rejects for only the request not yet approved or rejected");

    vtest::WireWriter ask;
    ask.int64(std::stoll(id));
    vtest::WireReader detail = requester.call("RTDI", ask).reader();
    ASSERT_TRUE(detail.boolean());
    EXPECT_EQ(detail.text(), "success");
    const nlohmann::json info = nlohmann::json::parse(detail.text());
    EXPECT_EQ(info["status"], 2);
    EXPECT_EQ(info["approval_comment"], "granted");
    EXPECT_EQ(info["files"][0]["logical_path"], "Sales/q1/report.txt");
    // The details name the document in the storage; where its archive copy lies is read from the
    // table below.
    const std::string copy = info["files"][0]["path"];
    EXPECT_EQ(copy, file.string());

    // The archive copy was made by the server.
    auto [archived, err] = db.QueryCol("select archive_path from takeout_files");
    ASSERT_FALSE(err);
    // Reading the copy's content shows that the approved file was really duplicated, not just
    // recorded in the row.
    EXPECT_EQ(vtest::readFile(archived.StringAt(0)), "quarterly");
}


// A document from the client's desk: uploaded in chunks, requested by its ID,
// approved on another connection and read back by the requester; the
// approver reads it through the request-side codes only. The requester's
// connection end removes the upload no request took.
TEST(TakeoutOnTheServer, UploadRequestApproveAndReadBack) {
    partiesServer run;
    run.start("desk-kim", "desk-boss", "D1");
    vtest::RealServer& server = run.server;
    vtest::HttpRecorder& push = run.push;
    // The archive folder TAP lies beside the storage root, not in it; uploads wait in its
    // domestic_temp until a request takes them.
    const fs::path temp = server.storageRoot().parent_path() / "TAP/domestic_temp";
    ASSERT_TRUE(fs::is_directory(temp));  // made by start-up

    // Declared outside the block because the approver and the requester's second connection need
    // them after the first connection has ended.
    int64_t id = 0;
    int64_t hash = 0;
    {
        // Lives only to the end of this block; closing the connection there is what triggers the
        // removal of the upload no request took.
        vtest::WireClient requester(server.port());
        vtest::wireLoginAs(requester, "desk-kim", "pw");
        // IDs count from 1 within a connection. Upload 1 is filled and requested, upload 2 is only
        // reserved and left for the clean-up.
        for (int32_t expected : {1, 2}) {
            vtest::WireWriter size;
            size.int64(6);
            vtest::WireReader reserved = requester.call("RTDD", size).reader();
            ASSERT_TRUE(reserved.boolean());
            EXPECT_EQ(reserved.text(), "success");
            EXPECT_EQ(reserved.int32(), expected);
        }
        // The second half goes first, so the result is right only if each chunk lands at its own
        // offset: "def" at 3, then "abc" at 0 gives "abcdef". Appending would give "defabc".
        for (auto [offset, chunk] : {std::pair<int64_t, std::string>{3, "def"}, std::pair<int64_t, std::string>{0, "abc"}}) {
            vtest::WireWriter write;
            // The last value announces the chunk's length and has to agree with the buffer, or the
            // write is refused.
            write.int32(1).int64(offset).bytes(chunk).int32(3);
            vtest::WireReader wrote = requester.call("WTDD", write).reader();
            ASSERT_TRUE(wrote.boolean());
            EXPECT_EQ(wrote.text(), "success");
            EXPECT_EQ(wrote.int32(), 3);
        }
        // The doc_id is the number RTDD gave on this same connection, sent as text. On another
        // connection it would name a different upload or none.
        vtest::WireWriter request;
        request.text(R"({"files":[{"path":"C:\\desk\\notes.txt","location":"domestic","doc_id":"1"}]})")
            .text("")
            .text("fair")
            .boolean(false)
            .text("1");
        vtest::WireReader requested = requester.call("RTD1", request).reader();
        ASSERT_TRUE(requested.boolean());
        EXPECT_EQ(requested.text(), "success");
        id = std::stoll(requested.text());
        ASSERT_TRUE(push.waitForRequests(1));
        const nlohmann::json message = nlohmann::json::parse(push.requests().at(0).field("message"));
        EXPECT_EQ(message["files"][0]["location"], "domestic");
        // The hash picks the file within the request; the reading codes below take it together
        // with the takeout ID.
        hash = message["files"][0]["hash"].get<int64_t>();
        EXPECT_EQ(std::distance(fs::directory_iterator(temp), fs::directory_iterator()), 1);  // upload 2 waits
    }
    // The server notices the closed connection in its own time, so the folder is polled rather
    // than checked once.
    EXPECT_TRUE(serverrun::eventually([&] { return fs::is_empty(temp); }, std::chrono::seconds(20)));

    vtest::WireClient approver(server.port());
    vtest::wireLoginAs(approver, "desk-boss", "pw");
    // ATDI and RTD2 both take the takeout ID and the hash, so this one packet serves the
    // requester's and the approver's query.
    vtest::WireWriter ask;
    ask.int64(id).int64(hash);
    // Each read asks for 4 bytes. With the 6 byte document, offset 2 gives "cdef", offset 4 only
    // "ef", and offset 8 nothing.
    const auto chunkAt = [&](int64_t offset) {
        vtest::WireWriter w;
        w.int64(id).int64(hash).int64(offset).int32(4);
        return w;
    };
    // Pending: the approver reads what he decides on.
    vtest::WireReader pendingRead = approver.call("RRTD", chunkAt(2)).reader();
    ASSERT_TRUE(pendingRead.boolean());
    pendingRead.text();
    EXPECT_EQ(pendingRead.bytes(), "cdef");

    vtest::WireWriter decision;
    decision.int64(id).boolean(true).text("fine");
    ASSERT_TRUE(approver.call("ATD1", decision).reader().boolean());

    // A fresh connection under the same user: the takeout belongs to the user, not to the
    // connection that made the upload.
    vtest::WireClient reader(server.port());
    vtest::wireLoginAs(reader, "desk-kim", "pw");
    vtest::WireReader infoAnswer = reader.call("ATDI", ask).reader();
    ASSERT_TRUE(infoAnswer.boolean());
    EXPECT_EQ(infoAnswer.text(), "success");
    EXPECT_EQ(infoAnswer.text(), "C:\\desk\\notes.txt");
    EXPECT_EQ(infoAnswer.int64(), 6);
    std::string content;
    // Offset 0 gives "abcd", 4 gives "ef", and 8 is refused, which is the only way out of the
    // loop. A short last chunk still counts as success.
    for (int64_t offset = 0;; offset += 4) {
        vtest::WireReader r = reader.call("RATD", chunkAt(offset)).reader();
        const bool ok = r.boolean();
        const std::string text = r.text();
        const std::string bytes = r.bytes();
        // Holds for the refusal too: that reply still carries a buffer and a count, here empty and
        // 0.
        EXPECT_EQ(r.int32(), static_cast<int32_t>(bytes.size()));
        if (!ok) {
            EXPECT_TRUE(text.ends_with("' can't read any bytes more")) << text;
            break;
        }
        content += bytes;
    }
    EXPECT_EQ(content, "abcdef");

    // These two codes answer only the requester; even the user who approved the takeout is turned
    // away.
    for (const char* code : {"ATDI", "RATD"}) {
        vtest::WireReader refused = approver.call(code, code == std::string("ATDI") ? ask : chunkAt(0)).reader();
        EXPECT_FALSE(refused.boolean()) << code;
        EXPECT_TRUE(refused.text().ends_with("]: The request wasn't requested by you")) << code;
    }
    vtest::WireReader served = approver.call("RTD2", ask).reader();
    ASSERT_TRUE(served.boolean());
    served.text();
    EXPECT_EQ(served.text(), "C:\\desk\\notes.txt");
    EXPECT_EQ(served.int64(), 6);
    // After the decision the approver can still read through the request-side code. Only 2 of the
    // 4 bytes asked for remain, and the count says so.
    vtest::WireReader read = approver.call("RRTD", chunkAt(4)).reader();
    ASSERT_TRUE(read.boolean());
    read.text();
    EXPECT_EQ(read.bytes(), "ef");
    EXPECT_EQ(read.int32(), 2);
}

// An upload holds what its registration declared: a size the archive's file
// system cannot hold is refused, and so is a chunk that would run past it.
TEST(TakeoutOnTheServer, UploadsKeepToTheirDeclaredSize) {
    // No push recorder is needed: the test reserves and writes uploads but never makes a request.
    vtest::RealServer server;
    server.start();
    vesk::xsql::DB db(vtest::openTestPool());
    vtest::AdminTables admin(db);
    addParties(admin, "size-kim", "size-boss", "Z1");
    const fs::path temp = server.storageRoot().parent_path() / "TAP/domestic_temp";

    vtest::WireClient c(server.port());
    vtest::wireLoginAs(c, "size-kim", "pw");
    vtest::WireWriter huge;
    // The largest size the packet can carry, beyond the free space of any real file system.
    huge.int64(std::numeric_limits<int64_t>::max());
    vtest::WireReader refused = c.call("RTDD", huge).reader();
    EXPECT_FALSE(refused.boolean());
    const std::string text = refused.text();
    EXPECT_TRUE(text.starts_with("User[size-kim]: Can't create a temporary file '" + temp.string())) << text;
    EXPECT_TRUE(text.ends_with("', for request takeout a domestic document")) << text;
    // A refused reservation still sends an ID, 0, which no upload has.
    EXPECT_EQ(refused.int32(), 0);
    EXPECT_TRUE(fs::is_empty(temp));

    vtest::WireWriter six;
    six.int64(6);
    vtest::WireReader reserved = c.call("RTDD", six).reader();
    ASSERT_TRUE(reserved.boolean());
    reserved.text();
    // The refused reservation used up no number, so the first real upload is 1.
    ASSERT_EQ(reserved.int32(), 1);
    // The declared size is 6. Position 7 already lies past it; position 4 is inside but 4 + 3 = 7
    // runs over, which gives the other text; 3 + 3 = 6 just fits. The refusals come first, so the
    // final content also shows that they did not stop the later writes.
    const struct {
        int64_t offset;
        std::string chunk;
        const char* refusal;  // the end of the refusal text; nullptr: written
    } writes[] = {
        {7, "abc", "can't move a file pointer to given position: 7. error: File too large"},
        {4, "abc", "Maybe the client lost the session ID, it's required relogin"},
        {3, "def", nullptr},
        {0, "abc", nullptr},
    };
    for (const auto& w : writes) {
        SCOPED_TRACE(w.offset);
        vtest::WireWriter write;
        write.int32(1).int64(w.offset).bytes(w.chunk).int32(3);
        vtest::WireReader wrote = c.call("WTDD", write).reader();
        EXPECT_EQ(wrote.boolean(), w.refusal == nullptr);
        const std::string answer = wrote.text();
        if (w.refusal) {
            EXPECT_TRUE(answer.ends_with(w.refusal)) << answer;
        }
        EXPECT_EQ(wrote.int32(), w.refusal ? 0 : 3);
    }
    // Exactly one file, checked before the next line takes the first entry of the folder without
    // looking for an end.
    ASSERT_EQ(std::distance(fs::directory_iterator(temp), fs::directory_iterator()), 1);
    EXPECT_EQ(vtest::readFile(fs::directory_iterator(temp)->path()), "abcdef");
}

// Archive copies that a request killed with its process left without a row
// go with the next start once a day old; a copy a row names stays, and so
// does one too young to be surely left over.
TEST(TakeoutOnTheServer, LeftoverArchiveCopiesGoAtStart) {
    vtest::RealServer server;
    // The first start prepares the archive folder the test fills; the clean-up under test happens
    // at the second.
    server.start();
    vesk::xsql::DB db(vtest::openTestPool());
    const fs::path archive = server.storageRoot().parent_path() / "TAP";
    // One hour over the day that a copy must have aged before it may go.
    const auto dayOld = fs::file_time_type::clock::now() - std::chrono::hours(25);
    for (const char* name : {"takeout_1.txt", "takeout_2.txt", "takeout_3.txt"}) {
        vtest::writeFile(archive / name, name);
        // Only the third keeps its fresh time. So 1 is old and without a row, 2 is old but gets a
        // row below, and 3 has no row but is too young: just the first may go.
        if (name != std::string("takeout_3.txt")) fs::last_write_time(archive / name, dayOld);
    }
    ASSERT_FALSE(db.Exec("delete from takeout_files").err);
    // The row names the copy by its full path in archive_path, and that is what keeps
    // takeout_2.txt.
    ASSERT_FALSE(db.Exec("insert into takeout_files(id, hash, path, archive_path, logical_path, md5, location, "
                         "pdf_path) values(1, 1, '/T1/a.txt', ?, 'Sales/a.txt', 'ab', 1, '')",
                         (archive / "takeout_2.txt").string())
                     .err);
    server.stop();
    server.start();
    // Waiting for this line ensures the clean-up has run before the files are checked; otherwise
    // the two that stay would prove nothing. The count of 1 rules out further removals.
    ASSERT_TRUE(server.waitForLog("Removed 1 takeout archive copies that no request names")) << server.log();
    EXPECT_FALSE(fs::exists(archive / "takeout_1.txt"));
    EXPECT_EQ(vtest::readFile(archive / "takeout_2.txt"), "takeout_2.txt");
    EXPECT_EQ(vtest::readFile(archive / "takeout_3.txt"), "takeout_3.txt");
    ASSERT_FALSE(db.Exec("delete from takeout_files").err);
}

// While requests for a stored document run, its name keeps being swapped for
// a link to a secret file and for one to a file outside the storage: every
// request is refused or archives the document's own content, never the
// other file's.
TEST(TakeoutOnTheServer, ASwappedNameNeverArchivesAnotherFile) {
    partiesServer run;
    run.start("swap-kim", "swap-boss", "S1");
    vtest::RealServer& server = run.server;
    vesk::xsql::DB& db = run.db;
    // The document is reached through this folder, so an honest request for it can be accepted.
    run.admin->addLabelledFolder(1, "C1", "/Org/Sales", "Sales");
    vtest::secretFolderTables(db);
    const fs::path sales = server.storageRoot() / "C/Org/Sales";
    fs::create_directories(sales / "SECRET_pay");
    vtest::writeFile(sales / "SECRET_pay/pay.txt", "salaries");
    ASSERT_FALSE(db.Exec("insert into secret_folder_master(id, orgid, path) values(1, 'S1', ?)",
                         (sales / "SECRET_pay").string())
                     .err);
    // Only the approver is listed for the secret folder. The requester is not, so its content must
    // never reach an archive copy of his.
    ASSERT_FALSE(db.Exec("insert into secret_folder_users(id, userid) values(1, 'swap-boss')").err);
    vtest::TempDir outside;
    vtest::writeFile(outside / "hostname", "outside");
    ASSERT_FALSE(db.Exec("delete from takeout_files").err);
    const fs::path doc = sales / "doc.txt";
    vtest::writeFile(doc, "original");

    // Each swap renames a ready name over the document's, so it always exists.
    std::atomic<bool> done{false};
    std::thread swapper([&] {
        // In the same folder as the document, so the rename stays within one file system and
        // replaces the name in a single step.
        const fs::path next = sales / ".next";
        for (int round = 0; !done; ++round) {
            std::error_code ec;
            // Clears what a failed rename may have left; writing into a leftover link would change
            // the file it points to.
            fs::remove(next, ec);
            // Four rounds make a cycle: the original, a link to the secret file, the original
            // again, a link to the outside file. Errors go to ec, so a failed step costs only that
            // round.
            if (round % 2 == 0) {
                vtest::writeFile(next, "original");
            } else {
                fs::create_symlink(round % 4 == 1 ? sales / "SECRET_pay/pay.txt" : outside / "hostname", next, ec);
            }
            // Replaces the name itself: a link standing there is dropped and its target left
            // untouched.
            fs::rename(next, doc, ec);
        }
    });

    vtest::WireClient c(server.port());
    vtest::wireLoginAs(c, "swap-kim", "pw");
    int accepted = 0;
    for (int i = 0; i < 60; ++i) {
        vtest::WireWriter request;
        request.text(R"({"files":[{"path":"doc","server_path":"/C/Org/Sales/doc.txt"}]})")
            .text("")
            .text("r")
            .boolean(false)
            .text("");
        vtest::WireReader r = c.call("RTD1", request).reader();
        // A refusal is a fair outcome when the name happened to be a link; only the accepted
        // requests are counted, to be matched with the rows.
        if (!r.boolean()) continue;
        ++accepted;
    }
    done = true;
    // The thread uses local variables by reference and has to end before they do; a std::thread
    // destroyed while joinable terminates the program.
    swapper.join();

    auto [rows, err] = db.Query("select archive_path, md5 from takeout_files");
    ASSERT_FALSE(err);
    int copies = 0;
    while (rows.Next()) {
        ++copies;
        EXPECT_EQ(vtest::readFile(rows.StringAt(0)), "original");
        // The md5 column holds a SHA-256 digest. It must be that of the original too, so the
        // digest and the copy come from the same content.
        EXPECT_EQ(rows.StringAt(1), vesk::SHA256String("original"));
    }
    // Each request names one file, so each accepted one must leave exactly one row and a refused
    // one none.
    EXPECT_EQ(copies, accepted);
    ASSERT_FALSE(db.Exec("delete from takeout_files").err);
}

}  // namespace
}  // namespace vorn
