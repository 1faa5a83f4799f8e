// The collector: its login by token, its policy and targets, its private
// uploads; and the secure-mode agent's inquiries.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <latch>
#include <thread>

#include "testing/adminTables.h"
#include "testing/collectTables.h"
#include "testing/httpRecorder.h"
#include "testing/metaTest.h"
#include "testing/outputTap.h"
#include "testing/realServer.h"
#include "testing/server.h"
#include "testing/serverTr.h"
#include "testing/tempdir.h"
#include "testing/wireClient.h"
#include "testing/wireLogin.h"
#include "vesk/base/failure.h"
#include "vesk/crypto/digest.h"
#include "vesk/crypto/hash.h"
#include "vesk/util/path.h"
#include "vesk/util/strutils.h"
#include "vornserver/collect/trCollectorLogin.h"
#include "vornserver/collect/trCreatePrivateFile.h"
#include "vornserver/collect/trFinishWritePrivateFile.h"
#include "vornserver/collect/trGetCollectPolicy.h"
#include "vornserver/collect/trGetFirstCollectTarget.h"
#include "vornserver/collect/trGetNextCollectTarget.h"
#include "vornserver/collect/trManipulateSurveillanceProgram.h"
#include "vornserver/collect/trWritePrivateFile.h"
#include "vornserver/core/common.h"
#include "vornserver/core/timeText.h"
#include "vornserver/crypto/aes.h"
#include "vornserver/protocol/session.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// The sixteen characters are themselves the key bytes; they are not decoded from hex. The wire
// tests send the same string as the client's PC ID, so the token they build is enciphered under
// the key the server stored for that PC.
const std::string pcID = "0123456789abcdef";  // an AES-128 key
// The text that a valid token deciphers to. A login holds only while the user's row in
// collector_token_master has this same value.
const std::string uuid = "2f1c7a52-5c1e-4d0b-9a43-7f7d1e6a0c11";

