// The mobile approval app's routes end to end: the real program driven over
// HTTP on 127.0.0.1, the test playing the app with OpenSSL (the RSA key
// exchange, the AES-enciphered login fields), the takeout routes a phone or a
// browser calls, and the app's icons.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/adminTables.h"
#include "testing/httpRecorder.h"
#include "testing/realServer.h"
#include "testing/server.h"
#include "testing/sqlRows.h"
#include "testing/tempdir.h"
#include "vesk/crypto/aes.h"
#include "vesk/crypto/digest.h"
#include "vesk/crypto/hash.h"
#include "vesk/crypto/rsa.h"
#include "vornserver/core/common.h"
#include "vornserver/crypto/aes.h"
#include "vornserver/web/web_testing.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const json kSuccess = {{"message", "success"}, {"result", true}};
json refusal(const std::string& message) { return {{"message", message}, {"result", false}}; }
json loginAnswer(bool approver) { return {{"approver", approver}, {"message", "success"}, {"result", true}}; }

constexpr const char* kInvalid = "Login ID or password are invalid";
constexpr const char* kAlreadyDecided = "Approves or rejects for only the request not yet approved or rejected";

vesk::xsql::DB db() {
    vtest::serverEnv();
    return common.db;
}

// A user with a mobile password: ui_passwd_ex holds its MD5 digest.
vtest::AdminUser mobileUser(const std::string& id, const std::string& org, int64_t level, const std::string& pw) {
    vtest::AdminUser u;
    u.id = id;
    u.name = id + " name";
    u.orgID = org;
    u.level = level;
    u.passwdEx = pw.empty() ? "" : vesk::MD5String(pw);
    return u;
}

// The stored push IDs and languages of a user: android ID, android language,
// iOS ID, iOS language.
std::vector<std::string> pushColumns(const std::string& user) {
    auto rows = vtest::sqlRows(db(),
                               "select ifnull(ui_android_push_id, ''), ifnull(ui_android_language, ''), "
                               "ifnull(ui_ios_push_id, ''), ifnull(ui_ios_language, '') from user_info where "
                               "ui_userid = ?",
                               user);
    return rows.empty() ? std::vector<std::string>{} : rows[0];
}

void setPushColumns(const std::string& user, const std::vector<std::string>& v) {
    vtest::sqlExec(db(),
                   "update user_info set ui_android_push_id = ?, ui_android_language = ?, ui_ios_push_id = ?, "
                   "ui_ios_language = ? where ui_userid = ?",
                   v[0], v[1], v[2], v[3], user);
}

// The PEM text of a public key's DER.
std::string pemOf(const std::string& der) {
    std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                  reinterpret_cast<const unsigned char*>(der.data()), static_cast<int>(der.size()));
    b64.resize(static_cast<size_t>(n));
    return "-----BEGIN PUBLIC KEY-----\n" + b64 + "\n-----END PUBLIC KEY-----\n";
}

// How the app talks to the server, over any transport that posts a form and
// gives the JSON answer back.
class App {
public:
    using Poster = std::function<vesk::Result<json>(const std::string&, const vesk::http::Form&)>;
    explicit App(Poster post) : post_(std::move(post)) {}

    json post(const std::string& route, const vesk::http::Form& form = {}) {
        auto a = post_(route, form);
        if (a.err) {
            ADD_FAILURE() << route << ": " << a.err.text();
            return nullptr;
        }
        return a.value;
    }
    vesk::Result<json> exchange(const std::string& route, const vesk::http::Form& form = {}) {
        return post_(route, form);
    }

    // The public key's DER, from a fresh /mobileGetPublicKey.
    std::string publicKey() {
        const json a = post("/mobileGetPublicKey");
        EXPECT_EQ(a["result"], true) << a;
        const std::string hex = a.value("public_key", "");
        std::string lower = hex;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        EXPECT_EQ(hex, lower);
        EXPECT_EQ(hex.size() % 2, 0u);
        return vesk::HexDecode(hex);
    }

