/*
 * Runs the appliance's user transactions inside the test process, against a database, a temporary
 * storage root and recorders for the push server and the screen. A test makes a session, sends one
 * request through a helper such as addUser, compares the answer, and then looks at what was left
 * behind: rows, folders, stored settings, logins and messages. The helpers userRow and
 * storedSetting read the tables directly. SetUp changes parts of the process-wide common, and
 * TearDown puts them back for the next test.
 */
#include "vornserver/applianceusers/applianceUsers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "testing/adminTables.h"
#include "testing/fakebin.h"
#include "testing/httpRecorder.h"
#include "testing/lcdRecorder.h"
#include "testing/server.h"
#include "testing/serverTr.h"
#include "testing/tempdir.h"
#include "vesk/base/failure.h"
#include "vesk/crypto/aes.h"
#include "vesk/crypto/digest.h"
#include "vesk/crypto/hash.h"
#include "vesk/props/props.h"
#include "vornserver/appliance/kelmApplianceKey.h"
#include "vornserver/applianceusers/applianceAnswer_testing.h"
#include "vornserver/applianceusers/trKelmApplianceAddUser.h"
#include "vornserver/applianceusers/trKelmApplianceChangePassword.h"
#include "vornserver/applianceusers/trKelmApplianceRemoveUser.h"
#include "vornserver/applianceusers/trKelmApplianceSetAdministrator.h"
#include "vornserver/applianceusers/trKelmApplianceSetUserInfo.h"
#include "vornserver/applianceusers/trKelmApplianceUsersInfo.h"
#include "vornserver/core/common.h"
#include "vornserver/files/globalMoveFile.h"
#include "vornserver/files/trCreateLink.h"
#include "vornserver/imaging/imagingCommon.h"
#include "vornserver/protocol/session.h"
#include "vornserver/protocol/trLogin.h"
#include "vornserver/schema/schema.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

using namespace appliancetest;
// The held file key: what an administrator password of 32 bytes makes.
const std::string heldKey = vesk::HexEncode(std::string(32, 'k'));

// A connection in the table of live sessions while it exists.
struct liveSession : session {
    // Runs before the destructor of session, while the object is still whole. A failed ASSERT that
    // leaves the test early passes through here as well, so the table does not keep a local that
    // is gone.
    ~liveSession() { Release(); }
};

// Everything one test needs: the small appliance's mode on a temporary
// storage root with imaging on a temporary incoming root, the administration
// tables empty, a settings store, a held file key, the recorder as the push
// server and the screen recorder.
class ApplianceUsersTest : public ::testing::Test {
protected:
    void SetUp() override {
        vtest::serverEnv();
        // These values belong to the whole process, so they are copied before the first change. A
        // further member of common changed below needs its own copy here and its own line in
        // TearDown; anything inside VornServerInfo is covered by the copy of the whole struct.
        savedInfo_ = common.VornServerInfo;
        savedProps_ = common.props;
        savedKey_ = common.fileEncryptKey.get();
        savedContainer_ = common.encryptFile.load();

        config::vornServer& info = common.VornServerInfo;
        info.ServerInfo.KelmApplianceMode = true;
        info.ServerInfo.ServicePath = (top / "storage").string();
        info.Imaging.Enable = true;
        info.Imaging.IncomingPath = (top / "in").string();
        info.PushInfo.ServerAddress = "127.0.0.1";
        // The recorder is a member and exists before SetUp runs, so its port is known by now.
        // Without this line a removal's push would miss it, and waitForRequests would see nothing.
        info.PushInfo.Port = push.port();
        info.PushInfo.Domain = "KELM";
        info.NotificationInfo.TargetURL = "";
        fs::create_directories(top / "storage");
        fs::create_directories(top / "in");
        // Answers the lookup of the "ftp" user with the ids of the test process itself, so the
        // machine needs no such account and the incoming folders stay with a user who may remove
        // them.
        useFtpUserLookup([] { return vesk::Result<ftpIds>{{::getuid(), ::getgid()}, {}}; });
        bin.fuserFree();

        admin = std::make_unique<vtest::AdminTables>(common.db);
        // The appliance's own column layout (the wrapped key's width).
        ASSERT_TRUE(checkMissingTables());
        common.props = vesk::props::New(common.db);
        common.props->Reset();
        // Adding a user or changing a password wraps this key under the user's password. It is 64
        // hex digits for 32 bytes, and the tests unwrap the stored copy and expect this very text.
        common.fileEncryptKey.set(heldKey);
    }
    void TearDown() override {
        // Stopped first, while the incoming folders still exist: the fixture's members, the
        // temporary folder among them, are destroyed after TearDown.
        stopImagingMonitoring();
        useFtpUserLookup(nullptr);
        common.VornServerInfo = savedInfo_;
        common.props = savedProps_;
        common.fileEncryptKey.set(savedKey_);
        common.encryptFile.store(savedContainer_);
    }


