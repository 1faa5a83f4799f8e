// The handle requests end to end: the real program on a private database and
// storage root, driven over loopback by the test client.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/adminTables.h"
#include "testing/realServer.h"
#include "testing/tempdir.h"
#include "testing/testpool.h"
#include "testing/wireClient.h"
#include "testing/wireFiles.h"
#include "testing/wireLogin.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

vesk::xsql::DB testDB() { return vesk::xsql::DB(vtest::openTestPool()); }

// A pattern that shows misplaced or repeated blocks.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

// The server keeps the files it stores encrypted at rest under a key of 64
// `digit`s.
void encryptAtRest(vtest::RealServer& server, char digit) {
    server.set("serverside_encryption", "use_serverside_encryption", "true");
    server.set("serverside_encryption", "file_encrypt", "true");
    // A key stored as plain hex digits is taken as it stands, and with a
    // key present the policy follows file_encrypt at this start. Stored so
    // that the first test of the process finds its table as well.
    serverrun::storeSetting("file_encryption_key", std::string(64, digit));
}

// A new user logged in on `c` with a client session of its own.
vtest::WireFiles userSession(vtest::WireClient& c, const std::string& user, const std::string& mac,
                             const std::string& machine) {
    vtest::AdminTables admin(testDB());
    admin.addUser(vtest::serverUser(user, "pw"));
    vtest::wireLoginAs(c, user, "pw");
    return vtest::WireFiles(c, vtest::registerWireSession(c, mac, machine));
}

// Create, write, close, read back and resize one file; the stored form is
// checked on the disk.
void createWriteReadResize(bool encrypted) {
    vtest::RealServer server;
    if (encrypted) encryptAtRest(server, 'a');
    server.start();
    vtest::WireClient c(server.port());
    vtest::WireFiles files = userSession(c, "wire-kim", "AA-BB-01", "kim-pc");

    // Small writes, then one near the largest frame.
    const std::string data = pattern(1000000);
    const vtest::WireAnswer made = files.open("/report.bin", {.existOnly = false});
    ASSERT_TRUE(made.ok) << made.text;
    for (size_t at = 0; at < data.size();) {
        const size_t n = at < 300000 ? 65536 : data.size() - at;
        const vtest::WireAnswer w = files.write(made.value, at, data.substr(at, n));
        ASSERT_TRUE(w.ok) << w.text;
        EXPECT_EQ(w.value, static_cast<int64_t>(data.substr(at, n).size()));
        at += n;
    }
    ASSERT_TRUE(files.close(made.value, 0, data.size()).ok);

    const std::string stored = vtest::readFile(server.storageRoot() / "report.bin");
    if (encrypted) {
        EXPECT_GT(stored.size(), data.size()) << "a container with its header";
        EXPECT_EQ(stored.find(data.substr(0, 64)), std::string::npos) << "plain bytes at rest";
    } else {
        EXPECT_EQ(stored, data);
    }

    const auto readAll = [&](size_t size, uint32_t step = 100000) {
        const vtest::WireAnswer h = files.open("/report.bin", {.readonly = true});
        EXPECT_TRUE(h.ok) << h.text;
        std::string back;
        for (size_t at = 0;; at += step) {
            const vtest::WireAnswer r = files.read(h.value, at, step);
            EXPECT_TRUE(r.ok) << r.text;
            if (!r.ok || r.bytes.empty()) break;
            EXPECT_EQ(r.value, static_cast<int64_t>(r.bytes.size()));
            back += r.bytes;
        }
        EXPECT_TRUE(files.close(h.value, back.size(), 0).ok);
        EXPECT_EQ(back.size(), size);
        return back;
    };
    EXPECT_TRUE(readAll(data.size()) == data);
    EXPECT_TRUE(readAll(data.size(), 1000000) == data) << "the whole file in one reply";

    const vtest::WireAnswer cut = files.setEndOfFile("/report.bin", 1000);
    ASSERT_TRUE(cut.ok) << cut.text;
    EXPECT_TRUE(readAll(1000) == data.substr(0, 1000));
    const vtest::WireAnswer grown = files.truncate("/report.bin", 1500);
    ASSERT_TRUE(grown.ok) << grown.text;
    EXPECT_EQ(grown.value, 0);
    EXPECT_TRUE(readAll(1500) == data.substr(0, 1000) + std::string(500, '\0'));

    const vtest::WireAnswer empty = files.create("/empty.txt");
    ASSERT_TRUE(empty.ok) << empty.text;
    EXPECT_TRUE(fs::exists(server.storageRoot() / "empty.txt"));
}

