/*
 * Runs the L100 handler in the test process and checks each outcome from several sides: the
 * answer, the session, the audit rows, the log on standard output and the pushed message. A test
 * fills the admin tables, builds a loginRequest and hands it to login(), which drives a new
 * trLogin and copies its response fields into a loginOutcome. Modes and keys live in the
 * process-wide `common`, so the LoginTest fixture saves that state before a test and puts it back
 * afterwards. ApplianceLoginTest builds on it for the small appliance, and the closing test sends
 * a request through the enciphered packet form instead.
 */
#include "vornserver/protocol/trLogin.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <future>

#include "testing/adminTables.h"
#include "testing/httpRecorder.h"
#include "testing/lcdRecorder.h"
#include "testing/server.h"
#include "testing/tempdir.h"
#include "vesk/base/clock.h"
#include "vesk/base/fd.h"
#include "vesk/crypto/aes.h"
#include "vesk/crypto/hash.h"
#include "vesk/util/path.h"
#include "vornserver/appliance/kelmApplianceKey.h"
#include "vornserver/background/foldersize.h"
#include "vornserver/core/common.h"
#include "vornserver/protocol/session.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;

// The defaults form a request that passes the checks once an ID and a password are added: version
// 1.3 equals what SetUp puts into common.clientVersion. A test overrides just the field it is
// about.
struct loginRequest {
    std::string id;
    std::string pwd;
    std::string corporationID = "C1";
    std::string folderID;
    std::string clientVersion = "1.3";
    std::string pcID;
    std::string plainPwd;
    std::string loginToken;
    std::string machineName = "desk-1";
};

// What the client sees: no answer at all (the connection closes), or the reply.
struct loginOutcome {
    // The return value of process(). When it is false the client gets no reply, so the fields
    // below carry nothing a client would see and tests of a closed connection look at this one.
    bool answered = false;
    std::string result;
    std::string resultText;
    std::string uuid;
    std::string encryptFileImageTransfer;
    std::string organizationFolderCreation;
    // 16 bits wide like the wire field, so a larger configured depth arrives here already cut
    // down.
    int16_t depth = 0;
    std::string isAdministrator;
    int16_t runningMode = 0;
};

// Assigns the request fields directly, so neither ciphering nor wire order plays a part. Every
// call uses a new trLogin; what carries over from one login to the next is the session passed in,
// `common` and the database.
loginOutcome login(session& s, const loginRequest& r) {
    trLogin t;
    t.init(s);
    // Comes before the assignments below, in the same order as in the enciphered test, where the
    // fields are set up before setReq() fills them.
    t.setVars();
    t.id.v = r.id;
    t.pwd.v = r.pwd;
    t.corporationID.v = r.corporationID;
    t.folderID.v = r.folderID;
    t.clientVersion.v = r.clientVersion;
    t.pcID.v = r.pcID;
    t.plainPwd.v = r.plainPwd;
    t.loginToken.v = r.loginToken;
    t.machineName.v = r.machineName;
    loginOutcome o;
    o.answered = t.process(s);
    o.result = t.result.v;
    o.resultText = t.resultText.v;
    o.uuid = t.uuid.v;
    o.encryptFileImageTransfer = t.encryptFileImageTransfer.v;
    o.organizationFolderCreation = t.organizationFolderCreation.v;
    o.depth = t.organizationFolderCreationDepth.v;
    o.isAdministrator = t.isAdministrator.v;
    o.runningMode = t.runningMode.v;
    return o;
}

// The ordinary client's form: the digest travels in pwd and plainPwd stays empty, which selects
// the digest check.
loginRequest withPwd(const std::string& id, const std::string& password) {
    loginRequest r;
    r.id = id;
    r.pwd = vtest::clientDigest(password);
    return r;
}

// The server-platform form: pwd stays empty and the password itself travels in plainPwd, so a
// different stored password and different account rules apply than for withPwd.
loginRequest withPlainPwd(const std::string& id, const std::string& password) {
    loginRequest r;
    r.id = id;
    r.plainPwd = password;
    return r;
}

// Each test gets a new session, new admin tables and its own push recorder, while `common` is
// shared by the whole process and has to be handed back unchanged.
class LoginTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to come first: the saves below copy the state it leaves in `common`, and AdminTables
        // is built on common.db.
        vtest::serverEnv();
        savedConfig_ = common.VornServerInfo;
        savedVersion_ = common.clientVersion;
        savedKey_ = common.fileEncryptKey.get();
        savedFile_ = common.encryptFile.load();
        common.clientVersion = "1.3";
        // Points the push service at the local recorder. The recorder is a member and so exists
        // before SetUp runs, which is why its port can be read here.
        config::push& p = common.VornServerInfo.PushInfo;
        p.Enable = true;
        p.ServerAddress = "127.0.0.1";
        p.Port = push.port();
        p.Domain = "KELM";
        admin.emplace(common.db);
        // Set by hand because most tests never call Init() on the session. The expected log lines
        // quote this address word for word.
        s.clientAddress = "127.0.0.1:50000";
    }
    // googletest runs this even when an ASSERT ended the test early, so a failing test does not
    // leak its mode flags or file key into the next one.
    void TearDown() override {
        common.VornServerInfo = savedConfig_;
        common.clientVersion = savedVersion_;
        common.fileEncryptKey.set(savedKey_);
        common.encryptFile.store(savedFile_);
    }

    // A reference into `common`, not a copy: a flag set through it is in force for the next login
    // and is undone by the restore in TearDown.
    config::server& server() { return common.VornServerInfo.ServerInfo; }

    // Standard output written while `run` ran.
    template <class F>
    static std::string output(F run) {
        // googletest allows one capture of standard output at a time, so calls of output() must
        // not be nested, and `run` has to return normally for the capture to be ended.
        testing::internal::CaptureStdout();
        run();
        return testing::internal::GetCapturedStdout();
    }

    vtest::HttpRecorder push;
    // Optional so that construction can wait until SetUp has prepared the database.
    std::optional<vtest::AdminTables> admin;
    session s;