    // The values travel without names, so their order in these helpers must be the request order
    // of the transaction; a swapped pair would be taken for the other field.
    static answer setAdministrator(session& s, const std::string& id, const std::string& name,
                                   const std::string& password, const std::string& serverName, bool encryption) {
        trKelmApplianceSetAdministrator t;
        return run(t, s, "KASA",
                   {vtest::text(id), vtest::text(name), vtest::text(password), vtest::text(serverName),
                    vtest::flag(encryption)});
    }
    static answer addUser(session& s, const std::string& id, const std::string& name, const std::string& password) {
        trKelmApplianceAddUser t;
        return run(t, s, "KAAU", {vtest::text(id), vtest::text(name), vtest::text(password)});
    }
    static answer removeUser(session& s, const std::string& id) {
        trKelmApplianceRemoveUser t;
        return run(t, s, "KARU", {vtest::text(id)});
    }
    static answer setUserInfo(session& s, const std::string& id, const std::string& name,
                              const std::string& password) {
        trKelmApplianceSetUserInfo t;
        return run(t, s, "KASU", {vtest::text(id), vtest::text(name), vtest::text(password)});
    }
    static answer changePassword(session& s, const std::string& password) {
        trKelmApplianceChangePassword t;
        return run(t, s, "KACP", {vtest::text(password)});
    }
    static answer usersInfo(session& s, std::string* list = nullptr) {
        trKelmApplianceUsersInfo t;
        answer a = run(t, s, "KAUI", {});
        if (list) *list = t.usersInfo.v;
        return a;
    }

    // The stored columns of a user, "" for NULL; no entry when there is no row.
    struct row {
        std::string name, passwd, level, adminPasswd;
    };
    // A missing row and a failed query both give no value, but the failed query also fails the
    // test. Callers that apply -> to the result directly need the row to exist, since reading
    // through an empty optional is undefined.
    static std::optional<row> userRow(const std::string& id) {
        auto [rows, err] = common.db.Query(
            "select ui_name, ui_passwd, ui_level, ui_admin_passwd from user_info where ui_userid = ?", id);
        EXPECT_FALSE(err) << err.text();
        if (err || !rows.Next()) return std::nullopt;
        // A NULL level becomes "", so it cannot be mistaken for "0", the administrator's level.
        return row{rows.StringAt(0), rows.StringAt(1), rows.IsValidAt(2) ? std::to_string(rows.Int64At(2)) : "",
                   rows.StringAt(3)};
    }
    static int64_t userCount() {
        auto [rec, err] = common.db.QueryCol("select count(*) from user_info");
        EXPECT_FALSE(err) << err.text();
        return rec.Int64At(0);
    }
    // The stored setting, or "(none)".
    static std::string storedSetting(const std::string& name) {
        // Reads the table past common.props, so a setting that was set but not flushed shows as
        // "(none)". That is how the tests tell a flush from a value merely held in memory.
        auto [rows, err] = common.db.Query("select value from global_props where name = ?", name);
        EXPECT_FALSE(err) << err.text();
        return rows.Next() ? rows.StringAt(0) : "(none)";
    }

    fs::path privateDir(const std::string& id) const { return top / "storage" / ".private" / id; }
    fs::path incomingDir(const std::string& id) const { return top / "in" / id; }

    // Writes the row directly instead of through KASA, so no folder is made and no setting is
    // recorded. Level 0 is the administrator's; addUserRow uses 1.
    void addAdministratorRow(const std::string& id = "boss", const std::string& password = "bosspw") {
        admin->addUser(vtest::applianceUser(id, password, 0));
    }
    void addUserRow(const std::string& id, const std::string& password = "pw") {
        admin->addUser(vtest::applianceUser(id, password, 1));
    }

    vtest::TempDir top;
    vtest::FakeBin bin;
    vtest::HttpRecorder push;
    vtest::ScopedLcdRecorder lcd;
    std::unique_ptr<vtest::AdminTables> admin;

private:
    config::vornServer savedInfo_;
    std::shared_ptr<vesk::props::Props> savedProps_;
    std::string savedKey_;
    std::shared_ptr<const vesk::EncryptFile> savedContainer_;
};