TEST(HandleWire, CreateWriteReadAndResizePlain) { createWriteReadResize(false); }

TEST(HandleWire, CreateWriteReadAndResizeEncrypted) { createWriteReadResize(true); }

// A large write is taken while its data arrives and written piece by piece:
// whatever happens to the request, the connection stays in step with the
// frames, and a client that stops inside the data is told apart as before.
TEST(HandleWire, LargeWritesKeepTheConnectionInStepWhateverTheyAnswer) {
    vtest::RealServer server;
    server.start();
    vtest::AdminTables admin(testDB());
    admin.addUser(vtest::serverUser("wire-cho", "pw"));
    vtest::WireClient c(server.port());
    vtest::wireLoginAs(c, "wire-cho", "pw");
    vtest::WireFiles files(c, vtest::registerWireSession(c, "AA-BB-06", "cho-pc"));

    const std::string data = pattern(1048576);
    const vtest::WireAnswer h = files.open("/big.bin", {.existOnly = false});
    ASSERT_TRUE(h.ok) << h.text;
    // At an odd position, then over it in two pieces of other sizes.
    ASSERT_TRUE(files.write(h.value, 4097, data).ok);
    ASSERT_TRUE(files.write(h.value, 0, data.substr(0, 70000)).ok);
    const vtest::WireAnswer second = files.write(h.value, 70000, data.substr(70000, 300000));
    ASSERT_TRUE(second.ok) << second.text;
    EXPECT_EQ(second.value, 300000);
    std::string want = data.substr(0, 370000);
    want += data.substr(370000 - 4097);
    EXPECT_TRUE(vtest::readFile(server.storageRoot() / "big.bin") == want);

    // Refused before the data (no such handle), and failing inside it (a
    // handle opened to read): each answer comes, and so does the next one.
    const vtest::WireAnswer nobody = files.write(987654, 0, data);
    EXPECT_FALSE(nobody.ok);
    EXPECT_EQ(nobody.text, "User[wire-cho]: The file handle is invalid");
    const vtest::WireAnswer ro = files.open("/big.bin", {.readonly = true});
    ASSERT_TRUE(ro.ok) << ro.text;
    EXPECT_FALSE(files.write(ro.value, 0, std::string(200000, 'z')).ok);
    EXPECT_TRUE(files.close(ro.value).ok);
    EXPECT_TRUE(vtest::readFile(server.storageRoot() / "big.bin") == want);

    // A count after the data that differs from it: the bytes are written and
    // the request fails, as for a small write.
    vtest::WireWriter w;
    w.int64(h.value).text(files.sessionID).int32(0).int32(0).bytes(std::string(100000, 'c')).int32(99999);
    vtest::WireReader in = c.call("W101", w).reader();
    EXPECT_FALSE(in.boolean());
    EXPECT_EQ(vtest::readFile(server.storageRoot() / "big.bin").substr(0, 100001),
              std::string(100000, 'c') + want[100000]);
    EXPECT_TRUE(files.write(h.value, 0, data.substr(0, 100000)).ok);

    // Another connection stops halfway through its data.
    vtest::WireClient quitter(server.port());
    vtest::wireLoginAs(quitter, "wire-cho", "pw");
    vtest::WireFiles quitterFiles(quitter, vtest::registerWireSession(quitter, "AA-BB-07", "cho-laptop"));
    const vtest::WireAnswer q = quitterFiles.open("/half.bin", {.existOnly = false});
    ASSERT_TRUE(q.ok) << q.text;
    vtest::WireWriter half;
    half.int64(q.value).text(quitterFiles.sessionID).int32(0).int32(0).bytes(data).int32(
        static_cast<int32_t>(data.size()));
    const std::string frame = vtest::wireFrame("W101", half.data());
    ASSERT_TRUE(quitter.sendRaw(frame.substr(0, frame.size() / 2)));
    quitter.close();
    EXPECT_TRUE(server.waitForLog("disconnected (sudden death). Expected receive packet " +
                                  std::to_string(frame.size()) + " bytes"));

    EXPECT_TRUE(files.close(h.value, 0, data.size()).ok) << "the first connection goes on";
    const vtest::WireAnswer back = files.open("/big.bin", {.readonly = true});
    ASSERT_TRUE(back.ok);
    EXPECT_TRUE(files.read(back.value, 4097, 1048576).bytes == want.substr(4097));
    EXPECT_TRUE(files.read(back.value, 0, 1048576).bytes == want.substr(0, 1048576)) << "through the pipe";
}