private:
    config::vornServer savedConfig_;
    std::string savedVersion_;
    std::string savedKey_;
    // Holding the shared pointer keeps the earlier container alive while a test replaces or clears
    // the one in `common`.
    std::shared_ptr<const vesk::EncryptFile> savedFile_;
};

using AuditRows = std::vector<vtest::AdminTables::AuditRow>;

// The four-iterator form of std::equal also compares the lengths, so a surplus or missing audit
// row fails the check, and so does a different order. Other columns of the row are not compared.
bool sameRows(const AuditRows& got, const AuditRows& want) {
    return std::equal(got.begin(), got.end(), want.begin(), want.end(), [](const auto& a, const auto& b) {
        return a.action == b.action && a.object == b.object && a.result == b.result;
    });
}

TEST_F(LoginTest, DigestInEitherCaseLogsIn) {
    admin->addUser(vtest::serverUser("kim", "s3cret"));
    for (bool upper : {false, true}) {
        // A new session per pass, so the second pass cannot succeed on identity left by the first.
        session fresh;
        loginRequest r = withPwd("kim", "s3cret");
        // Digits have no case, so on a hex digest this changes just the letters a to f.
        if (upper) std::transform(r.pwd.begin(), r.pwd.end(), r.pwd.begin(), ::toupper);
        r.folderID = "12";
        const loginOutcome o = login(fresh, r);
        EXPECT_TRUE(o.answered);
        EXPECT_EQ(o.result, "1");
        EXPECT_EQ(o.resultText, "success");
        EXPECT_EQ(o.uuid, "");
        EXPECT_EQ(o.runningMode, runningModeServer);
        // Empty rather than "0": the field is filled on the small appliance alone, and an ordinary
        // server leaves it unset.
        EXPECT_EQ(o.isAdministrator, "");
        EXPECT_EQ(fresh.userID, "kim");
        EXPECT_TRUE(fresh.logined);
        EXPECT_EQ(fresh.corporationID, "C1");
        EXPECT_EQ(fresh.folderID, "12");
        EXPECT_EQ(fresh.orgID, "O1");
        EXPECT_EQ(fresh.clientVersion, "1.3");
        EXPECT_EQ(fresh.machineName, "desk-1");
    }
    // One row per login, both under the same ID, with 1 for success.
    EXPECT_TRUE(sameRows(admin->auditRows("kim"), {{"login", "kim", 1}, {"login", "kim", 1}}));
}

TEST_F(LoginTest, AnswersTheConfiguredSettings) {
    admin->addUser(vtest::serverUser("kim", "pw"));
    server().EncryptFileImageTransfer = true;
    server().OrganizationFolderCreationProhibition = true;
    // 65539 does not fit into 16 bits; the low 16 bits are 65539 - 65536 = 3, the depth expected
    // below.
    server().OrganizationFolderCreationProhibitionDepth = 65536 + 3;  // 16 bits travel
    const loginOutcome o = login(s, withPwd("kim", "pw"));
    EXPECT_EQ(o.encryptFileImageTransfer, "1");
    EXPECT_EQ(o.organizationFolderCreation, "1");
    EXPECT_EQ(o.depth, 3);
}

TEST_F(LoginTest, PlainPasswordOfAnOrdinaryAccountClosesWithAnAuditRow) {
    // The third argument comes back as the session's userType: 0 is the ordinary account here, 1
    // the machine account and 2 the server account used in later tests.
    admin->addUser(vtest::serverUser("kim", "pw", 0));
    std::string out;
    loginOutcome o;
    // The password is right, so the refusal comes from the account type alone. The connection
    // closes without a result text, and the reason goes to the log and the audit table.
    out = output([&] { o = login(s, withPlainPwd("kim", "pw")); });
    EXPECT_FALSE(o.answered);
    EXPECT_NE(out.find("Client '127.0.0.1:50000' has tried login ID 'kim' which not allowed login in Linux or "
                       "Windows Server"),
              std::string::npos)
        << out;
    EXPECT_TRUE(sameRows(admin->auditRows("kim"), {{"login", "kim", 0}}));
    EXPECT_FALSE(s.logined);
    // The same user with the digest logs in.
    EXPECT_EQ(login(s, withPwd("kim", "pw")).result, "1");
}

TEST_F(LoginTest, PlainPasswordOfAServerAccount) {
    admin->addUser(vtest::serverUser("srv", "pw", 2));
    EXPECT_EQ(login(s, withPlainPwd("srv", "pw")).result, "1");
    session other;
    // The plain password is case-sensitive, unlike the hex digest: "PW" fails against a stored
    // "pw", closes the connection and leaves a row with result 0.
    EXPECT_FALSE(login(other, withPlainPwd("srv", "PW")).answered);
    EXPECT_TRUE(sameRows(admin->auditRows("srv"), {{"login", "srv", 1}, {"login", "srv", 0}}));
}