    // `key` sealed under the public key `der`, in the wire's hex form.
    static std::string seal(const std::string& key, const std::string& der) {
        auto sealed = vesk::RSAEncrypt(key, pemOf(der));
        EXPECT_FALSE(sealed.err) << sealed.err.text();
        return vesk::HexEncode(sealed.value);
    }

    // The whole key exchange with a fresh AES key of `bytes` bytes.
    json setKey(size_t bytes) {
        key = vesk::GenerateAESKey(static_cast<int>(bytes * 8)).value;
        return post("/mobileSetSecurityKey", {{"security_key", {seal(key, publicKey())}}});
    }

    std::string enc(const std::string& text) const { return vesk::HexEncode(encryptEx(key, text)); }

    struct Login {
        std::string id, pwd, androidID, iosID, androidLang, iosLang;
    };
    vesk::http::Form form(const Login& l) const {
        return {{"id", {enc(l.id)}},
                {"pwd", {enc(l.pwd)}},
                {"android_push_id", {l.androidID.empty() ? "" : enc(l.androidID)}},
                {"ios_push_id", {l.iosID.empty() ? "" : enc(l.iosID)}},
                {"android_language", {l.androidLang}},
                {"ios_language", {l.iosLang}}};
    }
    json login(const Login& l) { return post("/mobileLogin", form(l)); }
    json login(const std::string& id, const std::string& pwd) { return login(Login{id, pwd}); }

    std::string key;

private:
    Poster post_;
};

App appOver(vtest::Browser& b) {
    return App([&b](const std::string& route, const vesk::http::Form& form) { return b.exchange(route, form); });
}

// The real server with organisation O1 (kim, its approver boss, then a
// second approver boss2, a user without a stored digest), O2 whose only
// approver is lee, O3 without an approver; the push server played by a
// recorder; a labelled folder to request documents from.
class MobileServer : public ::testing::Test {
protected:
    void SetUp() override {
        admin.addUser(mobileUser("kim", "O1", 1, "kim-pw"));
        admin.addUser(mobileUser("boss", "O1", 33, "boss-pw"));
        admin.addUser(mobileUser("boss2", "O1", 32, "boss2-pw"));
        admin.addUser(mobileUser("nopw", "O1", 1, ""));
        admin.addUser(mobileUser("lee", "O2", 32, "lee-pw"));
        admin.addUser(mobileUser("solo", "O3", 1, "solo-pw"));
        admin.addLabelledFolder(1, "C1", "/Org/Sales", "Sales");
        vtest::sqlExec(db(), "delete from takeout_files");
        server.set("push", "server_address", "127.0.0.1");
        server.set("push", "port", std::to_string(push.port()));
        server.set("push", "mobile_push_url", push.url() + "/phone");
        server.start();
        fs::create_directories(sales());
    }

    fs::path sales() const { return server.storageRoot() / "C/Org/Sales"; }
    fs::path workDir() const { return server.storageRoot().parent_path().parent_path(); }

    std::unique_ptr<vtest::Browser> browser() { return std::make_unique<vtest::Browser>(server.webPort()); }

    // A browser logged in as `user` through the app's key exchange and login.
    std::unique_ptr<vtest::Browser> phone(const std::string& user) {
        auto b = browser();
        App app = appOver(*b);
        EXPECT_EQ(app.setKey(16), kSuccess);
        EXPECT_EQ(app.login(user, user + "-pw")["result"], true) << user;
        return b;
    }

    // Sales/SECRET_plans/q1.txt ("plan"), a secret folder of O1 that lets boss in.
    fs::path secretPlans() {
        const fs::path secret = sales() / "SECRET_plans";
        fs::create_directories(secret);
        vtest::writeFile(secret / "q1.txt", "plan");
        vtest::secretFolderTables(db());
        vtest::sqlExec(db(), "delete from secret_folder_master");
        vtest::sqlExec(db(), "delete from secret_folder_users");
        vtest::sqlExec(db(), "insert into secret_folder_master(id, orgid, path) values(7, 'O1', ?)", secret.string());
        vtest::sqlExec(db(), "insert into secret_folder_users(id, userid) values(7, 'boss')");
        return secret;
    }

    vtest::AdminTables admin{db()};
    vtest::HttpRecorder push;
    vtest::RealServer server;
};