// Large writes to a file encrypted at rest, read back in large reads that
// helper tasks decipher in parts: at odd positions and lengths that split
// cipher blocks they read back as written, a count that differs from the data
// still writes it and fails as before, and a client that stops inside the
// data leaves the file as it was.
TEST(HandleWire, LargeEncryptedWritesReadBackAsWrittenWhateverTheirPieces) {
    vtest::RealServer server;
    encryptAtRest(server, 'b');
    server.start();
    vtest::WireClient c(server.port());
    vtest::WireFiles files = userSession(c, "wire-ahn", "AA-BB-08", "ahn-pc");

    const std::string data = pattern(1048576);
    const vtest::WireAnswer h = files.open("/sealed.bin", {.existOnly = false});
    ASSERT_TRUE(h.ok) << h.text;
    std::string model;
    const auto write = [&](uint64_t at, std::string_view bytes) {
        const vtest::WireAnswer w = files.write(h.value, at, std::string(bytes));
        EXPECT_TRUE(w.ok) << at << ": " << w.text;
        EXPECT_EQ(w.value, static_cast<int64_t>(bytes.size())) << at;
        if (model.size() < at + bytes.size()) model.resize(at + bytes.size(), '\0');
        model.replace(at, bytes.size(), bytes);
    };
    write(0, data.substr(0, 1000));
    write(4097, std::string_view(data).substr(1));
    write(70001, std::string_view(data).substr(5, 300001));
    write(2000000, std::string_view(data).substr(11, 65541));
    const auto readBack = [&] {
        const vtest::WireAnswer r = files.open("/sealed.bin", {.readonly = true});
        EXPECT_TRUE(r.ok) << r.text;
        std::string back;
        for (uint64_t at = 0; at < model.size(); at += 1000003) back += files.read(r.value, at, 1000003).bytes;
        EXPECT_TRUE(files.close(r.value).ok);
        return back;
    };
    EXPECT_TRUE(readBack() == model);

    // Large reads go out while their later parts are still deciphered: a
    // client that leaves inside such an answer costs nobody else anything.
    {
        vtest::WireClient leaver(server.port());
        vtest::wireLoginAs(leaver, "wire-ahn", "pw");
        vtest::WireFiles leaverFiles(leaver, vtest::registerWireSession(leaver, "AA-BB-10", "ahn-tablet"));
        const vtest::WireAnswer l = leaverFiles.open("/sealed.bin", {.readonly = true});
        ASSERT_TRUE(l.ok) << l.text;
        vtest::WireWriter ask;
        ask.int64(l.value).text(leaverFiles.sessionID).int32(7).int32(0).int32(1048576);
        leaver.send("R101", ask);
        char first[64];
        ASSERT_GT(::recv(leaver.fd(), first, sizeof first, 0), 0) << "the answer has begun";
        leaver.close();
        const vtest::WireAnswer r = files.open("/sealed.bin", {.readonly = true});
        ASSERT_TRUE(r.ok) << r.text;
        EXPECT_TRUE(files.read(r.value, 5, 1048576).bytes == model.substr(5, 1048576));
        EXPECT_TRUE(files.close(r.value).ok);
    }
    const std::string stored = vtest::readFile(server.storageRoot() / "sealed.bin");
    EXPECT_EQ(stored.find(data.substr(4096, 64)), std::string::npos) << "plain bytes at rest";

    // A count after the data that differs from it.
    vtest::WireWriter w;
    w.int64(h.value).text(files.sessionID).int32(33).int32(0).bytes(std::string(100000, 'c')).int32(99999);
    vtest::WireReader in = c.call("W101", w).reader();
    EXPECT_FALSE(in.boolean());
    EXPECT_EQ(in.text(), "User[wire-ahn]: Write failed: The file '" + (server.storageRoot() / "sealed.bin").string() +
                             "'. Maybe the client lost the session ID, it's required relogin");
    model.replace(33, 100000, std::string(100000, 'c'));
    EXPECT_TRUE(readBack() == model) << "the bytes are written all the same";

    // Another connection stops halfway through its data.
    vtest::WireClient quitter(server.port());
    vtest::wireLoginAs(quitter, "wire-ahn", "pw");
    vtest::WireFiles quitterFiles(quitter, vtest::registerWireSession(quitter, "AA-BB-09", "ahn-laptop"));
    const vtest::WireAnswer q = quitterFiles.open("/cut.bin", {.existOnly = false});
    ASSERT_TRUE(q.ok) << q.text;
    const std::string kept = data.substr(3, 70000);
    ASSERT_TRUE(quitterFiles.write(q.value, 0, kept).ok) << "the container is kept for the handle";
    vtest::WireWriter half;
    half.int64(q.value).text(quitterFiles.sessionID).int32(5).int32(0).bytes(data).int32(
        static_cast<int32_t>(data.size()));
    const std::string frame = vtest::wireFrame("W101", half.data());
    ASSERT_TRUE(quitter.sendRaw(frame.substr(0, frame.size() / 2 + 3)));
    quitter.close();
    EXPECT_TRUE(server.waitForLog("disconnected (sudden death). Expected receive packet " +
                                  std::to_string(frame.size()) + " bytes"));
    const vtest::WireAnswer cut = files.open("/cut.bin", {.readonly = true});
    ASSERT_TRUE(cut.ok) << cut.text;
    EXPECT_TRUE(files.read(cut.value, 0, 1048576).bytes == kept) << "nothing of the cut-off write";
    EXPECT_TRUE(files.close(cut.value).ok);
    EXPECT_TRUE(files.close(h.value).ok) << "the first connection goes on";
}