// A machine account logs in only on a session whose confirmedMachine is set. Without it the two
// password forms are refused differently: the digest form gets an answer with a reason, the plain
// form a closed connection. Neither leaves an audit row, although the passwords are right.
TEST_F(LoginTest, MachineAccountNeedsThePreLogin) {
    admin->addUser(vtest::serverUser("m1", "pw", 1));
    const loginOutcome digest = login(s, withPwd("m1", "pw"));
    EXPECT_TRUE(digest.answered);
    EXPECT_EQ(digest.result, "0");
    EXPECT_EQ(digest.resultText, "The machine didn't confirm to login");
    EXPECT_FALSE(login(s, withPlainPwd("m1", "pw")).answered);
    EXPECT_TRUE(admin->auditRows("m1").empty());
    EXPECT_FALSE(s.logined);

    // The same session that was refused twice now succeeds, so the earlier refusals left nothing
    // behind that blocks it.
    s.confirmedMachine = true;
    EXPECT_EQ(login(s, withPwd("m1", "pw")).result, "1");
    session other;
    other.confirmedMachine = true;
    EXPECT_EQ(login(other, withPlainPwd("m1", "pw")).result, "1");
}

// Both cases must give the client the same answer, otherwise it could find out which user IDs
// exist. The log and the audit table do name the ID that was tried.
TEST_F(LoginTest, WrongPasswordAndUnknownUserLookAlike) {
    admin->addUser(vtest::serverUser("kim", "pw"));
    loginOutcome wrong, unknown;
    const std::string outWrong = output([&] { wrong = login(s, withPwd("kim", "nope")); });
    const std::string outUnknown = output([&] { unknown = login(s, withPwd("ghost", "nope")); });
    for (const loginOutcome* o : {&wrong, &unknown}) {
        EXPECT_TRUE(o->answered);
        EXPECT_EQ(o->result, "0");
        EXPECT_EQ(o->resultText, "User ID or password is invalid");
        EXPECT_EQ(o->uuid, "");
    }
    EXPECT_NE(outWrong.find("WARN"), std::string::npos);
    EXPECT_NE(outWrong.find("Client '127.0.0.1:50000' has tried login with wrong user ID 'kim' or password"),
              std::string::npos)
        << outWrong;
    EXPECT_NE(outUnknown.find("Client '127.0.0.1:50000' has tried login with wrong user ID 'ghost' or password"),
              std::string::npos)
        << outUnknown;
    // A user without a row is a normal refusal, so the lookup must not be logged as a database
    // error.
    EXPECT_EQ(outUnknown.find("ERROR"), std::string::npos) << outUnknown;
    EXPECT_TRUE(sameRows(admin->auditRows("kim"), {{"login", "kim", 0}}));
    EXPECT_TRUE(sameRows(admin->auditRows("ghost"), {{"login", "ghost", 0}}));
    EXPECT_FALSE(s.logined);
    EXPECT_EQ(s.userID, "");
}

// An empty or null stored password means that no password is accepted, not that an empty one is.
// Were the values simply compared, e1 would get in, because the digest the client sends for ""
// equals the digest of what is stored.
TEST_F(LoginTest, EmptyStoredPasswordsNeverMatch) {
    vtest::AdminUser empty = vtest::serverUser("e1", "");
    admin->addUser(empty);  // ui_passwd "", ui_passwd_ex the digest of ""
    vtest::AdminUser nullEx = vtest::serverUser("e2", "pw", 2);
    // Null and empty are tried separately, since they reach the handler as different column values
    // and both must refuse even the correct password.
    nullEx.passwdEx.reset();
    admin->addUser(nullEx);
    vtest::AdminUser emptyEx = vtest::serverUser("e3", "pw", 2);
    emptyEx.passwdEx = "";
    admin->addUser(emptyEx);

    const loginOutcome o = login(s, withPwd("e1", ""));  // the digest of "" against MD5("")
    EXPECT_EQ(o.result, "0");
    EXPECT_EQ(o.resultText, "User ID or password is invalid");
    EXPECT_FALSE(login(s, withPlainPwd("e2", "pw")).answered);
    EXPECT_FALSE(login(s, withPlainPwd("e3", "pw")).answered);
    EXPECT_FALSE(s.logined);
}

// Each request is a good one with a single required field blanked, so a failure points at that
// field. noPassword has neither pwd nor plainPwd. The refusal comes before any audit row is
// written, even one under the empty ID.
TEST_F(LoginTest, InvalidRequestsCloseWithoutAnAuditRow) {
    admin->addUser(vtest::serverUser("kim", "pw"));
    loginRequest noID = withPwd("", "pw");
    loginRequest noPassword = withPwd("kim", "pw");
    noPassword.pwd = "";
    loginRequest noCorp = withPwd("kim", "pw");
    noCorp.corporationID = "";
    loginRequest noVersion = withPwd("kim", "pw");
    noVersion.clientVersion = "";
    for (const loginRequest* r : {&noID, &noPassword, &noCorp, &noVersion}) {
        loginOutcome o;
        const std::string out = output([&] { o = login(s, *r); });
        EXPECT_FALSE(o.answered);
        EXPECT_NE(out.find("trLogin has invalid packet requested"), std::string::npos) << out;
    }
    EXPECT_TRUE(admin->auditRows("kim").empty());
    EXPECT_TRUE(admin->auditRows("").empty());
}