TEST_F(MobileServer, KeyExchangeAndLogin) {
    // Every call makes a new 2048-bit public key.
    {
        auto b = browser();
        App app = appOver(*b);
        const std::string der = app.publicKey();
        const auto* p = reinterpret_cast<const unsigned char*>(der.data());
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())),
                                                               &EVP_PKEY_free);
        ASSERT_TRUE(key);
        EXPECT_TRUE(EVP_PKEY_is_a(key.get(), "RSA"));
        EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
        EXPECT_NE(app.publicKey(), der);
    }

    // AES-128, -192 and -256 keys; the approver flag: the user himself first
    // of his organisation, another approver first, none in his organisation.
    struct Case {
        size_t keyBytes;
        std::string user;
        bool approver;
    } cases[] = {
        {16, "kim", false}, {24, "boss", true}, {32, "boss2", false}, {32, "lee", true}, {16, "solo", false},
    };
    for (const Case& c : cases) {
        auto b = browser();
        App app = appOver(*b);
        ASSERT_EQ(app.setKey(c.keyBytes), kSuccess) << c.user;
        EXPECT_EQ(app.login(c.user, c.user + "-pw"), loginAnswer(c.approver)) << c.user << " " << c.keyBytes;
        // The login lets the takeout routes act for the user.
        EXPECT_EQ(b->rawPost("/mobileGetRequestTakeoutDocumentsList"), "{\"takeouts\":[]}\n") << c.user;
    }

    // Refused logins write nothing and leave the session logged out.
    setPushColumns("kim", {"a-old", "al-old", "i-old", "il-old"});
    {
        auto b = browser();
        App app = appOver(*b);
        ASSERT_EQ(app.setKey(32), kSuccess);
        const App::Login refused[] = {
            {"kim", "wrong", "a-new", "i-new", "al-new", "il-new"},
            {"ghost", "kim-pw", "a-new", "i-new", "al-new", "il-new"},
            {"nopw", "", "a-new", "i-new", "al-new", "il-new"},
        };
        for (const auto& l : refused) EXPECT_EQ(app.login(l), refusal(kInvalid)) << l.id;
        EXPECT_EQ(pushColumns("kim"), (std::vector<std::string>{"a-old", "al-old", "i-old", "il-old"}));
        EXPECT_EQ(pushColumns("nopw"), (std::vector<std::string>{"", "", "", ""}));
        EXPECT_EQ(app.post("/mobileGetRequestTakeoutDocumentsList"), refusal("Login first!"));
    }

    // The merge: a value the request leaves empty keeps the stored one.
    struct Merge {
        App::Login login;
        std::vector<std::string> stored;
    } merges[] = {
        {{"kim", "kim-pw", "", "", "", ""}, {"a-old", "al-old", "i-old", "il-old"}},
        {{"kim", "kim-pw", "a-new", "", "", ""}, {"a-new", "al-old", "i-old", "il-old"}},
        {{"kim", "kim-pw", "", "", "al-new", ""}, {"a-old", "al-new", "i-old", "il-old"}},
        {{"kim", "kim-pw", "", "i-new", "", ""}, {"a-old", "al-old", "i-new", "il-old"}},
        {{"kim", "kim-pw", "", "", "", "il-new"}, {"a-old", "al-old", "i-old", "il-new"}},
        {{"kim", "kim-pw", "a-2", "i-2", "english", "korean"}, {"a-2", "english", "i-2", "korean"}},
    };
    for (const Merge& m : merges) {
        setPushColumns("kim", {"a-old", "al-old", "i-old", "il-old"});
        auto b = browser();
        App app = appOver(*b);
        ASSERT_EQ(app.setKey(16), kSuccess);
        EXPECT_EQ(app.login(m.login), loginAnswer(false));
        EXPECT_EQ(pushColumns("kim"), m.stored) << m.login.androidID << m.login.iosID << m.login.androidLang
                                                << m.login.iosLang;
    }

    // The login fields are read up to their first pair that is no hex, in
    // either case, a lone last digit dropped.
    {
        auto b = browser();
        App app = appOver(*b);
        ASSERT_EQ(app.setKey(32), kSuccess);
        const std::string id = app.enc("kim");
        std::string upper = id;
        std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
        for (const std::string& sent : {id + "zz", id + "4", upper}) {
            auto form = app.form({"kim", "kim-pw"});
            form["id"] = {sent};
            EXPECT_EQ(app.post("/mobileLogin", form), loginAnswer(false)) << sent;
        }
        // One more byte makes one more block, deciphered to no user ID (nor text).
        auto form = app.form({"kim", "kim-pw"});
        form["id"] = {id + "00zz"};
        EXPECT_EQ(app.post("/mobileLogin", form), refusal(kInvalid));
    }

    // Nothing secret reaches the log.
    const std::string log = server.log();
    for (const char* secret : {"kim-pw", "boss-pw", "wrong"}) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST_F(MobileServer, KeysComeFromAStockAndEachGoesOutOnceWhateverTheCallers) {
    // Anonymous callers at once: each answered with a key none other got, or
    // dropped unanswered once too many wait; the key making stays one task.
    constexpr int callers = 24;
    std::vector<std::unique_ptr<vtest::Browser>> browsers;
    for (int i = 0; i < callers; ++i) browsers.push_back(browser());
    std::vector<std::string> keys(callers);
    std::vector<std::thread> threads;
    for (int i = 0; i < callers; ++i) {
        threads.emplace_back([&, i] {
            App app = appOver(*browsers[static_cast<std::size_t>(i)]);
            auto a = app.exchange("/mobileGetPublicKey");
            if (!a.err && a.value.value("result", false)) keys[static_cast<std::size_t>(i)] = a.value["public_key"];
        });
    }
    for (std::thread& t : threads) t.join();
    std::set<std::string> distinct;
    std::size_t answered = 0;
    for (const std::string& k : keys) {
        if (k.empty()) continue;
        ++answered;
        distinct.insert(k);
    }
    EXPECT_GT(answered, 0u);
    EXPECT_EQ(distinct.size(), answered);
    // An app coming afterwards still gets its key.
    auto b = browser();
    App app = appOver(*b);
    EXPECT_FALSE(app.publicKey().empty());
}