TEST(HandleWire, RefusesPathsOutOfTheRootForeignSessionsAndRequestsBeforeLogin) {
    vtest::RealServer server;
    server.start();
    vtest::AdminTables admin(testDB());
    admin.addUser(vtest::serverUser("wire-lee", "pw"));
    admin.addUser(vtest::serverUser("wire-park", "pw"));
    vtest::TempDir outside;
    fs::create_symlink(outside.path(), server.storageRoot() / "out");

    vtest::WireClient c(server.port());
    vtest::wireLoginAs(c, "wire-lee", "pw");
    vtest::WireFiles files(c, vtest::registerWireSession(c, "AA-BB-02", "lee-pc"));
    for (const char* path : {"/../escape.txt", "/a/../../escape.txt", "/out/escape.txt"}) {
        const vtest::WireAnswer a = files.open(path, {.existOnly = false});
        EXPECT_FALSE(a.ok) << path;
        EXPECT_EQ(a.text, "User[wire-lee]: Invalid Request") << path;
    }
    EXPECT_TRUE(fs::is_empty(outside.path()));
    EXPECT_FALSE(fs::exists(server.storageRoot().parent_path() / "escape.txt"));

    // A NUL inside a name would cut it short: "nul\0name.txt" is not "nul".
    const vtest::WireAnswer nul = files.open(std::string("/nul\0name.txt", 13), {.existOnly = false});
    EXPECT_FALSE(nul.ok);
    EXPECT_EQ(nul.text, "User[wire-lee]: Invalid Request");
    EXPECT_FALSE(fs::exists(server.storageRoot() / "nul"));

    vtest::WireClient other(server.port());
    vtest::wireLoginAs(other, "wire-park", "pw");
    const std::string parkSession = vtest::registerWireSession(other, "AA-BB-03", "park-pc");
    vtest::WireFiles borrowed(c, parkSession);
    const vtest::WireAnswer foreign = borrowed.open("/mine.txt", {.existOnly = false});
    EXPECT_FALSE(foreign.ok) << "another user's client session";
    EXPECT_FALSE(fs::exists(server.storageRoot() / "mine.txt"));

    // A refusal names the path as the client sent it, not where the storage is.
    vtest::WireFiles parkFiles(other, parkSession);
    const vtest::WireAnswer held = parkFiles.open("/held.txt", {.existOnly = false});
    ASSERT_TRUE(held.ok) << held.text;
    const vtest::WireAnswer busy = files.open("/held.txt");
    EXPECT_FALSE(busy.ok);
    EXPECT_EQ(busy.text, "User[wire-lee]: Can't open file the '/held.txt' because the file held by the other process");

    // A position beyond what a file offset can be is shown as the client sent it.
    const vtest::WireAnswer mine = files.open("/far.txt", {.existOnly = false});
    ASSERT_TRUE(mine.ok) << mine.text;
    const vtest::WireAnswer far = files.read(mine.value, uint64_t{1} << 63, 16);
    EXPECT_FALSE(far.ok);
    EXPECT_EQ(far.text, "User[wire-lee]: Read failed: '" + (server.storageRoot() / "far.txt").string() +
                            "' can't move a file pointer to given position: 9223372036854775808. error: Invalid argument");

    vtest::WireClient early(server.port());
    early.exchangeKey();
    vtest::WireWriter w;
    w.text("/x.txt").boolean(false).boolean(false).boolean(false).text("").boolean(false).int64(0).text("").int32(0);
    early.send("O101", w);
    EXPECT_TRUE(early.closedByServer());
    EXPECT_TRUE(server.waitForLog("The TR 'O101' not allowed to processing before the login"));
}