TEST_F(LoginTest, WrongVersionIsAnsweredPushedAndAudited) {
    admin->addUser(vtest::serverUser("kim", "pw"));
    loginRequest r = withPwd("kim", "pw");
    // The trailing space makes the version differ: the comparison is exact, and "1.3 " is not
    // trimmed to "1.3". The password is right, so the version is the sole cause of the refusal.
    r.clientVersion = "1.3 ";
    r.pcID = "PC-7";
    loginOutcome o;
    const std::string out = output([&] { o = login(s, r); });
    EXPECT_TRUE(o.answered);
    EXPECT_EQ(o.result, "0");
    EXPECT_EQ(o.resultText, "Invalid client version");
    EXPECT_NE(out.find("User[kim] has client with wrong version tried login: the client's version is '1.3 ', this "
                       "server accepts '1.3' only"),
              std::string::npos)
        << out;
    // Waits for the push to reach the recorder before reading it. The ASSERTs stop the test here
    // if none came, so sent[0] below is never read from an empty list.
    ASSERT_TRUE(push.waitForRequests(1));
    auto sent = push.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].path, "/push");
    EXPECT_EQ(sent[0].field("userId"), "kim");
    auto message = nlohmann::json::parse(sent[0].field("message"));
    EXPECT_EQ(message["command"], "report");
    EXPECT_EQ(message["english_message"], "This client version no more uses with current service server.");
    EXPECT_FALSE(message.contains("folder_refresh"));
    EXPECT_TRUE(sameRows(admin->auditRows("kim"), {{"login", "kim", 0}}));
    // The collector token was stored before the version was looked at.
    auto tokens = admin->collectorTokens("kim");
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].first, "PC-7");
    EXPECT_EQ(tokens[0].second, o.uuid);
    // The text form of a UUID: 32 hex digits and 4 hyphens.
    EXPECT_EQ(o.uuid.size(), 36u);
    EXPECT_FALSE(s.logined);
    EXPECT_EQ(s.clientVersion, "");

    // A version set by the configuration is the one compared.
    common.clientVersion = "2.0";
    // The request that was refused before passes once both sides say 2.0, so the accepted version
    // is read from `common` at login time and is not fixed to 1.3.
    r.clientVersion = "2.0";
    EXPECT_EQ(login(s, r).result, "1");
}

// A user holds one collector token at a time: issuing one for PC-2 removes the row of PC-1 instead
// of adding a second.
TEST_F(LoginTest, ASecondPcIDReplacesTheToken) {
    admin->addUser(vtest::serverUser("kim", "pw"));
    loginRequest r = withPwd("kim", "pw");
    r.pcID = "PC-1";
    const std::string first = login(s, r).uuid;
    r.pcID = "PC-2";
    const std::string second = login(s, r).uuid;
    ASSERT_EQ(first.size(), 36u);
    ASSERT_EQ(second.size(), 36u);
    EXPECT_NE(first, second);
    // Comparing the whole list proves both that PC-2 has the token just returned and that no row
    // for PC-1 remains.
    EXPECT_EQ(admin->collectorTokens("kim"), (std::vector<std::pair<std::string, std::string>>{{"PC-2", second}}));
    // Without a PC no token is issued or changed.
    r.pcID = "";
    EXPECT_EQ(login(s, r).uuid, "");
    EXPECT_EQ(admin->collectorTokens("kim").size(), 1u);
}

// The account and the drive carry the corporation "Corp" while the request keeps its default "C1",
// so the drive is found although the request names another corporation. The numbers 600, 2 and
// 1000 given for the drive come back as accessDuration, mountDiskType and diskSize.
TEST_F(LoginTest, WormDriveFillsTheSession) {
    vtest::AdminUser w = vtest::serverUser("w1", "pw", 2);
    w.corpID = "Corp";
    admin->addUser(w);
    admin->addWormDrive(7, "Corp", "O1", "/docs", 600, 2, 1000);
    // Two spellings of one folder. Dropping the trailing slash and lowering the case turns "/s/A/"
    // into "/s/a", so the session ends up with a single entry.
    admin->addWritableFolder("w1", "/s/A/");
    admin->addWritableFolder("w1", "/s/a");
    const std::string mount = vesk::JoinPath(server().ServicePath, "C/docs");
    std::filesystem::create_directories(mount);

    loginRequest r = withPwd("w1", "pw");
    r.folderID = "7";
    EXPECT_EQ(login(s, r).result, "1");
    EXPECT_TRUE(s.folderTypeWorm);
    EXPECT_EQ(s.userType, 2);
    EXPECT_EQ(s.accessDuration, 600);
    EXPECT_EQ(s.mountDiskType, 2);
    EXPECT_EQ(s.diskSize, 1000);
    EXPECT_EQ(s.mountPath, mount);
    ASSERT_EQ(s.writableFolders.size(), 1u);
    EXPECT_EQ(s.writableFolders.begin()->first, "/s/a");
    // The drive's stored size is asked for: a folder without a row is queued.
    auto waiting = fsWaiting();
    EXPECT_NE(std::find(waiting.begin(), waiting.end(), mount), waiting.end());

    // A folder that is no WORM drive leaves the drive settings out.
    admin->addFolder(8, "Corp", "/plain", 1, 1);
    // A separate session shows that the drive fields start from their defaults and stay there when
    // the folder is not a WORM drive.
    session other;
    r.folderID = "8";
    EXPECT_EQ(login(other, r).result, "1");
    EXPECT_FALSE(other.folderTypeWorm);
    EXPECT_EQ(other.diskSize, 0);
    EXPECT_EQ(other.mountPath, "");
    EXPECT_TRUE(other.writableFolders.empty());
}