TEST_F(MobileServer, SecurityKeyRefusals) {
    auto b = browser();
    App app = appOver(*b);
    // No key pair yet.
    EXPECT_EQ(app.post("/mobileSetSecurityKey", {{"security_key", {"00"}}}), refusal("!!"));

    const std::string earlier = app.publicKey();
    const std::string later = app.publicKey();
    // Text that is not whole hex pairs.
    for (const std::string& bad : {std::string("zz"), App::seal(std::string(16, 'k'), later) + "0",
                                   App::seal(std::string(16, 'k'), later).replace(0, 2, "g1")}) {
        EXPECT_EQ(app.post("/mobileSetSecurityKey", {{"security_key", {bad}}}), refusal("!!")) << bad;
    }
    // Sealed under a key pair that a later call replaced.
    EXPECT_EQ(app.post("/mobileSetSecurityKey", {{"security_key", {App::seal(std::string(16, 'k'), earlier)}}}),
              refusal("Can't decrypts the key"));

    // No security key yet: the login ends unanswered, and the next request is served.
    const vesk::http::Form anyLogin = {{"id", {"00"}}, {"pwd", {"00"}}};
    EXPECT_TRUE(app.exchange("/mobileLogin", anyLogin).err);
    EXPECT_EQ(app.post("/mobileSetSecurityKey", {{"security_key", {"zz"}}}), refusal("!!"));

    // A key of a length AES refuses: the same.
    ASSERT_EQ(app.post("/mobileSetSecurityKey", {{"security_key", {App::seal(std::string(10, 'k'), app.publicKey())}}}),
              kSuccess);
    EXPECT_TRUE(app.exchange("/mobileLogin", anyLogin).err);
    EXPECT_TRUE(app.exchange("/mobileLogin").err);

    // The stored key outlives a new key pair.
    app.key = std::string(24, 'q');
    ASSERT_EQ(app.post("/mobileSetSecurityKey", {{"security_key", {App::seal(app.key, app.publicKey())}}}),
              kSuccess);
    (void)app.publicKey();
    EXPECT_EQ(app.login("kim", "kim-pw"), loginAnswer(false));
}