// Rows of the file-action log with this action whose path ends with `name`.
int64_t actionRows(const std::string& type, const std::string& name) {
    int64_t n = 0;
    auto err = testDB()
                   .QueryRow("select count(*) from data_log where dl_type = ? and dl_filepath like ?", type,
                             "%/" + name)
                   .Scan(n);
    EXPECT_FALSE(err) << err.text();
    return n;
}

TEST(HandleWire, AClientSessionUnregisteredOnOneConnectionIsRefusedOnEveryOther) {
    vtest::RealServer server;
    server.start();
    vtest::AdminTables admin(testDB());
    admin.addUser(vtest::serverUser("wire-cho", "pw"));

    vtest::WireClient a(server.port());
    vtest::wireLoginAs(a, "wire-cho", "pw");
    vtest::WireClient b(server.port());
    vtest::wireLoginAs(b, "wire-cho", "pw");
    const std::string id = vtest::registerWireSession(a, "AA-BB-04", "cho-pc");

    // B proves the ID with a request of its own first.
    vtest::WireFiles onB(b, id);
    const vtest::WireAnswer first = onB.open("/first.txt", {.existOnly = false});
    ASSERT_TRUE(first.ok) << first.text;
    ASSERT_TRUE(onB.close(first.value).ok);

    vtest::WireWriter unregister;
    unregister.text(id);
    vtest::WireReader in = a.call("L902", unregister).reader();
    ASSERT_TRUE(in.boolean());
    ASSERT_TRUE(server.waitForLog("Unregistered session " + id));

    const vtest::WireAnswer late = onB.open("/late.txt", {.existOnly = false});
    EXPECT_FALSE(late.ok);
    EXPECT_EQ(late.text, "User[wire-cho]: Invalid session ID");
    EXPECT_FALSE(fs::exists(server.storageRoot() / "late.txt"));
    EXPECT_EQ(actionRows("CF", "late.txt"), 0);
    EXPECT_EQ(actionRows("CF", "first.txt"), 1);

    const vtest::WireAnswer reading = onB.open("/first.txt", {.readonly = true});
    EXPECT_FALSE(reading.ok) << "a read-only open names the session too";
    EXPECT_EQ(reading.text, "User[wire-cho]: Invalid session ID");
    const vtest::WireAnswer made = onB.create("/late.txt");
    EXPECT_FALSE(made.ok);
    EXPECT_FALSE(fs::exists(server.storageRoot() / "late.txt"));
}

TEST(HandleWire, TheEmptyUserOwnsNoClientSessionInTheEditionMode) {
    vtest::RealServer server;
    server.set("server", "kelm_wendal_mode", "true");
    server.start();

    // The edition's login checks no password and takes the ID as sent.
    vtest::WireClient c(server.port());
    vtest::WireLoginRequest nobody;
    const vtest::WireLoginReply login = vtest::wireLogin(c, nobody);
    ASSERT_TRUE(login.answered);
    ASSERT_EQ(login.result, "1") << login.resultText;
    vtest::WireFiles files(c, vtest::registerWireSession(c, "AA-BB-05", "nobody-pc"));
    ASSERT_FALSE(files.sessionID.empty());

    const vtest::WireAnswer made = files.open("/nobody.txt", {.existOnly = false});
    EXPECT_FALSE(made.ok);
    EXPECT_EQ(made.text, "User[]: Invalid session ID");
    EXPECT_FALSE(fs::exists(server.storageRoot() / "nobody.txt"));
    EXPECT_EQ(actionRows("CF", "nobody.txt"), 0);
}