// Sends six codes from four kinds of session, 24 runs, to pin the order of the checks: mode,
// login, role, then the request itself. KASA's answers differ because it asks for no login and
// depends on whether an administrator exists.
TEST_F(ApplianceUsersTest, EveryCodeChecksModeLoginAndRoleFirst) {
    addAdministratorRow();
    addUserRow("kim");
    const std::string notCompatible = "1:The system not compatible with the client";
    const std::string setAlready = "2:The administrator of this system has been set already";
    const std::string loginFirst = "4:Login first";
    const std::string adminOnly = "5:Administrator only can do this";

    // Left unscoped so that a value converts to a number for the trace: "KARU as 2" is the
    // ordinary user.
    enum who { modeOff, noLogin, ordinary, administrator };
    // Requests that pass the head checks change nothing, except KACP's, which
    // gives kim the password kim had.
    const std::map<std::string, std::map<who, answer>> want = {
        {"KASA", {{modeOff, refused(notCompatible)}, {noLogin, refused(setAlready)},
                  {ordinary, refused(setAlready)}, {administrator, refused(setAlready)}}},
        {"KAAU", {{modeOff, refused(notCompatible)}, {noLogin, refused(loginFirst)}, {ordinary, refused(adminOnly)},
                  {administrator, refused("7:Invalid paramters")}}},
        {"KARU", {{modeOff, refused(notCompatible)}, {noLogin, refused(loginFirst)}, {ordinary, refused(adminOnly)},
                  {administrator, refused("7:Can't remove an administrator")}}},
        {"KASU", {{modeOff, refused(notCompatible)}, {noLogin, refused(loginFirst)}, {ordinary, refused(adminOnly)},
                  {administrator, refused("6:Not found")}}},
        {"KACP", {{modeOff, refused(notCompatible)}, {noLogin, refused(loginFirst)}, {ordinary, ok()},
                  {administrator, refused("7:Cannot change the administrator password")}}},
        {"KAUI", {{modeOff, refused(notCompatible)}, {noLogin, refused(loginFirst)}, {ordinary, refused(adminOnly)},
                  {administrator, ok()}}},
    };
    for (who w : {modeOff, noLogin, ordinary, administrator}) {
        for (const auto& [code, answers] : want) {
            SCOPED_TRACE(code + " as " + std::to_string(w));
            common.VornServerInfo.ServerInfo.KelmApplianceMode = w != modeOff;
            // With the mode off the session is logged in, so the refusal comes from the mode check
            // and not from a missing login.
            auto s = w == noLogin ? anonymous() : loggedIn(w == ordinary ? "kim" : "boss", w == administrator);
            answer got;
            if (code == "KASA") got = setAdministrator(*s, "other", "Other", "pw", "box", false);
            // Empty values are refused with "7:" on their own account. An ordinary user still gets
            // "5:", which shows that the role is judged before the parameters.
            if (code == "KAAU") got = addUser(*s, "", "", "");
            if (code == "KARU") got = removeUser(*s, "nobody");
            if (code == "KASU") got = setUserInfo(*s, "nobody", "", "");
            if (code == "KACP") got = changePassword(*s, "pw");
            if (code == "KAUI") got = usersInfo(*s);
            EXPECT_EQ(got, answers.at(w));
        }
    }
    EXPECT_EQ(userCount(), 2);
    EXPECT_EQ(userRow("kim")->passwd, vesk::SHA256String("pw"));
    EXPECT_FALSE(fs::exists(privateDir("other")));
}

TEST_F(ApplianceUsersTest, AFreshApplianceGetsItsAdministratorOnce) {
    for (const std::string encryption : {"1", "0"}) {
        SCOPED_TRACE(encryption);
        // Rows and settings both have to go: an administrator's row left over would have the
        // second pass refused with "2:", and old settings could satisfy the checks below.
        admin->clear();
        common.props->Reset();
        auto s = anonymous();
        // Used directly because the setAdministrator helper takes a bool, while here the
        // encryption flag goes out as the text "1" or "0".
        trKelmApplianceSetAdministrator t;
        // An empty name is the operator's choice.
        ASSERT_TRUE(vtest::runTr(t, *s, "KASA",
                                 {vtest::text("boss"), vtest::text(""), vtest::text("bosspw"), vtest::text("box-1"),
                                  vtest::text(encryption)}));
        EXPECT_EQ(t.result.v, "1");
        EXPECT_EQ(t.resultText.v, "0:success");

        const auto r = userRow("boss");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->name, "");
        EXPECT_EQ(r->passwd, vesk::SHA256String("bosspw"));
        EXPECT_EQ(r->level, "0");
        EXPECT_EQ(r->adminPasswd, "");  // the administrator's login derives the key instead
        EXPECT_TRUE(fs::is_directory(privateDir("boss")));
        EXPECT_TRUE(fs::is_directory(incomingDir("boss")));
        // Flushed, not only held in memory.
        EXPECT_EQ(storedSetting("kelm_appliance_server_name"), "box-1");
        EXPECT_EQ(storedSetting("kelm_appliance_administrator_assigned"), "true");
        EXPECT_EQ(storedSetting("file_encryption"), encryption == "1" ? "true" : "false");
        stopImagingMonitoring();
    }
    EXPECT_EQ(lcd.lines().back(), (vtest::LcdLine{"info", "Device configure changed", lcdGreen}));

    // A second set-up changes nothing; the settings store is flushed anyway.
    const size_t shown = lcd.lines().size();
    // A probe: nothing here flushes it, so it reaches the table only if the refused request
    // flushes the store on its way out.
    common.props->SetString("unflushed", "x");
    auto s = anonymous();
    EXPECT_EQ(setAdministrator(*s, "boss2", "B", "pw2", "box-2", true),
              refused("2:The administrator of this system has been set already"));
    EXPECT_EQ(userCount(), 1);
    EXPECT_FALSE(fs::exists(privateDir("boss2")));
    EXPECT_EQ(storedSetting("kelm_appliance_server_name"), "box-1");
    EXPECT_EQ(storedSetting("unflushed"), "x");
    EXPECT_EQ(lcd.lines().size(), shown);
}