// A logged-in app or browser: `user` logged in through the mobile routes.
std::unique_ptr<vtest::Browser> mobileLoggedIn(int port, const std::string& user) {
    auto b = std::make_unique<vtest::Browser>(port);
    App app = appOver(*b);
    EXPECT_EQ(app.setKey(32), kSuccess);
    EXPECT_EQ(app.login(user, user + "-pw")["result"], true) << user;
    return b;
}

const std::vector<std::string> kTakeoutRoutes = {
    "/requestTakeoutDocuments",          "/approvalTakeoutDocuments",
    "/mobileApprovalTakeoutDocuments",   "/mobileGetRequestTakeoutDocumentsList",
    "/mobileGetRequestTakeoutDocumentsInfo",
};

int64_t status(int64_t takeoutID) {
    return vtest::sqlCount(db(), "select status from takeout_master where id = ?", takeoutID);
}

TEST_F(MobileServer, TakeoutRoutes) {
    // Neither a fresh session nor one logged in through /selfLogin alone acts
    // for anybody.
    for (const std::string& route : kTakeoutRoutes) {
        auto fresh = browser();
        EXPECT_EQ(fresh->post(route, {{"takeout_id", {"1"}}}), refusal("Login first!")) << route;
        auto self = browser();
        ASSERT_EQ(self->post("/selfLogin"), kSuccess);
        EXPECT_EQ(self->post(route, {{"takeout_id", {"1"}}}), refusal("Login first!")) << route;
    }
    EXPECT_EQ(vtest::sqlCount(db(), "select count(*) from takeout_master"), 0);

    auto kim = mobileLoggedIn(server.webPort(), "kim");
    auto boss = mobileLoggedIn(server.webPort(), "boss");
    auto lee = mobileLoggedIn(server.webPort(), "lee");
    EXPECT_EQ(lee->rawPost("/mobileGetRequestTakeoutDocumentsList"), "{\"takeouts\":[]}\n");

    vtest::writeFile(sales() / "plan.txt", "the plan");
    const auto request = [&](const std::string& file) {
        const json files = {{"files", json::array({{{"path", "Sales/" + file}, {"server_path", "C/Org/Sales/" + file}}})}};
        return kim->post("/requestTakeoutDocuments",
                         {{"files", {files.dump()}}, {"reason", {"visit"}}, {"command_set", {"cs"}}});
    };
    // A request: its ID, not approved at once, and the approver told.
    const json filed = request("plan.txt");
    ASSERT_EQ(filed["result"], true) << filed;
    EXPECT_EQ(filed["auto_approved"], false);
    const int64_t id = filed["takeout_id"];
    EXPECT_EQ(status(id), 1);
    ASSERT_TRUE(push.waitForRequests(1));
    EXPECT_EQ(push.requests()[0].path, "/push");
    EXPECT_EQ(push.requests()[0].field("userId"), "boss");

    // Uploaded documents need a client session.
    const json domestic = {
        {"files", json::array({{{"path", "C:/x.doc"}, {"location", "domestic"}, {"doc_id", "1"}}})}};
    EXPECT_EQ(kim->post("/requestTakeoutDocuments", {{"files", {domestic.dump()}}}),
              refusal("Can't process a domestic takeout document without provided a session structure!"));

    // Both parties read it; a stranger is refused.
    const std::string list = kim->rawPost("/mobileGetRequestTakeoutDocumentsList");
    EXPECT_EQ(list, "{\"takeouts\":[{\"takeout_id\":" + std::to_string(id) + "}]}\n");
    const json detail = boss->post("/mobileGetRequestTakeoutDocumentsInfo", {{"takeout_id", {std::to_string(id)}}});
    EXPECT_EQ(detail["status"], 1);
    EXPECT_EQ(detail["requester"], "kim");
    EXPECT_FALSE(detail.contains("result"));
    EXPECT_EQ(lee->post("/mobileGetRequestTakeoutDocumentsInfo", {{"takeout_id", {std::to_string(id)}}}),
              refusal("Can't provide the takeout requestion information because you are not a approver or "
                      "requester of the requestion"));

    // Only the approver decides, once.
    const vesk::http::Form approve = {{"takeout_id", {std::to_string(id)}}, {"approved", {"1"}}, {"comment", {"ok"}}};
    EXPECT_EQ(kim->post("/approvalTakeoutDocuments", approve),
              refusal("Can't found the request record or you have no rights to approval for this request"));
    EXPECT_EQ(boss->post("/mobileApprovalTakeoutDocuments", approve), kSuccess);
    EXPECT_EQ(status(id), 2);
    EXPECT_EQ(boss->post("/approvalTakeoutDocuments", approve), refusal(kAlreadyDecided));
    EXPECT_EQ(status(id), 2);

    // "yes" and "2" are no approvals.
    for (const char* flag : {"yes", "2"}) {
        const int64_t next = request("plan.txt")["takeout_id"];
        EXPECT_EQ(boss->post("/approvalTakeoutDocuments",
                             {{"takeout_id", {std::to_string(next)}}, {"approved", {flag}}, {"comment", {"no"}}}),
                  kSuccess);
        EXPECT_EQ(status(next), 3) << flag;
    }

    // Two decisions at once: exactly one stands.
    for (int round = 0; round < 3; ++round) {
        const int64_t next = request("plan.txt")["takeout_id"];
        auto second = mobileLoggedIn(server.webPort(), "boss");
        std::vector<json> answers(2);
        std::vector<vtest::Browser*> deciders = {boss.get(), second.get()};
        std::vector<std::thread> threads;
        for (size_t i = 0; i < 2; ++i) {
            threads.emplace_back([&, i] {
                answers[i] = deciders[i]->post(
                    "/approvalTakeoutDocuments",
                    {{"takeout_id", {std::to_string(next)}}, {"approved", {i == 0 ? "1" : "0"}}, {"comment", {"c"}}});
            });
        }
        for (auto& t : threads) t.join();
        const int successes = static_cast<int>(std::count(answers.begin(), answers.end(), kSuccess));
        EXPECT_EQ(successes, 1) << answers[0] << answers[1];
        EXPECT_EQ(std::count(answers.begin(), answers.end(), refusal(kAlreadyDecided)), 1);
        EXPECT_EQ(status(next), answers[0] == kSuccess ? 2 : 3);
    }

    // A failure inside the decision rolls it back and ends the request unanswered.
    const int64_t held = request("plan.txt")["takeout_id"];
    vtest::sqlExec(db(), "drop trigger if exists takeout_refuse");
    vtest::sqlExec(db(),
                   "create trigger takeout_refuse before update on takeout_master for each row signal sqlstate "
                   "'45000' set message_text = 'refused by the test'");
    const vesk::http::Form decide = {{"takeout_id", {std::to_string(held)}}, {"approved", {"1"}}, {"comment", {"c"}}};
    EXPECT_TRUE(boss->exchange("/approvalTakeoutDocuments", decide).err);
    vtest::sqlExec(db(), "drop trigger takeout_refuse");
    EXPECT_EQ(status(held), 1);
    EXPECT_EQ(vtest::sqlCount(db(), "select count(*) from takeout_master where id = ? and approval_comment = 'c'",
                              held),
              0);
    EXPECT_EQ(boss->post("/approvalTakeoutDocuments", decide), kSuccess);
    EXPECT_EQ(status(held), 2);
}