// A user not let into a secret folder reaches it through no link to one of
// its ancestors: not by opening a file in it, not by deleting it; the admitted
// user opens the same path. An open handle whose file is replaced by a link
// leading out of the storage neither reads nor writes the outside file.
TEST(HandleWire, SecretFoldersHoldThroughLinksAndHandlesStayInTheStorage) {
    vtest::RealServer server;
    const fs::path root = server.storageRoot();
    fs::create_directories(root / "dept/SECRET_hr");
    fs::create_directories(root / "probe");
    vtest::writeFile(root / "dept/SECRET_hr/pay.txt", "salary");
    fs::create_directory_symlink("../dept", root / "probe/dlink");
    vtest::writeFile(root / "probe/own.txt", "mine");
    vtest::TempDir outside;
    vtest::writeFile(outside / "far.txt", "outside bytes");
    server.start();
    vtest::AdminTables admin(testDB());
    admin.addUser(vtest::serverUser("wire-out", "pw"));
    admin.addUser(vtest::serverUser("wire-in", "pw"));
    ASSERT_FALSE(testDB().Exec("insert into secret_folder_master(id, orgid, path) values(1, 'O1', ?)",
                               (root / "dept/SECRET_hr").string()).err);
    ASSERT_FALSE(testDB().Exec("insert into secret_folder_users(id, userid) values(1, 'wire-in')").err);

    vtest::WireClient out(server.port());
    vtest::wireLoginAs(out, "wire-out", "pw");
    const std::string outSession = vtest::registerWireSession(out, "AA-BB-02", "out-pc");
    vtest::WireFiles outFiles(out, outSession);
    for (const char* path : {"/probe/dlink/SECRET_hr/pay.txt", "/dept/SECRET_hr/pay.txt"}) {
        const vtest::WireAnswer h = outFiles.open(path, {.readonly = true});
        EXPECT_FALSE(h.ok) << path;
    }
    vtest::WireWriter del;
    del.text("/probe/dlink/SECRET_hr").text(outSession).boolean(false).boolean(true).text("/.trash").text("")
        .text("9").text("").int64(0).text("");
    EXPECT_FALSE(out.call("D101", del).reader().boolean());
    EXPECT_EQ(vtest::readFile(root / "dept/SECRET_hr/pay.txt"), "salary");

    vtest::WireClient in(server.port());
    vtest::wireLoginAs(in, "wire-in", "pw");
    vtest::WireFiles inFiles(in, vtest::registerWireSession(in, "AA-BB-03", "in-pc"));
    const vtest::WireAnswer admitted = inFiles.open("/probe/dlink/SECRET_hr/pay.txt", {.readonly = true});
    ASSERT_TRUE(admitted.ok) << admitted.text;
    EXPECT_EQ(inFiles.read(admitted.value, 0, 100).bytes, "salary");
    inFiles.close(admitted.value);

    const vtest::WireAnswer own = outFiles.open("/probe/own.txt");
    ASSERT_TRUE(own.ok) << own.text;
    fs::remove(root / "probe/own.txt");
    fs::create_symlink(outside / "far.txt", root / "probe/own.txt");
    const vtest::WireAnswer r = outFiles.read(own.value, 0, 100);
    EXPECT_TRUE(r.bytes.empty()) << r.bytes;
    EXPECT_FALSE(outFiles.write(own.value, 0, "overwritten").ok);
    EXPECT_EQ(vtest::readFile(outside / "far.txt"), "outside bytes");
}