TEST_F(ApplianceUsersTest, ConcurrentSetUpsMakeOneAdministrator) {
    constexpr int n = 8;
    std::vector<std::future<answer>> runs;
    for (int i = 0; i < n; ++i) {
        // std::launch::async gives each run its own thread; under the default policy the runs
        // could be put off until get and follow one another. The IDs differ, boss0 to boss7, so a
        // duplicate user ID cannot be what stops the losers.
        runs.push_back(std::async(std::launch::async, [i] {
            auto s = anonymous();
            return setAdministrator(*s, "boss" + std::to_string(i), "B", "pw", "box", false);
        }));
    }
    int succeeded = 0;
    for (auto& r : runs) {
        const answer a = r.get();
        // Which run wins is left open. The others must hear "2:"; a loser that ran into a database
        // error and answered "3:" would fail the test.
        if (a == ok()) {
            ++succeeded;
        } else {
            EXPECT_EQ(a, refused("2:The administrator of this system has been set already"));
        }
    }
    EXPECT_EQ(succeeded, 1);
    EXPECT_EQ(userCount(), 1);
}

TEST_F(ApplianceUsersTest, AddedUsersCarryTheDigestAndTheWrappedKey) {
    addAdministratorRow();
    auto boss = loggedIn("boss", true);
    // Each case leaves one of the three values empty. The count of 1 afterwards is the
    // administrator's row alone.
    for (const auto& [id, name, password] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"", "Kim", "pw"}, {"kim", "", "pw"}, {"kim", "Kim", ""}}) {
        EXPECT_EQ(addUser(*boss, id, name, password), refused("7:Invalid paramters"));
    }
    EXPECT_EQ(userCount(), 1);

    ASSERT_EQ(addUser(*boss, "kim", "Kim", "kim-pw"), ok());
    const auto r = userRow("kim");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->name, "Kim");
    EXPECT_EQ(r->level, "1");
    EXPECT_EQ(r->passwd, vesk::SHA256String("kim-pw"));
    // Compares what the copy unwraps to, not its stored text: getting the key back with the user's
    // own password is what a login after a restart needs.
    EXPECT_EQ(kelmApplianceDecryptAdminPassword("kim-pw", r->adminPasswd), heldKey);
    EXPECT_TRUE(fs::is_directory(privateDir("kim")));
    EXPECT_TRUE(fs::is_directory(incomingDir("kim")));
    EXPECT_EQ(lcd.lines().back(), (vtest::LcdLine{"info", "User 'kim' added", lcdGreen}));

    // A user ID that exists already changes nothing.
    EXPECT_EQ(addUser(*boss, "kim", "Other", "other-pw"), refused("3:Database error occurred"));
    EXPECT_EQ(userRow("kim")->passwd, vesk::SHA256String("kim-pw"));
    EXPECT_EQ(userRow("kim")->name, "Kim");

    // Up to 32 bytes the key wraps; beyond, the copy would be empty.
    ASSERT_EQ(addUser(*boss, "lee", "Lee", std::string(32, 'p')), ok());
    EXPECT_EQ(kelmApplianceDecryptAdminPassword(std::string(32, 'p'), userRow("lee")->adminPasswd), heldKey);
    EXPECT_EQ(addUser(*boss, "max", "Max", std::string(33, 'p')), refused("7:Invalid paramters"));
    EXPECT_FALSE(userRow("max"));
    EXPECT_FALSE(fs::exists(privateDir("max")));
}