// The password is right and settings for folder 7 exist, but no mount point can be found. The
// login then closes and is audited with 0 rather than succeeding without a path to store to.
TEST_F(LoginTest, AWormDriveWithoutAMountPointCloses) {
    vtest::AdminUser w = vtest::serverUser("w1", "pw", 2);
    admin->addUser(w);
    admin->addFolder(7, "Corp", "/docs");
    admin->addOrgProps(3, "O1", 7, 600, 2, 1000);  // idx 3, not the folder ID
    admin->addOrgProps(0, "O1", 9, 600, 2, 1000);
    loginRequest r = withPwd("w1", "pw");
    r.folderID = "7";
    loginOutcome o;
    const std::string out = output([&] { o = login(s, r); });
    EXPECT_FALSE(o.answered);
    EXPECT_NE(out.find("Client '127.0.0.1:50000' user 'w1' has tried login but can't find the mount point"),
              std::string::npos)
        << out;
    EXPECT_TRUE(sameRows(admin->auditRows("w1"), {{"login", "w1", 0}}));
    EXPECT_FALSE(s.logined);
}

TEST_F(LoginTest, AMountPointLeavingTheStorageRootCloses) {
    admin->addUser(vtest::serverUser("w1", "pw", 2));
    // Joined one level below the storage root, as "C/docs" is in the WORM test above, "/../../etc"
    // climbs past the root to a neighbouring directory. Such a drive closes the login, and no part
    // of the path reaches the session.
    admin->addWormDrive(7, "Corp", "O1", "/../../etc", 600, 2, 1000);
    loginRequest r = withPwd("w1", "pw");
    r.folderID = "7";
    EXPECT_FALSE(login(s, r).answered);
    EXPECT_EQ(s.mountPath, "");
}

// Both folders belong to the same corporation C1 and differ in the organisation of their settings
// row: 7 has O1, the organisation of kim, and 8 has O2. The organisation therefore decides, and a
// right password does not help with folder 8.
TEST_F(LoginTest, WardlynModeNeedsAFolderOfTheUsersOrganisation) {
    server().WardlynMode = true;
    admin->addUser(vtest::serverUser("kim", "pw"));
    admin->addFolder(7, "C1", "/docs", 0, 0);
    admin->addOrgProps(0, "O1", 7, 0, 0, 0);
    admin->addFolder(8, "C1", "/other", 0, 0);
    admin->addOrgProps(0, "O2", 8, 0, 0, 0);
    loginRequest r = withPwd("kim", "pw");
    r.folderID = "8";
    loginOutcome o;
    const std::string out = output([&] { o = login(s, r); });
    EXPECT_FALSE(o.answered);
    EXPECT_NE(out.find("Client '127.0.0.1:50000' user 'kim' has tried login with claim to access the folder '8' "
                       "which has no permission"),
              std::string::npos)
        << out;
    r.folderID = "7";
    EXPECT_EQ(login(s, r).result, "1");
}

// Runs three logins on one session: a1 succeeds, b1 is refused, b1 succeeds. The two accounts
// differ in corporation, organisation and drive, so a field left over from a1 would show up in the
// last checks.
TEST_F(LoginTest, ALoginAsAnotherUserKeepsNothingOfTheFirst) {
    vtest::AdminUser a = vtest::serverUser("a1", "pw", 2);
    vtest::AdminUser b = vtest::serverUser("b1", "pw", 2);
    b.corpID = "C2";
    b.orgID = "O2";
    admin->addUser(a);
    admin->addUser(b);
    admin->addWormDrive(7, "C1", "O1", "/docs", 600, 2, 1000);
    // Size 0 with a path given: the login still succeeds, and the session ends with diskSize 0 and
    // an empty mountPath, as checked at the end.
    admin->addWormDrive(8, "C2", "O2", "/docs", 300, 2, 0);
    admin->addWritableFolder("a1", "/T/a1");

    loginRequest ra = withPwd("a1", "pw");
    ra.folderID = "7";
    ASSERT_EQ(login(s, ra).result, "1");
    ASSERT_EQ(s.writableFolders.size(), 1u);

    // A refused login leaves the session as it was.
    loginRequest wrong = withPwd("b1", "nope");
    wrong.folderID = "8";
    wrong.corporationID = "C2";
    EXPECT_EQ(login(s, wrong).result, "0");
    EXPECT_EQ(s.userID, "a1");
    EXPECT_EQ(s.corporationID, "C1");
    EXPECT_EQ(s.folderID, "7");
    EXPECT_EQ(s.diskSize, 1000);
    EXPECT_EQ(s.writableFolders.size(), 1u);

    loginRequest rb = withPwd("b1", "pw");
    rb.folderID = "8";
    rb.corporationID = "C2";
    ASSERT_EQ(login(s, rb).result, "1");
    EXPECT_EQ(s.userID, "b1");
    EXPECT_EQ(s.orgID, "O2");
    EXPECT_EQ(s.corporationID, "C2");
    EXPECT_EQ(s.accessDuration, 300);
    EXPECT_EQ(s.diskSize, 0);
    EXPECT_EQ(s.mountPath, "");
    // b1 has no writable folders, so the set must be replaced as a whole; merging would leave b1
    // the right to write to "/T/a1".
    EXPECT_TRUE(s.writableFolders.empty());
}

// In this mode a correct password is not enough with or without a token. The two cases are told
// apart by the log message alone, and the token's value must not appear in it.
TEST_F(LoginTest, DpoModeRefusesEveryLogin) {
    server().DPOMode = true;
    admin->addUser(vtest::serverUser("kim", "pw"));
    loginRequest r = withPwd("kim", "pw");
    std::string out = output([&] { EXPECT_FALSE(login(s, r).answered); });
    EXPECT_NE(out.find("Requested login without the login token. The server now running as DPO mode"),
              std::string::npos)
        << out;
    r.loginToken = "tok-123";
    out = output([&] { EXPECT_FALSE(login(s, r).answered); });
    EXPECT_NE(out.find("Requested login with an invalid login token"), std::string::npos) << out;
    EXPECT_EQ(out.find("tok-123"), std::string::npos) << out;
    EXPECT_FALSE(s.logined);
}