// A handle goes on with the file its open judged when a folder on its path
// becomes a link to the secret folder's parent: on its own connection and on
// another one of the same client session, which opens it anew, reads and
// writes reach the user's own file, never the secret one of the same name.
TEST(HandleWire, AHandleKeepsItsFileWhenAFolderOnItsPathBecomesALink) {
    vtest::RealServer server;
    const fs::path root = server.storageRoot();
    fs::create_directories(root / "dept/SECRET_hr");
    fs::create_directories(root / "probe/mid/SECRET_hr");
    vtest::writeFile(root / "dept/SECRET_hr/pay.txt", "salary");
    vtest::writeFile(root / "probe/mid/SECRET_hr/pay.txt", "own");
    server.start();
    vtest::AdminTables admin(testDB());
    admin.addUser(vtest::serverUser("wire-probe", "pw"));
    ASSERT_FALSE(testDB().Exec("insert into secret_folder_master(id, orgid, path) values(1, 'O1', ?)",
                               (root / "dept/SECRET_hr").string()).err);

    vtest::WireClient first(server.port());
    vtest::wireLoginAs(first, "wire-probe", "pw");
    const std::string session = vtest::registerWireSession(first, "AA-BB-07", "probe-pc");
    vtest::WireFiles files(first, session);
    const vtest::WireAnswer h = files.open("/probe/mid/SECRET_hr/pay.txt");
    ASSERT_TRUE(h.ok) << h.text;
    EXPECT_EQ(files.read(h.value, 0, 100).bytes, "own");
    fs::rename(root / "probe/mid", root / "probe/old");
    fs::create_directory_symlink("../dept", root / "probe/mid");

    EXPECT_EQ(files.read(h.value, 0, 100).bytes, "own");
    EXPECT_TRUE(files.write(h.value, 0, "OWN").ok);
    vtest::WireClient second(server.port());
    vtest::wireLoginAs(second, "wire-probe", "pw");
    vtest::WireFiles again(second, session);
    EXPECT_EQ(again.read(h.value, 0, 100).bytes, "OWN");
    EXPECT_TRUE(again.write(h.value, 0, "Own").ok);
    files.close(h.value);

    EXPECT_EQ(vtest::readFile(root / "probe/old/SECRET_hr/pay.txt"), "Own");
    EXPECT_EQ(vtest::readFile(root / "dept/SECRET_hr/pay.txt"), "salary");
    // Opened now, the path leads into the secret folder and is refused.
    EXPECT_FALSE(files.open("/probe/mid/SECRET_hr/pay.txt", {.readonly = true}).ok);
}

size_t descriptorsOf(pid_t pid) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(fmt::format("/proc/{}/fd", pid))) ++n;
    return n;
}

TEST(HandleWire, HandlesPastTheBudgetHoldNoDescriptorAndStillServe) {
    vtest::RealServer server;
    server.set("server", "max_open_handles_per_connection", "4");
    server.set("server", "max_open_handles", "6");
    const fs::path root = server.storageRoot();
    fs::create_directories(root / "many");
    constexpr int handles = 200;
    for (int i = 0; i < handles; ++i) vtest::writeFile(root / fmt::format("many/f{}.txt", i), fmt::format("n{}", i));
    server.start();
    vtest::WireClient c(server.port());
    vtest::WireFiles files = userSession(c, "wire-many", "AA-BB-08", "many-pc");
    const size_t before = descriptorsOf(server.pid());
    std::vector<int64_t> opened;
    for (int i = 0; i < handles; ++i) {
        const vtest::WireAnswer h = files.open(fmt::format("/many/f{}.txt", i));
        ASSERT_TRUE(h.ok) << i << " " << h.text;
        opened.push_back(h.value);
    }
    // Kept files and held folders stay within their budgets, not one per handle.
    EXPECT_LE(descriptorsOf(server.pid()), before + 4 + 6 + 8);
    // Every handle reads and writes its own file, the first ones included.
    for (int i : {0, 1, handles / 2, handles - 1}) {
        EXPECT_EQ(files.read(opened[i], 0, 100).bytes, fmt::format("n{}", i)) << i;
        EXPECT_TRUE(files.write(opened[i], 0, "W").ok) << i;
    }
    EXPECT_EQ(vtest::readFile(root / "many/f0.txt"), "W0");
    // Another user is served meanwhile.
    vtest::WireClient other(server.port());
    vtest::WireFiles second = userSession(other, "wire-other", "AA-BB-09", "other-pc");
    const vtest::WireAnswer made = second.open("/other.txt", {.existOnly = false});
    ASSERT_TRUE(made.ok) << made.text;
    EXPECT_TRUE(second.write(made.value, 0, "mine").ok);
    second.close(made.value);
    for (int64_t h : opened) files.close(h);
    EXPECT_EQ(vtest::readFile(root / "other.txt"), "mine");
}

}  // namespace
}  // namespace vorn