// The held key comes from the administrator's login; a password of 17 to 32
// bytes makes a 48- or 64-digit key whose wrapped copy needs 96 or 128 digits.
TEST_F(ApplianceUsersTest, TheKeyOfALongAdministratorPasswordWrapsWhole) {
    for (const std::string& password : {std::string(20, 'a'), std::string(32, 'b')}) {
        SCOPED_TRACE(password.size());
        admin->clear();
        addAdministratorRow("boss", password);
        // Emptied so that the key read after the login comes from that login and not from SetUp.
        common.fileEncryptKey.set("");
        common.encryptFile.store(nullptr);
        auto boss = anonymous();
        trLogin login;
        ASSERT_TRUE(vtest::runTr(login, *boss, "L100",
                                 {vtest::text("boss"), vtest::text(password), vtest::text(""), vtest::text(""),
                                  vtest::text("1.3"), vtest::text(""), vtest::text(""), vtest::text(""),
                                  vtest::text("pc")}));
        ASSERT_EQ(login.resultText.v, "success");
        const std::string key = common.fileEncryptKey.get();
        // The 20-byte password is stretched to 24 bytes, which makes 48 hex digits; the 32-byte
        // one keeps its length and makes 64.
        ASSERT_EQ(key, vesk::HexEncode(vesk::NormalizeKeySize(password)));

        // This session began as anonymous, and the login above made it the administrator's;
        // otherwise the call would be refused with "4:". The three changes that follow go through
        // KAAU, KASU and KACP, and each has to store a copy of the full key.
        ASSERT_EQ(addUser(*boss, "kim", "Kim", "kim-pw"), ok());
        EXPECT_EQ(kelmApplianceDecryptAdminPassword("kim-pw", userRow("kim")->adminPasswd), key);
        ASSERT_EQ(setUserInfo(*boss, "kim", "", "new-pw"), ok());
        EXPECT_EQ(kelmApplianceDecryptAdminPassword("new-pw", userRow("kim")->adminPasswd), key);
        auto kim = loggedIn("kim", false);
        ASSERT_EQ(changePassword(*kim, "kim-pw-2"), ok());
        EXPECT_EQ(kelmApplianceDecryptAdminPassword("kim-pw-2", userRow("kim")->adminPasswd), key);
        stopImagingMonitoring();
    }
}

TEST_F(ApplianceUsersTest, RemovingAUserTakesItsRowFoldersAndConnections) {
    addAdministratorRow();
    auto boss = loggedIn("boss", true);
    ASSERT_EQ(addUser(*boss, "kim", "Kim", "kim-pw"), ok());
    // A subfolder with a file in it makes the removal go through the tree; deleting an empty
    // directory would not do.
    fs::create_directories(privateDir("kim") / "sub");
    vtest::writeFile(privateDir("kim") / "sub" / "a.txt", "a");
    // Two live connections of kim, one of lee.
    liveSession kim1, kim2, lee;
    for (session* s : {&kim1, &kim2, &lee}) {
        s->Init("127.0.0.1:10080", "127.0.0.1:5000");
        // logoutUser goes through the table of sessions under this lock and reads the user ID, so
        // the test writes these fields under it too.
        std::lock_guard lock(sessionsSync);
        s->userID = s == &lee ? "lee" : "kim";
        s->logined = true;
    }

    // Unknown IDs and the administrator's row read as the administrator.
    EXPECT_EQ(removeUser(*boss, "nobody"), refused("7:Can't remove an administrator"));
    EXPECT_EQ(removeUser(*boss, "boss"), refused("7:Can't remove an administrator"));
    EXPECT_TRUE(userRow("boss"));

    EXPECT_EQ(removeUser(*boss, "kim"), ok());
    EXPECT_FALSE(userRow("kim"));
    EXPECT_FALSE(fs::exists(privateDir("kim")));
    EXPECT_FALSE(fs::exists(incomingDir("kim")));
    EXPECT_FALSE(kim1.logined);
    EXPECT_FALSE(kim2.logined);
    EXPECT_TRUE(lee.logined);
    EXPECT_EQ(lcd.lines().back(), (vtest::LcdLine{"info", "User 'kim' removed", lcdGreen}));

    // The push travels over HTTP, so the test waits until it has arrived; at(0) on an empty list
    // would throw.
    ASSERT_TRUE(push.waitForRequests(1));
    const vtest::HttpRequest r = push.requests().at(0);
    EXPECT_EQ(r.path, "/push");
    EXPECT_EQ(r.field("userId"), "kim");
    EXPECT_EQ(r.field("domain"), "KELM");
    EXPECT_EQ(r.field("message"), "{\"command\":\"kelm_appliance_remove_user\",\"internal_push\":false}\n");

    // The table takes "LEE" for lee; so do the logout and the folders.
    liveSession leeUpper;
    leeUpper.Init("127.0.0.1:10080", "127.0.0.1:5001");
    {
        std::lock_guard lock(sessionsSync);
        // Differs from "lee" in case and by a trailing blank. sameUserID trims and lowers both
        // sides, so "Lee " and "LEE" each become "lee", and both this session and the plain one
        // above lose their login.
        leeUpper.userID = "Lee ";
        leeUpper.logined = true;
    }
    ASSERT_EQ(addUser(*boss, "lee", "Lee", "lee-pw"), ok());
    ASSERT_TRUE(fs::is_directory(privateDir("lee")));
    EXPECT_EQ(removeUser(*boss, "LEE"), ok());
    EXPECT_FALSE(userRow("lee"));
    // The request said "LEE", yet the folder "lee" is gone and the push below names "lee": the
    // removal works with the ID as the row stores it. On a case-sensitive file system a path built
    // from the request would miss the folder.
    EXPECT_FALSE(fs::exists(privateDir("lee")));
    EXPECT_FALSE(lee.logined);
    EXPECT_FALSE(leeUpper.logined);
    ASSERT_TRUE(push.waitForRequests(2));
    EXPECT_EQ(push.requests().at(1).field("userId"), "lee");

    // A push server that cannot be reached leaves the answer as it is.
    addUserRow("lee");
    lee.logined = true;
    push.refuse();
    EXPECT_EQ(removeUser(*boss, "lee"), ok());
    EXPECT_FALSE(userRow("lee"));
    EXPECT_FALSE(lee.logined);
}