TEST_F(MobileServer, TheListGoesOutAsJSON) {
    vtest::RawBrowser raw(server.webPort());
    // The raw browser logs in through the mobile routes on its own cookie.
    App app([&raw](const std::string& route, const vesk::http::Form& form) -> vesk::Result<json> {
        const vtest::Raw r = raw.post(route, form);
        if (r.status == 0) return {nullptr, vesk::fail("no answer")};
        return {json::parse(r.body), {}};
    });
    ASSERT_EQ(app.setKey(16), kSuccess);
    ASSERT_EQ(app.login("solo", "solo-pw"), loginAnswer(false));
    const vtest::Raw list = raw.post("/mobileGetRequestTakeoutDocumentsList", {});
    EXPECT_EQ(list.body, "{\"takeouts\":[]}\n");
    EXPECT_EQ(list.header("Content-Type"), "application/json");
}

// A mobile login is judged for the organisation its user belongs to, not for
// the one an earlier login of the browser left in the session (none here): a
// secret folder of O1 stays shut to kim and opens to boss, whom it lets in.
TEST_F(MobileServer, PathsAreJudgedForTheMobileUsersOrganisation) {
    const fs::path secret = secretPlans();
    vtest::writeFile(sales() / "open.txt", "open");
    const auto listing = [&](const std::string& user) {
        auto b = phone(user);
        const json answer = b->post("/getFiles", {{"path", {sales().string()}}});
        std::vector<std::string> names;
        for (const json& f : answer["files"]) names.push_back(f["name"]);
        return names;
    };
    EXPECT_EQ(listing("kim"), (std::vector<std::string>{"open.txt"}));
    EXPECT_EQ(listing("boss"), (std::vector<std::string>{"SECRET_plans", "open.txt"}));
}