// The three logins take paths that write to the log: a wrong digest, a plain password of an
// ordinary account, and a wrong version after a collector token was issued. Passwords are searched
// for in both plain and digest form, because the digest alone is enough to log in.
TEST_F(LoginTest, SecretsAreNeverLogged) {
    admin->addUser(vtest::serverUser("kim", "Hunter2pw"));
    const std::string out = output([&] {
        login(s, withPwd("kim", "wrongpw"));
        login(s, withPlainPwd("kim", "Hunter2pw"));
        loginRequest r = withPwd("kim", "Hunter2pw");
        r.pcID = "PC";
        r.clientVersion = "0.9";
        login(s, r);
    });
    for (const std::string& secret : {std::string("Hunter2pw"), std::string("wrongpw"), vtest::clientDigest("wrongpw"),
                                      vtest::clientDigest("Hunter2pw")}) {
        EXPECT_EQ(out.find(secret), std::string::npos) << secret;
    }
    for (const auto& [pc, token] : admin->collectorTokens("kim")) EXPECT_EQ(out.find(token), std::string::npos);
}

TEST_F(LoginTest, ServersideEncryptionSwapsTheContainer) {
    common.VornServerInfo.ServersideEncryption.UseServersideEncryption = true;
    common.VornServerInfo.ServersideEncryption.EncryptMethod = "AES";
    common.fileEncryptKey.set("009e604a6e419cd6a010ed980eea3d8a");
    // Starts without a container, so the one loaded below must have been built by the login.
    common.encryptFile.store(nullptr);
    admin->addUser(vtest::serverUser("kim", "pw"));
    ASSERT_EQ(login(s, withPwd("kim", "pw")).result, "1");
    // A shared pointer of its own: it stands for a transfer that still uses the container while
    // another login puts a new one in its place.
    auto first = common.encryptFile.load();
    ASSERT_NE(first, nullptr);
    // 16 bytes is the AES block size, whatever the key length.
    EXPECT_EQ(first->BlockSize(), 16);
    session other;
    ASSERT_EQ(login(other, withPwd("kim", "pw")).result, "1");
    EXPECT_NE(common.encryptFile.load(), first);  // a new object, the old one still usable by its holders
    EXPECT_EQ(first->BlockSize(), 16);

    // A refused login builds nothing.
    common.encryptFile.store(nullptr);
    EXPECT_EQ(login(other, withPwd("kim", "bad")).result, "0");
    EXPECT_EQ(common.encryptFile.load(), nullptr);
}