TEST_F(ApplianceUsersTest, SetUserInfoChangesWhatIsGiven) {
    addAdministratorRow();
    auto boss = loggedIn("boss", true);
    ASSERT_EQ(addUser(*boss, "kim", "Kim", "kim-pw"), ok());
    const row before = *userRow("kim");

    // Nothing given: nothing changes.
    EXPECT_EQ(setUserInfo(*boss, "kim", "", ""), ok());
    EXPECT_EQ(userRow("kim")->name, before.name);
    EXPECT_EQ(userRow("kim")->passwd, before.passwd);
    EXPECT_EQ(userRow("kim")->adminPasswd, before.adminPasswd);

    // A password alone: the name stays, the digest and the copy follow.
    EXPECT_EQ(setUserInfo(*boss, "kim", "", "new-pw"), ok());
    EXPECT_EQ(userRow("kim")->name, "Kim");
    EXPECT_EQ(userRow("kim")->passwd, vesk::SHA256String("new-pw"));
    // The copy has to follow the digest. With the old copy in place the user could log in, but the
    // new password would not unwrap the file key.
    EXPECT_EQ(kelmApplianceDecryptAdminPassword("new-pw", userRow("kim")->adminPasswd), heldKey);

    // A name alone: the password columns stay.
    EXPECT_EQ(setUserInfo(*boss, "kim", "Kim Lee", ""), ok());
    EXPECT_EQ(userRow("kim")->name, "Kim Lee");
    EXPECT_EQ(userRow("kim")->passwd, vesk::SHA256String("new-pw"));

    EXPECT_EQ(setUserInfo(*boss, "nobody", "N", "pw"), refused("6:Not found"));
    EXPECT_EQ(setUserInfo(*boss, "kim", "", std::string(33, 'p')), refused("7:Invalid paramters"));
    EXPECT_EQ(userRow("kim")->passwd, vesk::SHA256String("new-pw"));

    // The administrator's password is what the file key comes from: refused,
    // the name may change.
    EXPECT_EQ(setUserInfo(*boss, "boss", "Big Boss", "other"), refused("7:Cannot change the administrator password"));
    EXPECT_EQ(userRow("boss")->passwd, vesk::SHA256String("bosspw"));
    // The refused request carried a new name as well. The row keeps "boss", so a refusal leaves
    // out even the part that would be accepted alone.
    EXPECT_EQ(userRow("boss")->name, "boss");
    EXPECT_EQ(setUserInfo(*boss, "boss", "Big Boss", ""), ok());
    EXPECT_EQ(userRow("boss")->name, "Big Boss");
    EXPECT_EQ(userRow("boss")->passwd, vesk::SHA256String("bosspw"));
}