// The file layer takes the phone user's organisation too: kim, whom the
// secret folder does not let in, neither takes a file out of it, renames it
// away nor opens a file in it (a client path, as /openFile takes), and the
// disk stays as it was; his move of an open file is served, and boss, whom
// the folder lets in, opens the file.
TEST_F(MobileServer, PhoneFileRoutesKeepTheSecretFolderShut) {
    const fs::path secret = secretPlans();
    vtest::writeFile(sales() / "open.txt", "open");
    const auto move = [](const fs::path& from, const fs::path& to) {
        return vesk::http::Form{{"source_path", {from.string()}}, {"dest_path", {to.string()}}};
    };
    auto kim = phone("kim");
    struct Case {
        std::string route;
        vesk::http::Form form;
        std::string refusal;
    } refused[] = {
        {"/moveFile", move(secret / "q1.txt", sales() / "q1.txt"), "is a SECRET folder"},
        {"/moveFolder", move(secret, sales() / "plans"), "is a SECRET folder"},
        {"/openFile", {{"path", {"/C/Org/Sales/SECRET_plans/q1.txt"}}}, "can't be accessed by the user"},
    };
    for (const Case& c : refused) {
        const json answer = kim->post(c.route, c.form);
        EXPECT_EQ(answer["result"], false) << c.route << ": " << answer;
        EXPECT_NE(answer.value("message", "").find(c.refusal), std::string::npos) << c.route << ": " << answer;
    }
    EXPECT_EQ(vtest::readFile(secret / "q1.txt"), "plan");
    EXPECT_FALSE(fs::exists(sales() / "q1.txt"));
    EXPECT_FALSE(fs::exists(sales() / "plans"));

    EXPECT_EQ(kim->post("/moveFile", move(sales() / "open.txt", sales() / "moved.txt")), kSuccess);
    EXPECT_EQ(vtest::readFile(sales() / "moved.txt"), "open");
    const json opened = phone("boss")->post("/openFile", {{"path", {"/C/Org/Sales/SECRET_plans/q1.txt"}}});
    EXPECT_EQ(opened["result"], true) << opened;
}