TEST_F(LoginTest, RunningModeAndAdministratorPerMode) {
    admin->addUser(vtest::serverUser("kim", "pw"));
    // One row per operating mode: the two flags to set, then the runningMode expected in the
    // answer and the identity expected in the session.
    struct Case {
        const char* name;
        bool wardlynAppliance, wendal;
        int16_t runningMode;
        std::string userID;
        int64_t userType, mountDiskType;
    };
    const Case cases[] = {
        {"server", false, false, runningModeServer, "kim", 0, 0},
        {"web-protection appliance", true, false, runningModeServer, "wardlyn_appliance", 2, 1},
        {"edition", false, true, runningModeEdition, "kim", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both flags are written on each pass, so a mode from the previous case cannot stay on.
        server().WardlynApplianceMode = c.wardlynAppliance;
        server().KelmWendalMode = c.wendal;
        server().EncryptFileImageTransfer = true;
        common.VornServerInfo.WardlynAppliance.AccessDuration = 77;
        session fresh;
        loginRequest r = withPwd("kim", "pw");
        // These two modes accept a password that matches nothing. The appliance case also replaces
        // the ID sent: "kim" logs in as "wardlyn_appliance" with userType 2.
        if (c.wardlynAppliance || c.wendal) r.pwd = "not checked";
        const loginOutcome o = login(fresh, r);
        EXPECT_TRUE(o.answered);
        EXPECT_EQ(o.result, "1");
        EXPECT_EQ(o.resultText, "success");
        EXPECT_EQ(o.runningMode, c.runningMode);
        EXPECT_EQ(o.isAdministrator, "");
        // The edition answers "0" although the setting was turned on above; the other modes pass
        // the configured value through.
        EXPECT_EQ(o.encryptFileImageTransfer, c.wendal ? "0" : "1");
        EXPECT_EQ(fresh.userID, c.userID);
        EXPECT_EQ(fresh.userType, c.userType);
        EXPECT_EQ(fresh.mountDiskType, c.mountDiskType);
        EXPECT_EQ(fresh.accessDuration, c.wardlynAppliance ? 77 : 0);
        EXPECT_TRUE(fresh.logined);
    }
    // Only the ordinary server audits.
    EXPECT_TRUE(sameRows(admin->auditRows("kim"), {{"login", "kim", 1}}));
}

// Starts each test with the small appliance mode on and with neither a file key nor a container,
// the state after a restart. The base SetUp runs first so that it saves the values from before
// these changes.
class ApplianceLoginTest : public LoginTest {
protected:
    void SetUp() override {
        LoginTest::SetUp();
        server().KelmApplianceMode = true;
        common.fileEncryptKey.set("");
        common.encryptFile.store(nullptr);
    }

    // On the appliance the password itself goes into pwd, not into plainPwd and not as a digest.
    loginRequest applianceLogin(const std::string& id, const std::string& password) {
        loginRequest r;
        r.id = id;
        r.pwd = password;
        return r;
    }
};

TEST_F(ApplianceLoginTest, RunningModeAndAdministrator) {
    admin->addUser(vtest::applianceUser("boss", "bosspw", 0));
    admin->addUser(vtest::applianceUser("lee", "leepw", 1));
    vtest::AdminUser nolevel = vtest::applianceUser("nolevel", "pw", 0);
    // A null level must not be read as 0, since 0 is the administrator's level: boss with 0 gets
    // "1", while lee with 1 and this user get "0".
    nolevel.level.reset();
    admin->addUser(nolevel);
    common.VornServerInfo.WardlynAppliance.AccessDuration = 55;

    const loginOutcome boss = login(s, applianceLogin("boss", "bosspw"));
    EXPECT_EQ(boss.result, "1");
    EXPECT_EQ(boss.isAdministrator, "1");
    EXPECT_EQ(boss.runningMode, runningModeAppliance);
    EXPECT_TRUE(s.kelmApplianceAdministrator);
    EXPECT_EQ(s.mountDiskType, -1);
    EXPECT_EQ(s.accessDuration, 55);

    // Turning imaging on changes the reported mode from runningModeAppliance to
    // runningModeApplianceImaging, for the same kind of login.
    common.VornServerInfo.Imaging.Enable = true;
    session other;
    const loginOutcome lee = login(other, applianceLogin("lee", "leepw"));
    EXPECT_EQ(lee.isAdministrator, "0");
    EXPECT_EQ(lee.runningMode, runningModeApplianceImaging);
    EXPECT_FALSE(other.kelmApplianceAdministrator);

    session third;
    EXPECT_EQ(login(third, applianceLogin("nolevel", "pw")).isAdministrator, "0");
    EXPECT_TRUE(admin->auditRows("boss").empty());
}

TEST_F(ApplianceLoginTest, TheScreenShowsTheUserAndTheCount) {
    admin->addUser(vtest::applianceUser("lee", "leepw", 1));
    vtest::ScopedLcdRecorder screen;
    s.Init("127.0.0.1:10080", "127.0.0.1:50000");
    session other;
    other.Init("127.0.0.1:10080", "127.0.0.1:50001");
    // This session never goes through a login and is still counted: the "2 users" below are this
    // one and lee.
    other.userID = "someone";
    ASSERT_EQ(login(s, applianceLogin("lee", "leepw")).result, "1");
    EXPECT_EQ(screen.lines(), (std::vector<vtest::LcdLine>{{"info", "User 'lee' logged in", lcdGreen, 0},
                                                           {"tail", "2 users", lcdBlack, lcdYellow}}));
    // A refused login shows nothing.
    session third;
    auto clock = std::make_shared<vesk::TestClock>(vesk::localDateTime(2026, 1, 1));
    // The test clock has to be in place before the thread starts, otherwise the refused login
    // would wait on the real clock and waitForSleepers would not see it.
    vesk::ScopedClock scoped(clock);
    auto done = std::async(std::launch::async, [&] { return login(third, applianceLogin("lee", "bad")); });
    ASSERT_TRUE(clock->waitForSleepers(1));
    clock->advance(2s);
    EXPECT_FALSE(done.get().answered);
    EXPECT_EQ(screen.lines().size(), 2u);
    other.Release();
    s.Release();
}

// Pins the delay exactly: after 1999 ms of test time the login is still waiting, and one more
// millisecond, 2000 in all, lets it finish.
TEST_F(ApplianceLoginTest, AWrongPasswordClosesAfterTwoSeconds) {
    admin->addUser(vtest::applianceUser("lee", "leepw", 1));
    auto clock = std::make_shared<vesk::TestClock>(vesk::localDateTime(2026, 1, 1));
    vesk::ScopedClock scoped(clock);
    // Captured by hand instead of through output(), because the test has to move the clock while
    // the login is still running.
    testing::internal::CaptureStdout();
    auto done = std::async(std::launch::async, [&] { return login(s, applianceLogin("lee", "wrong")); });
    // Makes sure the login has reached its wait before time moves; advancing earlier could pass
    // before the delay begins.
    ASSERT_TRUE(clock->waitForSleepers(1));
    // These 20 ms are real time and do not move the test clock. They give the other thread a
    // chance to finish too early.
    EXPECT_EQ(done.wait_for(20ms), std::future_status::timeout);
    clock->advance(1999ms);
    EXPECT_EQ(done.wait_for(20ms), std::future_status::timeout);
    clock->advance(1ms);
    const loginOutcome o = done.get();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(o.answered);
    EXPECT_NE(out.find("Client '127.0.0.1:50000' has tried login with wrong user ID 'lee' or password"),
              std::string::npos)
        << out;
    EXPECT_FALSE(s.logined);
    EXPECT_EQ(common.fileEncryptKey.get(), "");
}

// Follows the file key through a restart. The administrator's password yields the key, another
// user's row keeps a wrapped copy of it, and after the key is lost that user's login unwraps the
// copy. Reading back a file written before the restart proves that the same key returned.
TEST_F(ApplianceLoginTest, TheKeyComesFromTheAdministratorAndBackFromAnyUser) {
    admin->addUser(vtest::applianceUser("boss", "bosspw", 0));
    admin->addUser(vtest::applianceUser("lee", "leepw", 1));
    ASSERT_EQ(login(s, applianceLogin("boss", "bosspw")).result, "1");
    const std::string key = common.fileEncryptKey.get();
    // The key is kept as hex text of the size-adjusted password, not as the password or as raw
    // bytes.
    EXPECT_EQ(key, vesk::HexEncode(vesk::NormalizeKeySize("bosspw")));
    auto container = common.encryptFile.load();
    ASSERT_NE(container, nullptr);

    // A container written under the key, and lee's wrapped copy of it.
    vtest::TempDir dir;
    const std::string file = (dir / "stored").string();
    {
        vesk::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT, 0600));
        // The two calls report in opposite ways: WriteHeader gives true on success, while Write
        // gives an error that tests false when there is none. The inner block closes the
        // descriptor before the file is opened again for reading.
        ASSERT_TRUE(container->WriteHeader(fd.get(), 0));
        ASSERT_FALSE(container->Write(fd.get(), 0, "kept across a restart"));
    }
    // Must run before the key is cleared below: it is given only lee's password, so the thing to
    // be wrapped has to come from state that is still set.
    const std::string wrapped = kelmApplianceEncryptAdminPassword("leepw");
    ASSERT_EQ(wrapped.size(), 64u);
    ASSERT_FALSE(common.db.Exec("update user_info set ui_admin_passwd = ? where ui_userid = 'lee'", wrapped).err);

    // A restart: the key is gone until a login brings it back.
    common.fileEncryptKey.set("");
    common.encryptFile.store(nullptr);
    session other;
    ASSERT_EQ(login(other, applianceLogin("lee", "leepw")).result, "1");
    EXPECT_EQ(common.fileEncryptKey.get(), key);
    auto rebuilt = common.encryptFile.load();
    ASSERT_NE(rebuilt, nullptr);
    vesk::UniqueFd fd(::open(file.c_str(), O_RDONLY));
    // Asks for 100 bytes and gets the 21 that were written: a read past the end returns what is
    // there and is not an error.
    auto read = rebuilt->Read(fd.get(), 0, 100);
    ASSERT_FALSE(read.err) << read.err.text();
    EXPECT_EQ(read.value, "kept across a restart");

    // The administrator's later login keeps the key that is set.
    session third;
    ASSERT_EQ(login(third, applianceLogin("boss", "bosspw")).result, "1");
    EXPECT_EQ(common.fileEncryptKey.get(), key);
    // The same object, not merely an equal one: with a key already set, an appliance login leaves
    // the container alone, whereas server-side encryption swaps it at each successful login.
    EXPECT_EQ(common.encryptFile.load(), rebuilt);
}