TEST_F(ApplianceUsersTest, AUserChangesTheOwnPasswordOnly) {
    addAdministratorRow();
    addUserRow("kim", "kim-pw");
    addUserRow("lee", "lee-pw");
    auto kim = loggedIn("kim", false);
    // The request carries no user ID; whose password changes follows from the session. The row of
    // lee is there to show that no other user is touched.
    EXPECT_EQ(changePassword(*kim, "kim-new"), ok());
    EXPECT_EQ(userRow("kim")->passwd, vesk::SHA256String("kim-new"));
    EXPECT_EQ(kelmApplianceDecryptAdminPassword("kim-new", userRow("kim")->adminPasswd), heldKey);
    EXPECT_EQ(userRow("lee")->passwd, vesk::SHA256String("lee-pw"));
    EXPECT_EQ(lcd.lines().back(), (vtest::LcdLine{"info", "kim's password changed", lcdGreen}));

    // An empty password is accepted; one the key cannot wrap under is not.
    EXPECT_EQ(changePassword(*kim, ""), ok());
    EXPECT_EQ(userRow("kim")->passwd, vesk::SHA256String(""));
    EXPECT_EQ(changePassword(*kim, std::string(33, 'p')), refused("7:Invalid paramters"));
    EXPECT_EQ(userRow("kim")->passwd, vesk::SHA256String(""));

    auto boss = loggedIn("boss", true);
    EXPECT_EQ(changePassword(*boss, "x"), refused("7:Cannot change the administrator password"));
    EXPECT_EQ(userRow("boss")->passwd, vesk::SHA256String("bosspw"));
}

TEST_F(ApplianceUsersTest, UserIDsThatAreNoSingleNameGetARowButNoFolder) {
    addAdministratorRow();
    auto boss = loggedIn("boss", true);
    // Where ".private/../x" leads. The place is still inside the storage root, so confinement to
    // the root would not stop it; the rule that an ID must be a single path component does.
    const fs::path outside = top / "storage" / "x";
    for (const std::string id : {"../x", "..", ".", "a/b", "/x"}) {
        SCOPED_TRACE(id);
        ASSERT_EQ(addUser(*boss, id, "N", "pw"), ok());
        EXPECT_TRUE(userRow(id));
        EXPECT_FALSE(fs::exists(outside));
        EXPECT_FALSE(fs::exists(top / "storage" / ".private" / "a"));
        EXPECT_FALSE(fs::exists(top / "x"));
    }
    // Folders that happen to be where such an ID would point stay.
    fs::create_directories(outside);
    fs::create_directories(top / "storage" / ".private" / "a" / "b");
    for (const std::string id : {"../x", "a/b"}) {
        EXPECT_EQ(removeUser(*boss, id), ok());
        EXPECT_FALSE(userRow(id));
    }
    EXPECT_TRUE(fs::is_directory(outside));
    EXPECT_TRUE(fs::is_directory(top / "storage" / ".private" / "a" / "b"));
    EXPECT_TRUE(fs::is_directory(top / "storage" / ".private"));
    EXPECT_TRUE(fs::is_directory(top / "in"));

    // KASA with an empty ID gets its row, and no folder either.
    admin->clear();
    // Joined to the path, an empty ID would name ".private" itself, the parent of the users'
    // folders, so that folder is checked afterwards.
    auto s = anonymous();
    EXPECT_EQ(setAdministrator(*s, "", "", "", "box", false), ok());
    EXPECT_TRUE(userRow(""));
    EXPECT_TRUE(fs::is_directory(top / "storage" / ".private"));
    EXPECT_EQ(std::distance(fs::directory_iterator(top / "in"), fs::directory_iterator()), 0);
}

TEST_F(ApplianceUsersTest, APrivateFolderLinkedOutOfTheStorageIsLeftAlone) {
    addAdministratorRow();
    auto boss = loggedIn("boss", true);
    const fs::path elsewhere = top / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(top / "storage" / ".private");
    fs::create_directory_symlink(elsewhere, privateDir("kim"));
    ASSERT_EQ(addUser(*boss, "kim", "Kim", "pw"), ok());
    // Written after the user was added and before the removal: a removal that followed the link
    // would take this file with it. privateFolderOf gives no path for a link out of the root, so
    // there is nothing to remove.
    vtest::writeFile(elsewhere / "keep.txt", "keep");
    ASSERT_EQ(removeUser(*boss, "kim"), ok());
    EXPECT_TRUE(fs::exists(elsewhere / "keep.txt"));
}