// Encodes bytes as hex digits, in capitals when asked, so a test can send the same token in either
// case.
std::string hex(const std::string& bytes, bool upper = false) {
    std::string out = vesk::HexEncode(bytes);
    // The cast keeps toupper within its domain, since a negative char would be undefined
    // behaviour.
    if (upper)
        for (char& c : out) c = char(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Builds what a collector sends as its password: the UUID enciphered under the PC ID, as hex.
// Changing only `id` gives a token that is well formed and deciphers under the right key but names
// the wrong UUID, which is how the refusal tests make theirs.
std::string token(const std::string& key = pcID, const std::string& id = uuid, bool upper = false) {
    return hex(encryptEx(key, id), upper);
}

// Runs transactions in-process against the shared `common` state and a real database. The session
// `s` stands for one connection, and what one transaction leaves in it is what the next one in the
// same test sees.
class CollectTest : public ::testing::Test {
protected:
    void SetUp() override {
        vtest::serverEnv();
        // Kept so that a test may change the configuration freely; TearDown puts it back.
        saved = common.VornServerInfo;
        s.securityKey = "0123456789abcdef";
        {
            // The tests all log in as kim. A refusal remembered from an earlier test would let a
            // login be turned away before its token is even checked.
            std::lock_guard lock(common.loginFailsSync);
            common.loginFails.clear();
        }
    }
    // Only the configuration is restored. A test that changes other parts of `common`, such as the
    // file encryption key, has to put them back itself.
    void TearDown() override { common.VornServerInfo = saved; }

    // Sends L101 on the fixture's session with a fixed user, address and machine name, so only the
    // token varies. The result is false for a refused login, and the caller keeps `t` to read the
    // answer fields.
    bool login(const std::string& pwd, trCollectorLogin& t) {
        return vtest::runTr(t, s, "L101", {vtest::text("kim"), vtest::text(pwd), vtest::text("aa:bb"), vtest::text("PC1")});
    }
    int64_t count(const std::string& sql) {
        // Starts at -1 so that a failed query can't be taken for a count of zero. Scan returns an
        // error value that is false on success, hence EXPECT_FALSE.
        int64_t n = -1;
        EXPECT_FALSE(common.db.QueryRow(sql).Scan(n)) << sql;
        return n;
    }

    const vtest::ServerEnv& env = vtest::serverEnv();  // before the tables: it opens the database
    // Members are built in the order declared and destroyed in reverse, so both table helpers come
    // after `env` and are gone before it.
    vtest::AdminTables admin{common.db};
    vtest::CollectTables tables{common.db};
    session s;
    config::vornServer saved;
};

TEST_F(CollectTest, ATokenOfEitherCaseLogsInAndActivationFollowsTheUserRow) {
    // A five-character PC ID is no AES key length. The logins below have to succeed although this
    // row belongs to the same user, so one unusable row must not spoil the search through the
    // others.
    tables.exec("insert into collector_token_master(user_id, pc_id, uuid) values('kim', 'short', 'x')");
    tables.exec("insert into collector_token_master(user_id, pc_id, uuid) values('kim', '" + pcID + "', '" + uuid + "')");
    // Each round takes a fresh session, so the flags checked at its end were set by that login and
    // not by the one before.
    for (bool upper : {false, true}) {
        session fresh;
        fresh.securityKey = s.securityKey;
        trCollectorLogin t;
        ASSERT_TRUE(vtest::runTr(t, fresh, "L101",
                                 {vtest::text("kim"), vtest::text(token(pcID, uuid, upper)), vtest::text("aa:bb"),
                                  vtest::text("PC1")}));
        EXPECT_EQ(t.result.v, "1");
        // No collector_user row exists yet, so the login succeeds but reports the collector as not
        // activated. The row inserted after the loop turns the same answer into "1".
        EXPECT_EQ(t.activate.v, "0");
        EXPECT_TRUE(fresh.logined);
        EXPECT_TRUE(fresh.isCollector);
        EXPECT_EQ(fresh.userID, "kim");
        EXPECT_EQ(fresh.machineName, "PC1");
    }
    tables.exec("insert into collector_user(user_id, use_collector) values('kim', 1)");
    trCollectorLogin t;
    ASSERT_TRUE(login(token() + "zz-trailing", t));  // decoding stops at the first bad pair
    EXPECT_EQ(t.activate.v, "1");
    trCollectorLogin odd;
    ASSERT_TRUE(login(token() + "7", odd));  // a final unpaired digit is ignored
}

TEST_F(CollectTest, ALoginWithServerSideEncryptionBuildsANewContainer) {
    tables.exec("insert into collector_token_master(user_id, pc_id, uuid) values('kim', '" + pcID + "', '" + uuid + "')");
    // TearDown does not restore these two, so the test saves them here and puts them back at its
    // end.
    const std::string savedKey = common.fileEncryptKey.get();
    const auto savedFile = common.encryptFile.load();
    common.VornServerInfo.ServersideEncryption.UseServersideEncryption = true;
    common.VornServerInfo.ServersideEncryption.EncryptMethod = "AES";
    common.fileEncryptKey.set("009e604a6e419cd6a010ed980eea3d8a");
    // With no container to start from, the one found after the login must have been built by it.
    common.encryptFile.store(nullptr);
    trCollectorLogin first;
    ASSERT_TRUE(login(token(), first));
    const auto built = common.encryptFile.load();
    ASSERT_NE(built, nullptr);
    // AES works on 16-byte blocks whatever the key length, so this shows that the configured
    // method was the one built.
    EXPECT_EQ(built->BlockSize(), 16);
    trCollectorLogin second;
    ASSERT_TRUE(login(token(), second));
    EXPECT_NE(common.encryptFile.load(), built);  // swapped whole; the old one stays usable by its holders
    common.fileEncryptKey.set(savedKey);
    common.encryptFile.store(savedFile);
}

TEST_F(CollectTest, AWrongTokenIsRememberedAndTheSameOneRefusedWithoutWork) {
    tables.exec("insert into collector_token_master(user_id, pc_id, uuid) values('kim', '" + pcID + "', '" + uuid + "')");
    // Right key, wrong UUID: the token deciphers without trouble and fails only at the comparison
    // with the stored row.
    const std::string wrong = token(pcID, "another-uuid");
    trCollectorLogin first;
    EXPECT_FALSE(login(wrong, first));
    EXPECT_FALSE(s.logined);
    auto audits = admin.auditRows("kim");
    ASSERT_EQ(audits.size(), 1u);
    EXPECT_EQ(audits[0].action, "loginCollector");
    EXPECT_EQ(audits[0].result, 0);
    {
        std::lock_guard lock(common.loginFailsSync);
        // Both the ID and the token are held as SHA-256 digests, and the lock guards the map.
        // There is one entry per ID, so a later wrong token of the same user takes the place of
        // this one.
        EXPECT_EQ(common.loginFails[vesk::SHA256String("kim")], vesk::SHA256String(wrong));
    }
    trCollectorLogin again;
    EXPECT_FALSE(login(wrong, again));
    // The audit count is what tells the two refusals apart. The repeated token leaves it at 1, as
    // it is turned away before the check that writes the row, while the different token below is
    // checked in full and raises it to 2.
    EXPECT_EQ(admin.auditRows("kim").size(), 1u);
    trCollectorLogin other;
    EXPECT_FALSE(login(token(pcID, "third"), other));
    EXPECT_EQ(admin.auditRows("kim").size(), 2u);

    {
        vtest::OutputTap tap;
        trCollectorLogin empty;
        // An empty token is refused as a malformed request with its own log line, so the test taps
        // the output rather than counting audit rows.
        EXPECT_FALSE(login("", empty));
        EXPECT_NE(tap.text().find("User[kim] TR CollectionLogin has invalid packet requested"), std::string::npos);
    }

    // A new UUID for the PC makes the old token fail.
    tables.exec("update collector_token_master set uuid = 'renewed' where user_id = 'kim'");
    trCollectorLogin old;
    // This token has not been sent before in this test, so the refusal comes from the changed row
    // and not from the remembered failure.
    EXPECT_FALSE(login(token(), old));
}

TEST_F(CollectTest, TargetsPageThroughTheSessionAndThePolicyReadsItsFirstRow) {
    // The session is marked as logged in by hand; these transactions need the state a login
    // leaves, not the login itself.
    s.userID = "kim";
    s.logined = true;
    trGetNextCollectTarget before;
    // Asking for the next target before the first is answered as an exhausted list, not as an
    // error.
    ASSERT_TRUE(vtest::runTr(before, s, "CT02", {}));
    EXPECT_EQ(before.exists.v, "0");

    trGetFirstCollectTarget none;
    ASSERT_TRUE(vtest::runTr(none, s, "CT01", {}));
    // An empty table is still a success: `result` says that the query ran, `exists` whether there
    // is a row.
    EXPECT_EQ(none.result.v, "1");
    EXPECT_EQ(none.exists.v, "0");

    tables.exec("insert into collect_target(type, value) values(1, '*.docx'), (2, 'C:/Work'), (3, '*.xlsx')");
    trGetFirstCollectTarget first;
    ASSERT_TRUE(vtest::runTr(first, s, "CT01", {}));
    EXPECT_EQ(first.exists.v, "1");
    std::vector<std::string> values{first.value.v};
    // CT01 gave the first of the three rows, so two of these four calls bring the others and two
    // run past the end. The second of those shows that asking again after the end changes nothing.
    for (int i = 0; i < 4; ++i) {
        trGetNextCollectTarget next;
        ASSERT_TRUE(vtest::runTr(next, s, "CT02", {}));
        if (next.exists.v == "1") {
            values.push_back(next.value.v);
        } else {
            // Past the end the fields are blank, so a value from an earlier row can't be mistaken
            // for a new one.
            EXPECT_EQ(next.collectType.v, 0);
            EXPECT_EQ(next.value.v, "");
        }
    }
    EXPECT_EQ(values.size(), 3u);

    trGetCollectPolicy empty;
    // A missing policy, unlike an empty target list, is thrown as a Failure instead of being
    // answered with a result of "0".
    EXPECT_THROW(vtest::runTr(empty, s, "CT03", {}), vesk::Failure);
    tables.exec(
        "insert into collect_policy(running_type, `interval`, upload_term, target_storage_type, target_storage, "
        "remove_source, full_scan, collects_removable, collects_fixed, collects_remote, collects_cdrom, "
        "collects_ramdisk, target_determine_type) values(1, 60, 5, 0, '/store', 0, 1, '0', '1', '2', '1', '0', '3')");
    trGetCollectPolicy policy;
    ASSERT_TRUE(vtest::runTr(policy, s, "CT03", {}));
    EXPECT_EQ(policy.interval.v, 60);
    EXPECT_EQ(policy.targetStorage.v, "/store");
    EXPECT_EQ(policy.collectsRemovable.v, "0");
    EXPECT_EQ(policy.collectsFixed.v, "1");
    // The row stores '2' here. Only '1' is reported as "1", so the client receives a plain yes or
    // no.
    EXPECT_EQ(policy.collectsRemote.v, "0");
    EXPECT_EQ(policy.targetDetermineType.v, 3);
}

// Where the first upload of a connection lands: below the machine's folder
// for an enabled machine, below the policy's storage for a storage type, else
// in the user's personal folder of the repository with its quota.
TEST_F(CollectTest, ThePrivateFolderIsResolvedOneOfThreeWays) {
    vtest::TempDir dir;
    const std::string store = dir.path().string();
    // The repository cases are built from these two values: the root, then 'repo', giving
    // store/repo/C/kim.
    tables.exec("insert into global_conf(gc_key, gc_value) values('REPOSITORY_PATH', '" + store +
                "'), ('REPOSITORY_DEFAULT', 'repo')");
    // The size of this row, 1000000, is the quota expected below when the upload lands in the
    // repository.
    tables.exec(
        "insert into general_folder_info(idx, corp_id, folder_id, path, depth, registered_at, is_folder, is_trash, "
        "share_type, group_type, is_sub_domain, size, owner) values(7001, 'C1', 7001, '/kim', 1, now(), 1, 0, 1, "
        "3, 0, 1000000, 'kim')");
    // One row per way of finding the folder. The expected quota is non-zero only for the
    // repository cases, as the machine folder and the policy's storage carry none.
    struct Case {
        const char* name;
        int storageType;      // -1: no collect_policy row
        const char* machine;  // the session's machine name
        bool enabled;         // a collector_machine row for it, enabled
        std::string privatePath;  // "" when refused
        int64_t privatePathSize;
        const char* refusal;
    } cases[] = {
        {"machine", 0, "PC1", true, store + "/.machines/PC1", 0, ""},
        {"machine not one element", 0, "..", true, "", 0, "Can't get the storage path from the database"},
        {"target storage", 1, "PC1", false, store + "/kim", 0, ""},
        {"repository with quota", 0, "PC1", false, store + "/repo/C/kim", 1000000, ""},
        {"no policy row: repository", -1, "PC1", false, store + "/repo/C/kim", 1000000, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both tables are emptied for each case, since a leftover machine or policy row would win
        // over the repository and hide the case under test.
        tables.exec("delete from collect_policy");
        tables.exec("delete from collector_machine");
        if (c.storageType >= 0)
            tables.exec("insert into collect_policy(running_type, `interval`, upload_term, target_storage_type, "
                        "target_storage) values(1, 60, 5, " + std::to_string(c.storageType) + ", '" + store + "')");
        if (c.enabled)
            tables.exec(std::string("insert into collector_machine(machine_name, mac, user_id, enabled) values('") +
                        c.machine + "', 'aa:bb', 'kim', 1)");
        // The folder, once resolved, is kept in the session, so each case needs a session that has
        // not resolved one yet.
        session up;
        up.userID = "kim";
        up.logined = true;
        up.machineName = c.machine;
        trCreatePrivateFile t;
        ASSERT_TRUE(vtest::runTr(t, up, "KSP1", {vtest::text("C:/a.txt"), vtest::i64(1)}));
        // The case with ".." as its machine name. The name would climb out of the machines folder,
        // and the request is refused rather than passed on to the storage or the repository. The
        // transaction itself still runs, so the refusal is read from `result` and its text, and no
        // file may have been created.
        if (c.privatePath.empty()) {
            EXPECT_EQ(t.result.v, "0");
            EXPECT_NE(t.resultText.v.find(c.refusal), std::string::npos) << t.resultText.v;
            EXPECT_TRUE(up.lastCreatedPrivateFile.empty());
            continue;
        }
        EXPECT_EQ(t.result.v, "1") << t.resultText.v;
        EXPECT_EQ(up.privatePath, c.privatePath);
        EXPECT_EQ(up.privatePathSize, c.privatePathSize);
        // The drive letter becomes a folder: C:/a.txt belongs below Collects/C of the resolved
        // folder.
        EXPECT_TRUE(vesk::PathWithin(c.privatePath + "/Collects/C", up.lastCreatedPrivateFile));
        // The upload was never finished, so releasing the session is what gives up its temporary
        // file before the next case.
        up.Release();
    }
    // The last case left no policy and no machine row, so only the repository way remains, and
    // without global_conf it has no root to start from.
    tables.exec("delete from global_conf");
    session none;
    none.userID = "kim";
    none.logined = true;
    trCreatePrivateFile t;
    ASSERT_TRUE(vtest::runTr(t, none, "KSP1", {vtest::text("C:/a.txt"), vtest::i64(1)}));
    EXPECT_EQ(t.result.v, "0");
    EXPECT_NE(t.resultText.v.find("Can't get the private folder location from the DB"), std::string::npos);
}

// Adds a storage folder and a session ready to upload, with one helper for each step of the
// sequence KSP1, KSP2, KSP3. The session carries the open upload from one step to the next, so the
// steps have to run in that order on the same `s`.
class UploadTest : public CollectTest {
protected:
    void SetUp() override {
        // The base set-up comes first: it opens the environment and gives `s` its key.
        CollectTest::SetUp();
        store = dir.path().string();
        // Storage type 1 sends the uploads to the policy's own folder, so C:/a.txt of kim goes to
        // store/kim/Collects/C/a.txt, without a quota.
        tables.exec(
            "insert into collect_policy(running_type, `interval`, upload_term, target_storage_type, target_storage) "
            "values(1, 60, 5, 1, '" + store + "')");
        s.userID = "kim";
        s.machineName = "PC1";
        s.logined = true;
    }
    // An ASSERT here ends only this helper, not the test that called it, so later lines of the
    // test still run after a failed open.
    void open(const std::string& path, int64_t size = 10) {
        trCreatePrivateFile t;
        ASSERT_TRUE(vtest::runTr(t, s, "KSP1", {vtest::text(path), vtest::i64(size)}));
        ASSERT_EQ(t.result.v, "1") << t.resultText.v;
    }
    // The position travels as two 32-bit halves, high * 2^32 + low. The casts to signed keep the
    // bits, so a low half above 2^31 survives. The last field repeats the length of the data, and
    // the answer has to report the same count.
    void write(const std::string& bytes, uint32_t low, uint32_t high = 0) {
        trWritePrivateFile t;
        ASSERT_TRUE(vtest::runTr(t, s, "KSP2",
                                 {vtest::i32(int32_t(low)), vtest::i32(int32_t(high)), vtest::bytes(bytes),
                                  vtest::i32(int32_t(bytes.size()))}));
        ASSERT_EQ(t.result.v, "1") << t.resultText.v;
        EXPECT_EQ(t.bytesWrote.v, int32_t(bytes.size()));
    }
    // Returns the whole transaction without judging its result, because several tests expect the
    // finish to be refused and read its text.
    trFinishWritePrivateFile finish(const std::string& path) {
        trFinishWritePrivateFile t;
        EXPECT_TRUE(vtest::runTr(t, s, "KSP3", {vtest::text(path)}));
        return t;
    }

    vtest::TempDir dir;
    std::string store;
};

TEST_F(UploadTest, AnUploadReplacesItsTargetInOneStepWithARevisionAndAHistoryRow) {
    const std::string target = store + "/kim/Collects/C/Docs/report.docx";
    fs::create_directories(fs::path(target).parent_path());
    // An existing file makes the upload a replacement, which is what leads to the revision row
    // checked below.
    vtest::writeFile(target, "old content");

    open("C:/Docs/report.docx");
    EXPECT_EQ(s.privatePath, store + "/kim");
    write("hello", 0);
    // "hello" fills positions 0 to 4, so the next byte belongs at 5 and the delivered file reads
    // "hello!".
    write("!", 5);
    EXPECT_EQ(vtest::readFile(target), "old content");  // untouched until delivered
    auto t = finish("C:/Docs/report.docx");
    EXPECT_EQ(t.result.v, "1") << t.resultText.v;
    EXPECT_EQ(vtest::readFile(target), "hello!");
    // Clearing this field ends the upload. It is what makes the second finish below fail instead
    // of delivering the file twice.
    EXPECT_TRUE(s.lastCreatedPrivateFile.empty());
    EXPECT_EQ(count("select count(*) from collect_history where user_id = 'kim' and file = '" + target + "'"), 1);
    EXPECT_EQ(count("select count(*) from revision_info where file = '" + target + "'"), 1);
    for (const auto& entry : fs::directory_iterator(fs::path(target).parent_path()))
        EXPECT_EQ(entry.path().filename(), "report.docx");  // no temporary file left

    // Nothing is open any more, so the same path is refused, and the target keeps the content
    // already delivered.
    auto again = finish("C:/Docs/report.docx");
    EXPECT_EQ(again.result.v, "0");
    EXPECT_NE(again.resultText.v.find("Can't finish write private file because the file didn't created"),
              std::string::npos);
    EXPECT_EQ(vtest::readFile(target), "hello!");
}

TEST_F(UploadTest, APositionPastFourGiBLandsThereAndARefusedPathWritesNothing) {
    open("D:/big.bin");
    // Low 0 and high 1 put the byte at position 4294967296. Were the high half lost, it would land
    // at 0.
    write("x", 0, 1);
    // Announces three bytes but carries two. The write is refused with a count of 0 instead of
    // reading past the data, and the upload stays open so that it can still be finished.
    trWritePrivateFile shortBuffer;
    ASSERT_TRUE(vtest::runTr(shortBuffer, s, "KSP2",
                             {vtest::i32(0), vtest::i32(0), vtest::bytes("ab"), vtest::i32(3)}));
    EXPECT_EQ(shortBuffer.result.v, "0");
    EXPECT_EQ(shortBuffer.bytesWrote.v, 0);
    EXPECT_NE(shortBuffer.resultText.v.find("Can't write enough as required. error: "), std::string::npos);
    ASSERT_TRUE(s.privateUpload);
    struct stat st {};
    ASSERT_EQ(::fstat(s.privateUpload->fd(), &st), 0);
    // One byte at position 4294967296 makes the file 4294967297 bytes long. The size is read
    // through the open descriptor, as the upload is not yet delivered under its name.
    EXPECT_EQ(st.st_size, (int64_t{1} << 32) + 1);
    EXPECT_EQ(finish("D:/big.bin").result.v, "1");

    // One path climbs with "..", the other has no drive part to make a folder of. Both are refused
    // at the create, so no upload is opened for them.
    for (const std::string& bad : {std::string("C:/../../escape.txt"), std::string("no-colon")}) {
        trCreatePrivateFile t;
        ASSERT_TRUE(vtest::runTr(t, s, "KSP1", {vtest::text(bad), vtest::i64(1)}));
        EXPECT_EQ(t.result.v, "0") << bad;
        EXPECT_NE(t.resultText.v.find("Can't recognized the request path"), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(store + "/escape.txt"));
    open("C:/a.txt");
    // The finish checks its own path although the create was valid. From store/kim/Collects/C
    // three steps up lead to the store itself, which is where the check below looks for the file.
    auto t = finish("C:/../../../escape.txt");
    EXPECT_NE(t.resultText.v.find("Can't recognized given local path"), std::string::npos);
    EXPECT_FALSE(fs::exists(store + "/escape.txt"));
}

TEST_F(UploadTest, AReleasedSessionLeavesNoTemporaryFileAndTheTargetIntact) {
    const std::string target = store + "/kim/Collects/C/keep.txt";
    fs::create_directories(fs::path(target).parent_path());
    vtest::writeFile(target, "keep");
    s.Init("127.0.0.1:1", "127.0.0.1:2");
    open("C:/keep.txt");
    write("partial", 0);
    // Releases the session with an upload open and half written, as happens when a client goes
    // away before KSP3.
    s.Release();
    EXPECT_EQ(vtest::readFile(target), "keep");
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(fs::path(target).parent_path())) ++entries;
    // Only keep.txt may remain; a second entry would be a temporary file left behind.
    EXPECT_EQ(entries, 1u);
}

TEST_F(UploadTest, AFullPrivateFolderIsReportedOncePerInterval) {
    // Takes the place of the push server and records what it is sent, so the notices can be
    // counted.
    vtest::HttpRecorder push;
    common.VornServerInfo.PushInfo.Enable = true;
    common.VornServerInfo.PushInfo.ServerAddress = "127.0.0.1";
    common.VornServerInfo.PushInfo.Port = push.port();
    common.VornServerInfo.Collect.StopWhenPrivateFolderFull = true;
    common.VornServerInfo.Collect.PushNotifyInterval = 300;
    // The time moves only when the test advances it, so the 300-second interval is tested without
    // waiting.
    auto clock = std::make_shared<vesk::TestClock>(std::chrono::system_clock::now());
    vesk::ScopedClock scoped(clock);
    // Set beforehand, so the create finds a folder already resolved and goes on to the space check
    // with this limit.
    s.privatePath = store + "/kim";
    s.privatePathSize = 1;  // any folder is over this
    fs::create_directories(s.privatePath);
    // The requests fall at 0, 100 and 200 seconds. Each is refused for lack of space, but all
    // three lie within one interval of 300 seconds and share a single notice.
    for (int i = 0; i < 3; ++i) {
        trCreatePrivateFile t;
        ASSERT_TRUE(vtest::runTr(t, s, "KSP1", {vtest::text("C:/a.txt"), vtest::i64(100)}));
        EXPECT_EQ(t.result.v, "0");
        EXPECT_NE(t.resultText.v.find("is not enough space to collecting files"), std::string::npos);
        clock->advance(std::chrono::seconds(100));
    }
    ASSERT_TRUE(push.waitForRequests(1));
    EXPECT_EQ(push.requests().size(), 1u);
    // The loop left the clock at 300, so this request comes at 500 seconds, past the interval that
    // began with the notice at 0, and a second notice goes out.
    clock->advance(std::chrono::seconds(200));
    trCreatePrivateFile later;
    ASSERT_TRUE(vtest::runTr(later, s, "KSP1", {vtest::text("C:/a.txt"), vtest::i64(100)}));
    EXPECT_EQ(push.requests().size(), 2u);
}

// The private folder of the repository lies in the storage the clients see,
// where the user may make links: an upload goes only where the user may
// write, and to the folder judged when it began.
class StorageUploadTest : public UploadTest {
protected:
    void SetUp() override {
        UploadTest::SetUp();
        admin.addUser(vtest::serverUser("kim", "pw"));
        // UploadTest::SetUp has just inserted a policy with its own storage. Without that row the
        // upload falls through to the repository.
        tables.exec("delete from collect_policy");  // the repository's private folder
        const std::string root = vtest::serverEnv().storageRoot;
        // The process ID keeps runs that go on at the same time out of each other's folder in the
        // shared storage root.
        repo = "collect" + std::to_string(::getpid());
        base = fs::path(root) / repo;
        tables.exec("insert into global_conf(gc_key, gc_value) values('REPOSITORY_PATH', '" + root +
                    "'), ('REPOSITORY_DEFAULT', '" + repo + "')");
        // A run that was cut short may have left this row, and the insert below reuses its idx.
        tables.exec("delete from general_folder_info where idx = 7002");
        tables.exec(
            "insert into general_folder_info(idx, corp_id, folder_id, path, depth, registered_at, is_folder, "
            "is_trash, share_type, group_type, is_sub_domain, size, owner) values(7002, 'C1', 7002, '/kim', 1, now(), "
            "1, 0, 1, 3, 0, 0, 'kim')");
        tables.exec("delete from revision_info where file like '" + base.string() + "/%'");
        // Where the repository way puts kim's uploads: C:/pay.txt becomes pay.txt in the folder C
        // below this one.
        collects = base / "C/kim/Collects";
        secret = base / "C/O1/SECRET_hr";
        fs::create_directories(collects);
        fs::create_directories(secret);
        vtest::writeFile(secret / "pay.txt", "secret pay");
        // Only lee is admitted to the folder, so kim, who uploads, must neither read nor change
        // anything in it.
        vtest::registerSecretFolder("O1", secret.string(), {"lee"});
    }
    void TearDown() override {
        tables.exec("delete from general_folder_info where idx = 7002");
        // The error code overload is used so that a failed removal doesn't throw out of TearDown
        // and skip the base class's part.
        std::error_code ec;
        fs::remove_all(base, ec);
        UploadTest::TearDown();
    }
    // KSP1, KSP2 and KSP3 of `content` to `path`, `between` run after the
    // write; the answers of KSP1 and KSP3.
    std::pair<std::string, std::string> deliver(const std::string& path, const std::string& content,
                                                const std::function<void()>& between = {}) {
        // Only the answers of the first and last step are returned. After a refused create the
        // write has nothing to write to, so its result is not checked here.
        trCreatePrivateFile created;
        EXPECT_TRUE(vtest::runTr(created, s, "KSP1", {vtest::text(path), vtest::i64(int64_t(content.size()))}));
        trWritePrivateFile wrote;
        EXPECT_TRUE(vtest::runTr(wrote, s, "KSP2",
                                 {vtest::i32(0), vtest::i32(0), vtest::bytes(content),
                                  vtest::i32(int32_t(content.size()))}));
        // An empty std::function tests false, so callers that pass nothing skip this step.
        if (between) between();
        trFinishWritePrivateFile finished = finish(path);
        // Result and text are joined by a blank, so a full success reads "1 success" and a refusal
        // starts with "0 ".
        return {created.result.v + " " + created.resultText.v, finished.result.v + " " + finished.resultText.v};
    }
    std::vector<std::string> namesIn(const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
        // The order in which a directory is listed is unspecified; sorting makes the lists
        // comparable.
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string repo;
    fs::path base, collects, secret;
};

TEST_F(StorageUploadTest, ALinkBelowCollectsLeadsNoUploadIntoASecretFolder) {
    // The link takes the place of the drive folder, so C:/pay.txt would resolve to the secret
    // pay.txt if links were followed without asking who may write there.
    fs::create_directory_symlink(secret, collects / "C");
    const auto [created, finished] = deliver("C:/pay.txt", "mine");
    EXPECT_TRUE(created.starts_with("0 ") && created.ends_with("The path can't be accessed by the user")) << created;
    EXPECT_EQ(vtest::readFile(secret / "pay.txt"), "secret pay");
    // Here the folder "new" would have to be made first. The listing checked next shows that the
    // refusal comes before any folder is created behind the link.
    const auto [deeper, deeperFinished] = deliver("C:/new/x.txt", "mine");
    EXPECT_TRUE(deeper.starts_with("0 ") && deeper.ends_with("The path can't be accessed by the user")) << deeper;
    EXPECT_EQ(namesIn(secret), std::vector<std::string>{"pay.txt"});
    // Replacing a file also saves its old content as a revision, so a row here would mean that the
    // secret file had been copied out.
    EXPECT_EQ(count("select count(*) from revision_info where file like '" + base.string() + "/%'"), 0);

    // The user's own folder takes the upload.
    fs::remove(collects / "C");
    // Removing the link left its target alone, and a real folder now stands at the same path. The
    // same upload succeeds, so the refusals above were due to the link and not to the path.
    fs::create_directories(collects / "C");
    const auto [own, ownFinished] = deliver("C:/pay.txt", "mine");
    EXPECT_EQ(own, "1 success");
    EXPECT_EQ(ownFinished, "1 success");
    EXPECT_EQ(vtest::readFile(collects / "C/pay.txt"), "mine");
}

TEST_F(StorageUploadTest, AFolderSwappedForALinkAfterTheCreateLeadsTheUploadNowhereElse) {
    fs::create_directories(collects / "C");
    vtest::writeFile(collects / "C/pay.txt", "own");
    // The swap runs after the write and before the finish. From then on the path of the upload
    // names the secret pay.txt, while the folder that was checked at the create is called Away.
    const auto [created, finished] = deliver("C:/pay.txt", "mine", [&] {
        fs::rename(collects / "C", collects / "Away");
        fs::create_directory_symlink(secret, collects / "C");
    });
    EXPECT_EQ(created, "1 success");
    // The finish succeeds because it delivers to the folder held since the create. Looking the
    // path up again would have replaced the secret file.
    EXPECT_EQ(finished, "1 success");
    EXPECT_EQ(vtest::readFile(secret / "pay.txt"), "secret pay");
    EXPECT_EQ(namesIn(secret), std::vector<std::string>{"pay.txt"});
    // It landed in the folder judged at the create, and the revision holds
    // that folder's old content.
    EXPECT_EQ(vtest::readFile(collects / "Away/pay.txt"), "mine");
    EXPECT_EQ(namesIn(collects / "Away"), std::vector<std::string>{"pay.txt"});
    std::string revision;
    // The row is filed under the path the client asked for, although the folder behind it was
    // renamed in between. Its content must be "own", the file from the renamed folder, and not the
    // secret one now reachable under that path.
    EXPECT_FALSE(common.db.QueryRow("select revision_path from revision_info where file = ?",
                                    (collects / "C/pay.txt").string())
                     .Scan(revision));
    EXPECT_EQ(vtest::readFile(revision), "own");
}

// The collector over the wire against the real program: the client's login
// issues the token, the collector logs in with it and delivers a file; a
// connection closed mid-upload leaves nothing behind; a new login of the
// client makes the old token fail.
class WireCollectTest : public CollectTest {
protected:
    // A collector connection logged in with `pwd`; false when the server
    // closed it instead of answering.
    bool collectorLogin(vtest::WireClient& c, const std::string& pwd) {
        // The key exchange has to come first: L101 is sent enciphered, and its answer is read the
        // same way.
        c.exchangeKey();
        vtest::WireWriter w;
        w.text("kim").text(pwd).text("aa:bb").text("PC1");
        c.send("L101", w, vtest::enciphered);
        const vtest::WireReadResult r = c.read(vtest::wireReplyLimit, vtest::enciphered);
        // A refused login gets no answer, only a closed connection, so anything but a reply counts
        // as a refusal.
        if (r.how != vtest::wireRead::reply) return false;
        vtest::WireReader in = r.reply.reader();
        // The fields are read in the order in which they were sent: result, text, activation.
        // Skipping one would shift those after it.
        EXPECT_TRUE(in.boolean());
        EXPECT_EQ(in.text(), "success");
        EXPECT_EQ(in.boolText(), "0");  // no collector_user row
        return true;
    }
    // Logs the ordinary client in, upon which the server issues a UUID for this PC, and turns it
    // into a token as a collector would. A second call replaces the UUID, so the token returned
    // earlier stops working.
    std::string issueToken(vtest::RealServer& server) {
        vtest::WireClient client(server.port());
        vtest::WireLoginRequest r;
        r.id = "kim";
        r.password = "pw";
        r.pcID = pcID;
        const vtest::WireLoginReply reply = vtest::wireLogin(client, r);
        EXPECT_EQ(reply.result, "1") << reply.resultText;
        // The length of a UUID in text form: 32 hex digits and 4 hyphens.
        EXPECT_EQ(reply.uuid.size(), 36u);
        return hex(vtest::wireEncipher(pcID, reply.uuid));
    }
    // Lets a call's reader be passed as a temporary. Inside, `in` has a name and is therefore an
    // lvalue, so the call goes to the overload below and not back to this one.
    static void expectSuccess(vtest::WireReader&& in) { expectSuccess(in); }
    // Consumes only the result and its text, leaving the reader at the first field that is
    // particular to the transaction.
    static void expectSuccess(vtest::WireReader& in) {
        EXPECT_TRUE(in.boolean());
        EXPECT_EQ(in.text(), "success");
    }
};

TEST_F(WireCollectTest, ACollectorDeliversAFileAndAnAbandonedUploadLeavesNothing) {
    vtest::RealServer server;
    server.start();
    admin.addUser(vtest::serverUser("kim", "pw"));
    vtest::TempDir dir;
    const std::string store = dir.path().string();
    tables.exec("insert into collect_policy(running_type, `interval`, upload_term, target_storage_type, "
                "target_storage) values(1, 60, 5, 1, '" + store + "')");
    const std::string target = store + "/kim/Collects/C/Docs/report.txt";
    fs::create_directories(fs::path(target).parent_path());
    vtest::writeFile(target, "old");
    // Hides the helper token() for the rest of this test.
    const std::string token = issueToken(server);

    auto entries = [&] {
        size_t n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(fs::path(target).parent_path())) ++n;
        return n;
    };
    {
        // The client lives only in this block. Its end closes the connection after the write and
        // before any KSP3, which is the abandoned upload under test.
        vtest::WireClient c(server.port());
        ASSERT_TRUE(collectorLogin(c, token));
        expectSuccess(c.call("KSP1", vtest::WireWriter().text("C:/Docs/report.txt").int64(7)).reader());
        vtest::WireReader wrote =
            c.call("KSP2", vtest::WireWriter().int32(0).int32(0).bytes("partial").int32(7)).reader();
        expectSuccess(wrote);  // reads the head, so the count follows
        EXPECT_EQ(wrote.int32(), 7);
        EXPECT_EQ(vtest::readFile(target), "old");  // the upload is unnamed beside it
    }
    // The server notices the closed connection in its own time, so the count is polled instead of
    // checked once.
    EXPECT_TRUE(serverrun::eventually([&] { return entries() == 1; }));
    EXPECT_EQ(vtest::readFile(target), "old");

    // A new connection starts with a session of its own, so this upload owes nothing to the
    // abandoned one.
    vtest::WireClient c(server.port());
    ASSERT_TRUE(collectorLogin(c, token));
    expectSuccess(c.call("KSP1", vtest::WireWriter().text("C:/Docs/report.txt").int64(3)).reader());
    expectSuccess(c.call("KSP2", vtest::WireWriter().int32(0).int32(0).bytes("new").int32(3)).reader());
    expectSuccess(c.call("KSP3", vtest::WireWriter().text("C:/Docs/report.txt")).reader());
    EXPECT_EQ(vtest::readFile(target), "new");
    EXPECT_EQ(entries(), 1u);
    // Exactly one row of each kind: the abandoned upload must have written neither a history entry
    // nor a revision.
    EXPECT_EQ(count("select count(*) from collect_history where user_id = 'kim' and file = '" + target + "'"), 1);
    EXPECT_EQ(count("select count(*) from revision_info where file = '" + target + "'"), 1);

    // The client logs in again from the same PC: a new UUID, the old token fails.
    const std::string renewed = issueToken(server);
    EXPECT_NE(renewed, token);
    vtest::WireClient old(server.port());
    // The new login changed the UUID stored for this PC, so the token of the first login no longer
    // matches, while the renewed one does.
    EXPECT_FALSE(collectorLogin(old, token));
    vtest::WireClient fresh(server.port());
    EXPECT_TRUE(collectorLogin(fresh, renewed));
}

// The private folders an upload needs are made with 0766 less the umask; an
// existing one keeps the mode an operator gave it.
TEST_F(WireCollectTest, AnExistingFolderKeepsItsModeAndNewOnesFollowTheUmask) {
    vtest::RealServer server;
    server.start();
    admin.addUser(vtest::serverUser("kim", "pw"));
    vtest::TempDir dir;
    const std::string store = dir.path().string();
    tables.exec("insert into collect_policy(running_type, `interval`, upload_term, target_storage_type, "
                "target_storage) values(1, 60, 5, 1, '" + store + "')");
    const fs::path kept = fs::path(store) / "kim/Collects/C/Kept";
    fs::create_directories(kept);
    // A mode that no default would give, so a server that set the mode of existing folders would
    // be caught.
    ASSERT_EQ(::chmod(kept.c_str(), 0700), 0);
    // The umask can only be read by setting it, so it is set to 0 here and put straight back. The
    // modes expected below take the server to run with the same mask as this process.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    const std::string token = issueToken(server);

    vtest::WireClient c(server.port());
    ASSERT_TRUE(collectorLogin(c, token));
    const auto modeOf = [](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        // Keeps the permission bits together with the set-ID and sticky bits, and drops the file
        // type.
        return st.st_mode & 07777;
    };
    expectSuccess(c.call("KSP1", vtest::WireWriter().text("C:/Kept/a.txt").int64(1)).reader());
    EXPECT_EQ(modeOf(kept), 0700u);
    expectSuccess(c.call("KSP1", vtest::WireWriter().text("C:/New/Deeper/b.txt").int64(1)).reader());
    // With a umask of 022, for example, 0766 becomes 0744. Both levels are checked, as every
    // folder made on the way has to follow the same rule.
    EXPECT_EQ(modeOf(fs::path(store) / "kim/Collects/C/New"), 0766u & ~mask);
    EXPECT_EQ(modeOf(fs::path(store) / "kim/Collects/C/New/Deeper"), 0766u & ~mask);
    // A second create in the same folder on the same connection, since a mode changed only on a
    // later call would escape the first check.
    expectSuccess(c.call("KSP1", vtest::WireWriter().text("C:/Kept/a.txt").int64(1)).reader());
    EXPECT_EQ(modeOf(kept), 0700u) << "on every call";
}

// Collector logins of IDs that have no tokens, each with its own huge ID and
// token: none is remembered, and each costs the log one short line.
TEST_F(WireCollectTest, RefusedLoginsOfUnknownIDsGrowNeitherMemoryNorTheLog) {
    vtest::RealServer server;
    server.start();
    // kim gets a token row here and the IDs tried in the loop do not; whether a refusal is
    // remembered depends on that difference.
    tables.exec("insert into collector_token_master(user_id, pc_id, uuid) values('kim', '" + pcID + "', '" + uuid + "')");
    // Reads the resident size of the server process from /proc, in KiB. The 6 steps over "VmRSS:",
    // strtol skips the blanks after it, and a missing line counts as 0.
    const auto residentKiB = [&] {
        const std::string status = vtest::readFile("/proc/" + std::to_string(server.pid()) + "/status");
        const size_t at = status.find("VmRSS:");
        return at == std::string::npos ? 0L : std::strtol(status.c_str() + at + 6, nullptr, 10);
    };
    constexpr int tries = 1000;
    // As long as a frame before a login may be.
    constexpr size_t huge = 7000;
    // Each try takes a connection of its own, because the server closes it on refusal. Waiting for
    // that close also keeps the tries one after another.
    const auto attempt = [&](const std::string& id, const std::string& pwd) {
        vtest::WireClient c(server.port());
        c.exchangeKey();
        vtest::WireWriter w;
        w.text(id).text(pwd).text("aa:bb").text("PC1");
        c.send("L101", w, vtest::enciphered);
        EXPECT_TRUE(c.closedByServer());
    };
    attempt(std::string(huge, 'w'), std::string(huge, 'f'));  // the first costs what every later one shares
    ASSERT_TRUE(server.waitForLog("Requested Collector Login with wrong parameters"));
    // Both measures are taken after the first refusal has been logged, so that its one-time costs
    // don't count as growth.
    const size_t logBefore = server.log().size();
    const long memoryBefore = residentKiB();
    for (int i = 0; i < tries; ++i) {
        // Five digits and 6995 letters make 7000 bytes. The number comes first, so the IDs differ
        // even in the part that the log shows.
        std::string id = fmt::sprintf("%05d", i) + std::string(huge - 5, 'u');
        attempt(id, std::string(huge, static_cast<char>('a' + i % 26)));
    }
    // The log shows the first 128 bytes, here 5 digits and 123 letters, and then the full length.
    // Waiting for the line of the last try means that the growth is measured after the loop's
    // final line has arrived.
    const std::string last = "User[" + fmt::sprintf("%05d", tries - 1) + std::string(123, 'u') +
                             "...(7000 bytes)] Requested Collector Login with wrong parameters";
    ASSERT_TRUE(server.waitForLog(last)) << "each ID shown cut";
    const size_t logGrowth = server.log().size() - logBefore;
    const long memoryGrowth = residentKiB() - memoryBefore;
    // The memory figure is only printed, since resident size varies from run to run; the log's
    // growth is what is asserted.
    std::printf("%d refused collector logins of %zu-byte IDs: log +%zu bytes, resident memory %+ld KiB\n", tries,
                huge, logGrowth, memoryGrowth);
    // The bound is 1024000 bytes for the 1000 tries, whereas writing the whole IDs would take
    // 7000000.
    EXPECT_LT(logGrowth, size_t{tries} * 1024) << "a short line per try, never the whole ID";

    // A user with tokens is still remembered: the same wrong token again is
    // refused without a log line.
    const std::string wrong = token(pcID, "another-uuid");
    vtest::WireClient first(server.port());
    EXPECT_FALSE(collectorLogin(first, wrong));
    ASSERT_TRUE(server.waitForLog("User[kim] Requested Collector Login with wrong parameters"));
    // Marks the end of the log after the first refusal, so that the search at the end looks only
    // at what the repeated token caused.
    const size_t before = server.log().size();
    vtest::WireClient again(server.port());
    EXPECT_FALSE(collectorLogin(again, wrong));
    vtest::WireClient probe(server.port());
    // A round trip on a third connection shows that the server is still answering after the
    // refusals.
    EXPECT_TRUE(probe.call("C901").reader().boolean());
    EXPECT_EQ(server.log().find("Requested Collector Login", before), std::string::npos);
}

class SurveillanceTest : public CollectTest {
protected:
    // Joins result and answer with "|", so that one comparison checks both. The text is handed out
    // only to a caller that asks for it.
    std::string ask(const std::string& reqParam, std::string* resultText = nullptr) {
        trManipulateSurveillanceProgram t;
        EXPECT_TRUE(vtest::runTr(t, s, "MSP1", {vtest::text(reqParam)}));
        if (resultText) *resultText = t.resultText.v;
        return t.result.v + "|" + t.resParam.v;
    }
};

TEST_F(SurveillanceTest, TheCommandTable) {
    // With no programs the list is an empty array and not null, and the answer ends in a line
    // break that belongs to the text.
    EXPECT_EQ(ask(R"({"command":"inquiry"})"), "1|{\"programs\":[]}\n");
    tables.exec(
        "insert into surveillance_program_master(type, name, image_name, company_name, product_name, runnable, "
        "readable, writable, created_at, modified_at) values(1, 'A&B', 'ab.exe', null, 'P', 1, 0, 1, "
        "'2019-07-01 09:30:00', null)");
    const std::string programs = ask(R"({"command":"inquiry"})");
    EXPECT_NE(programs.find("A\\u0026B"), std::string::npos) << programs;
    EXPECT_NE(programs.find("\"company_name\":\"\""), std::string::npos) << programs;
    EXPECT_NE(programs.find("\"modified_at\":\"\""), std::string::npos) << programs;

    const std::string policy = ask(R"({"command":"inquiry_policy"})");
    EXPECT_NE(policy.find("\"security_level\":3"), std::string::npos) << policy;
    // Asking for the policy is what creates its default row, so the inquiry also writes to the
    // database, and the count confirms that it wrote just one.
    EXPECT_EQ(count("select count(*) from surveillance_policy"), 1);

    // The answer depends only on whether a row exists for the address, so one left by an earlier
    // run has to go first.
    tables.exec("delete from installation_clients where mac_address = 'aa:bb'");
    EXPECT_EQ(ask(R"({"command":"inquiry_installation_mode","param":"aa:bb"})"), "1|{\"installation_mode\":false}\n");
    tables.exec("insert into installation_clients(mac_address, user_id, session_id) values('aa:bb', 'kim', '')");
    EXPECT_EQ(ask(R"({"command":"inquiry_installation_mode","param":"aa:bb"})"), "1|{\"installation_mode\":true}\n");
    tables.exec("delete from installation_clients where mac_address = 'aa:bb'");

    std::string text;
    // Text that is not JSON yields no command at all. It is answered like an unknown one, hence
    // the empty quotes in the message.
    EXPECT_EQ(ask("not json", &text), "0|");
    EXPECT_EQ(text, "Couldn't recognized the command ''");
}

// First policy requests at once make one default row, and each of them is
// answered with it: the database may give one of two racing inserts up as a
// deadlock's victim, which is no failure of the request.
TEST_F(SurveillanceTest, FirstPolicyRequestsAtOnceMakeOneRowAndAllSucceed) {
    // Whether the inserts collide is a matter of timing, so the race is run ten times, each from
    // an empty table.
    for (int round = 0; round < 10; ++round) {
        tables.exec("delete from surveillance_policy");
        // The count equals the number of threads: none sends its request until all eight have
        // built their session and transaction, which brings the inserts as close together as
        // possible.
        std::latch start(8);
        std::vector<std::thread> agents;
        for (int i = 0; i < 8; ++i) {
            agents.emplace_back([&start] {
                // Each thread has a session of its own, as an agent has its own connection; the
                // fixture's `s` is not shared between threads.
                session own;
                own.securityKey = "0123456789abcdef";
                trManipulateSurveillanceProgram t;
                start.arrive_and_wait();
                EXPECT_TRUE(vtest::runTr(t, own, "MSP1", {vtest::text(R"({"command":"inquiry_policy"})")}));
                EXPECT_EQ(t.result.v, "1") << t.resultText.v;
            });
        }
        // All threads must have finished before the rows are counted, and `start` must outlive
        // them because they hold a reference to it.
        for (auto& a : agents) a.join();
        EXPECT_EQ(count("select count(*) from surveillance_policy"), 1) << round;
    }
}

}  // namespace
}  // namespace vorn