// A wrapped copy that cannot be used does not block the user: the login succeeds, an ERROR is
// logged, and key and container stay unset. Setting a key from bad data instead would make stored
// files unreadable, and the administrator's login at the end could no longer supply the right one.
TEST_F(ApplianceLoginTest, AnUnusableWrappedKeyLeavesTheKeyUnset) {
    vtest::AdminUser lee = vtest::applianceUser("lee", "leepw", 1);
    lee.adminPasswd = "zz";  // not hex
    admin->addUser(lee);
    admin->addUser(vtest::applianceUser("kim", "kimpw", 1));  // no wrapped copy at all
    for (const char* id : {"lee", "kim"}) {
        session fresh;
        std::string password = std::string(id) + "pw";
        loginOutcome o;
        const std::string out = output([&] { o = login(fresh, applianceLogin(id, password)); });
        EXPECT_EQ(o.result, "1") << id;
        EXPECT_NE(out.find("ERROR"), std::string::npos) << out;
        EXPECT_EQ(common.fileEncryptKey.get(), "");
        EXPECT_EQ(common.encryptFile.load(), nullptr);
    }
    // The administrator can still make it afterwards.
    admin->addUser(vtest::applianceUser("boss", "bosspw", 0));
    session boss;
    ASSERT_EQ(login(boss, applianceLogin("boss", "bosspw")).result, "1");
    EXPECT_NE(common.encryptFile.load(), nullptr);
}

TEST_F(LoginTest, TheRequestTravelsEnciphered) {
    admin->addUser(vtest::serverUser("kim", "pw"));
    // Both directions are enciphered with the session's key, so it has to be set before the
    // request is built.
    s.securityKey = "abcdefghijklmnop";
    packet p;
    p.code = "L100";
    // The nine values follow the wire order of the request: ID, digest, corporation, folder,
    // version, then empty pcID, plainPwd and loginToken, and last the machine name. A change of
    // order in trLogin would put "5" or "m" into the wrong session field and fail the last checks.
    for (const std::string& v : {std::string("kim"), vtest::clientDigest("pw"), std::string("C1"), std::string("5"),
                                 std::string("1.3"), std::string(""), std::string(""), std::string(""),
                                 std::string("m")}) {
        varText t;
        t.v = v;
        ASSERT_FALSE(t.lodge(p));
    }
    // Enciphers the packet as a whole, so it comes after the last field has been lodged.
    ASSERT_FALSE(p.encryptData(s.securityKey));
    trLogin t;
    // The packet is in place before setReq() runs, which deciphers it and fills the fields that
    // setVars() has set up.
    t.packet = p;
    t.init(s);
    t.setVars();
    t.setReq();
    ASSERT_TRUE(t.process(s));
    packet& reply = t.setRes();
    ASSERT_FALSE(reply.decryptData(s.securityKey));
    // Rewinds the read position to the start of the reply. The fields must then be withdrawn in
    // response order, result before resultText.
    reply.cp = 0;
    varBool result;
    varText text;
    result.withdraw(reply);
    text.withdraw(reply);
    EXPECT_EQ(result.v, "1");
    EXPECT_EQ(text.v, "success");
    EXPECT_EQ(s.folderID, "5");
    EXPECT_EQ(s.machineName, "m");
}

}  // namespace
}  // namespace vorn