// Clients reach the whole storage: one may move the private folders away and
// put a link to another folder in their place. A user's folder is made and
// removed only in the private folder itself.
TEST_F(ApplianceUsersTest, ALinkInPlaceOfThePrivateFoldersIsNeverFollowed) {
    addAdministratorRow();
    auto boss = loggedIn("boss", true);
    ASSERT_EQ(addUser(*boss, "kim", "Kim", "pw"), ok());
    const fs::path storage = top / "storage";
    const std::string root = storage.string();
    // The folder the link will point to holds one named like the user, so a removal that followed
    // the link would delete team/kim and the plan in it.
    fs::create_directories(storage / "team" / "kim");
    vtest::writeFile(storage / "team" / "kim" / "plan.txt", "plan");
    ASSERT_TRUE(globalMoveFile(root + "/.private", "", root + "/moved", "", "", false, false, "lee", "0",
                               "127.0.0.1", 0, 0, nullptr)
                    .ok());
    ASSERT_FALSE(globalCreateLink("/team", "/.private", "0", "lee", "127.0.0.1", nullptr).err);
    // Without a real link in place the checks below would pass without testing anything.
    ASSERT_TRUE(fs::is_symlink(storage / ".private"));

    // The link points to a folder inside the storage root, so confinement to the root lets it
    // pass. What protects team/kim is that removePrivateFolder does not follow links on the way.
    // The answer is still a success, since the user's row is gone.
    ASSERT_EQ(removeUser(*boss, "kim"), ok());
    EXPECT_TRUE(fs::exists(storage / "team" / "kim" / "plan.txt"));
    ASSERT_EQ(addUser(*boss, "max", "Max", "pw"), ok());
    EXPECT_FALSE(fs::exists(storage / "team" / "max"));
    EXPECT_TRUE(fs::is_symlink(storage / ".private"));
}

// The users' table out of reach: no read is taken for "no rows".
TEST_F(ApplianceUsersTest, AReadThatFailsIsADatabaseError) {
    struct tableAway {
        // Renaming in the constructor and back in the destructor returns the table when the scope
        // ends, by an exception too. EXPECT is used because ASSERT contains a return that
        // constructors and destructors do not permit.
        tableAway() { EXPECT_FALSE(common.db.Exec("rename table user_info to user_info_away").err); }
        ~tableAway() { EXPECT_FALSE(common.db.Exec("rename table user_info_away to user_info").err); }
    };
    // The role comes from loggedIn and not from a row, so these sessions pass the head checks and
    // get as far as the queries that are to fail.
    auto boss = loggedIn("boss", true);
    auto kim = loggedIn("kim", false);
    {
        tableAway away;
        auto fresh = anonymous();
        EXPECT_EQ(setAdministrator(*fresh, "boss", "B", "pw", "box", true), refused("3:Database error occurred"));
        EXPECT_EQ(addUser(*boss, "kim", "Kim", "pw"), refused("3:Database error occurred"));
        EXPECT_EQ(removeUser(*boss, "kim"), refused("3:Database error occurred"));
        EXPECT_EQ(setUserInfo(*boss, "kim", "Kim", ""), refused("3:Database error occurred"));
        EXPECT_EQ(changePassword(*kim, "pw"), refused("3:Database error occurred"));
        // The list has no refusal to answer with: the connection ends.
        EXPECT_THROW(usersInfo(*boss), vesk::Failure);
    }
    // The scope has ended, so the table has its name back and can be counted. The settings table
    // was in reach all along; "(none)" therefore shows that the failed set-up recorded no
    // administrator.
    EXPECT_EQ(userCount(), 0);
    EXPECT_EQ(storedSetting("kelm_appliance_administrator_assigned"), "(none)");
}

TEST_F(ApplianceUsersTest, TheUsersListIsJsonOrderedByName) {
    addAdministratorRow("boss", "pw");
    auto boss = loggedIn("boss", true);
    std::string list;
    ASSERT_EQ(usersInfo(*boss, &list), ok());
    EXPECT_EQ(list, "{\"users\":[{\"name\":\"boss\",\"user_id\":\"boss\"}]}\n");

    ASSERT_EQ(addUser(*boss, "kim", "<Kim & Co>", "pw"), ok());
    // Name and ID sort to opposite ends, so the list shows which of them orders it: "<Kim & Co>"
    // comes first, then "boss", and "zed" last. By ID, amy would lead.
    ASSERT_EQ(addUser(*boss, "amy", "zed", "pw"), ok());
    ASSERT_EQ(usersInfo(*boss, &list), ok());
    EXPECT_EQ(list,
              "{\"users\":[{\"name\":\"\\u003cKim \\u0026 Co\\u003e\",\"user_id\":\"kim\"},"
              "{\"name\":\"boss\",\"user_id\":\"boss\"},{\"name\":\"zed\",\"user_id\":\"amy\"}]}\n");
}

}  // namespace
}  // namespace vorn