TEST_F(MobileServer, Icons) {
    const fs::path icons = workDir() / "icons";
    fs::create_directories(icons);
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, '\x01');
    vtest::writeFile(icons / "a.png", png);
    vtest::writeFile(workDir() / "secret.txt", "outside");
    fs::create_symlink(workDir() / "secret.txt", icons / "out.png");

    vtest::RawBrowser raw(server.webPort());
    const vtest::Raw a = raw.post("/mobileGetIcon", {{"path", {"a.png"}}});
    EXPECT_EQ(a.body, png);
    EXPECT_EQ(a.header("Content-Type"), "image/png");
    for (const char* path : {"../icons.xml", "../../etc/passwd", "out.png", "missing.png", "", "../secret.txt"}) {
        EXPECT_EQ(raw.post("/mobileGetIcon", {{"path", {path}}}).body, "") << path;
    }
    vtest::writeFile(workDir() / "icons.xml", "<icons/>");
    EXPECT_EQ(raw.post("/mobileGetIcon", {{"path", {"../icons.xml"}}}).body, "");

    auto b = browser();
    // The answer listing (file, ext) pairs in order.
    const auto listed = [](const std::vector<std::pair<std::string, std::string>>& entries) {
        json icons = json::array();
        for (const auto& [file, ext] : entries) icons.push_back({{"icon", file}, {"name", ext}});
        return json{{"icons", icons}, {"message", "success"}, {"result", true}};
    };
    struct Case {
        std::string document;  // "" for no file
        json answer;
    } cases[] = {
        {"", refusal("Can't open icon list file")},
        {"<?xml version=\"1.0\"?><icons><icon ext=\"doc\" file=\"doc.png\"/><icon ext=\"xls\" file=\"xls.png\"/>"
         "<icon ext=\"pdf\" file=\"pdf.png\"><x/></icon><other ext=\"no\"/></icons>",
         listed({{"doc.png", "doc"}, {"xls.png", "xls"}, {"pdf.png", "pdf"}})},
        {"<root xmlns:m=\"urn:m\"><head/><m:icons><m:icon ext=\"a\" file=\"a.png\"/><icon file=\"b.png\"/>"
         "</m:icons><icons><icon ext=\"late\" file=\"late.png\"/></icons></root>",
         listed({{"a.png", "a"}, {"b.png", ""}})},
        {"<root><icon ext=\"a\" file=\"a.png\"/></root>", refusal("Can't parsing the icon list file")},
        {"<root><icons", refusal("Can't parsing the icon list file")},
        {"<icons><icon ext=\"a\" file=\"a.png\"/><icon ext=\"b\" file=\"b.png\"/><icon ext=\"c\" fi",
         listed({{"a.png", "a"}, {"b.png", "b"}})},
        {"<icons></icons>", listed({})},
    };
    for (const Case& c : cases) {
        fs::remove(workDir() / "icons.xml");
        if (!c.document.empty()) vtest::writeFile(workDir() / "icons.xml", c.document);
        EXPECT_EQ(b->post("/mobileGetIconFileList"), c.answer) << c.document;
    }
}

// The takeout routes do not test the client address: once logged in through
// the mobile routes, a phone on a network outside allow_ips is served.
TEST(MobileRoutes, TakeoutRoutesServeAnyAddressOnceLoggedIn) {
    vtest::AdminTables admin(db());
    admin.addUser(mobileUser("kim", "O1", 1, "kim-pw"));
    const std::string savedAllow = common.VornServerInfo.WebServerInfo.AllowIPs;
    common.VornServerInfo.WebServerInfo.AllowIPs = "10.1.*";

    vesk::web::Session session;
    session.SessionID = "phone";
    session.CustomSession = newWebSession();
    App app([&session](const std::string& route, const vesk::http::Form& form) -> vesk::Result<json> {
        vesk::web::Param param;
        param.Request.Method = "POST";
        param.Request.Path = route;
        param.Request.RemoteAddr = "192.168.7.9:50000";
        param.Request.Form = form;
        docHandler(route, param, session);
        return {json::parse(param.Writer.Body()), {}};
    });
    EXPECT_EQ(app.post("/mobileGetRequestTakeoutDocumentsList"), refusal("Login first!"));
    ASSERT_EQ(app.setKey(24), kSuccess);
    ASSERT_EQ(app.login("kim", "kim-pw"), loginAnswer(false));
    EXPECT_EQ(app.post("/mobileGetRequestTakeoutDocumentsList"), (json{{"takeouts", json::array()}}));
    EXPECT_EQ(app.post("/mobileGetRequestTakeoutDocumentsInfo", {{"takeout_id", {"424242"}}}),
              refusal("Can't provide the takeout requestion information because you are not a approver or "
                      "requester of the requestion"));
    // A route of the allow list still refuses the address.
    EXPECT_EQ(app.post("/getActiveSessions"), refusal("The client address not allowed accesses this web!"));

    common.VornServerInfo.WebServerInfo.AllowIPs = savedAllow;
    session.CustomSession->Release();
}

}  // namespace
}  // namespace vorn
