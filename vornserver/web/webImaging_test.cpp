// The imaging routes over real HTTP on 127.0.0.1: device registration, the
// approval posted to a device (the HTTP recorder, or this same service playing
// the device), token logins on a test clock, and journal uploads with a fake
// "convert"; and the refusal of every imaging route on a server without
// imaging.

#include "vornserver/web/webImaging.h"

#include <gtest/gtest.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testing/fakebin.h"
#include "testing/httpRecorder.h"
#include "testing/realServer.h"
#include "testing/server.h"
#include "testing/tempdir.h"
#include "vesk/base/clock.h"
#include "vesk/crypto/aes.h"
#include "vesk/crypto/hash.h"
#include "vesk/crypto/rsa.h"
#include "vesk/database/mysqlx.h"
#include "vesk/http/http.h"
#include "vornserver/core/common.h"
#include "vornserver/core/secretKey.h"
#include "vornserver/schema/tables.h"
#include "vornserver/web/web_testing.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Answers are compared as whole JSON objects, so a route that adds, drops or renames a field fails
// the test even when its message is right.
const json kSuccess = {{"message", "success"}, {"result", true}};
json refusal(const std::string& message) { return {{"message", message}, {"result", false}}; }

// Today at 10:00 local time, the same for the whole run: tokens and month
// folders follow it.
vesk::Clock::time_point testNow() {
    // The function-local static is computed on the first call and kept, so a run that crosses
    // midnight still works with one day.
    static const vesk::Clock::time_point at = vesk::todayAt(10);
    return at;
}
// The month folder of `monthsBack` months before the test's time ("202612").
std::string monthFolder(int monthsBack = 0) {
    // The day is set to 1 before the month is changed, because a day such as 31 may not exist in
    // the target month and would roll over into the next one. The trip through fromLocalTime and
    // back normalises the month: in January, monthsBack = 1 gives tm_mon = -1, which becomes
    // December of the year before.
    std::tm tm = vesk::localTime(testNow());
    tm.tm_mday = 1;
    tm.tm_mon -= monthsBack;
    tm = vesk::localTime(vesk::fromLocalTime(tm));
    return fmt::format("{:04}{:02}", tm.tm_year + 1900, tm.tm_mon + 1);
}
// The division truncates, so a fraction of a second in the time is dropped. The token tests rely
// on testNow() being a whole second.
int64_t unixSeconds(vesk::Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Both halves are PEM text. The tables and forms carry them as hex of that text, so the tests pass
// them through HexEncode before use.
struct KeyPair {
    std::string publicPem;   // SubjectPublicKeyInfo
    std::string privatePem;  // PKCS#1
};

// Writes one key as PEM through OpenSSL's encoder; selection picks the public part or the whole
// pair and structure picks the container. Any failure gives an empty string. Both free calls
// accept null, so the failing path needs no branch of its own.
std::string encodeKey(EVP_PKEY* key, int selection, const char* structure) {
    OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, selection, "PEM", structure, nullptr);
    // The pointer must start as null: that tells OSSL_ENCODER_to_data to allocate the buffer
    // itself, which then belongs to this function and is released with OPENSSL_free.
    unsigned char* data = nullptr;
    size_t len = 0;
    const bool ok = ctx && OSSL_ENCODER_to_data(ctx, &data, &len) == 1;
    OSSL_ENCODER_CTX_free(ctx);
    // The text is copied by its length, since the encoder's buffer is not promised to end in a
    // zero byte, and the copy must be made before the buffer is freed.
    std::string pem = ok ? std::string(reinterpret_cast<char*>(data), len) : "";
    OPENSSL_free(data);
    return pem;
}

// Generating a 2048-bit RSA pair is slow, so one pair is made on first use and shared by the tests
// that need it. For an RSA key the "type-specific" structure is PKCS#1.
const KeyPair& deviceKeys() {
    static const KeyPair pair = [] {
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), &EVP_PKEY_free);
        return KeyPair{encodeKey(key.get(), EVP_PKEY_PUBLIC_KEY, "SubjectPublicKeyInfo"),
                       encodeKey(key.get(), EVP_PKEY_KEYPAIR, "type-specific")};
    }();
    return pair;
}

// A device's token: hex of AES-ECB of the plain text under the key.
std::string token(const std::string& key, const std::string& plain) {
    return vesk::HexEncode(vesk::EncryptAES(key, plain));
}

// The token a device makes: the seconds carry leading zeros up to a whole
// number of blocks, so that no zero byte follows them.
std::string deviceToken(const std::string& key, const std::string& mac, int64_t seconds) {
    // Worked through for a 12-character MAC and ten digits: 12 + 1 + 10 = 23 bytes, 23 % 16 = 7,
    // so 9 zeros go in front of the digits and the text becomes 32 bytes, two whole blocks.
    std::string digits = std::to_string(seconds);
    const size_t plain = mac.size() + 1 + digits.size();
    // The outer % 16 matters when the text already fills its blocks: without it 16 needless zeros
    // would be added instead of none.
    digits.insert(0, (16 - plain % 16) % 16, '0');
    return token(key, mac + ":" + digits);
}

// One imaging device on HTTP: its own cookie session.
class Device {
public:
    explicit Device(int port) : port_(port), client_(options()) {}

    // A refusal by the service is an ordinary answer with result false and is left to the caller
    // to compare; err is for a request that failed as a request. EXPECT does not stop the test, so
    // after such an error the caller goes on with whatever answer holds.
    json post(const std::string& route, const vesk::http::Form& form = {}) {
        json answer;
        const vesk::Error err = vesk::http::HTTPFormPostEx(client_, url(route), form, answer);
        EXPECT_FALSE(err) << route << ": " << err.text();
        return answer;
    }
    // Sends the image as the multipart field "file", read from disk by the client, with user_id
    // and ext as plain fields beside it.
    json upload(const fs::path& file, const std::string& user, const std::string& ext) {
        json answer;
        const vesk::Error err = vesk::http::HTTPUploadPostEx(
            client_, url("/imagingJournaling"), {{"user_id", {user}}, {"ext", {ext}}}, "file", file.string(), answer);
        EXPECT_FALSE(err) << err.text();
        return answer;
    }

private:
    static vesk::http::ClientOptions options() {
        vesk::http::ClientOptions o;
        o.connectTimeout = std::chrono::seconds(10);
        o.timeout = std::chrono::seconds(30);
        return o;
    }
    std::string url(const std::string& route) const { return fmt::format("http://127.0.0.1:{}{}", port_, route); }

    int port_;
    // The client holds the cookies, so a login lasts as long as its Device and two Devices in one
    // test are two separate sessions.
    vesk::http::Client client_;
};

// A journaling server in this process: the small appliance with imaging, its
// four tables empty, the journal in a temporary folder, a test clock.
class ImagingTest : public ::testing::Test {
protected:
    // The settings live in a global shared by every test in the process. They are copied to saved_
    // before the first change, and TearDown puts them back.
    void SetUp() override {
        vtest::serverEnv();
        saved_ = common.VornServerInfo;
        common.VornServerInfo.ServerInfo.KelmApplianceMode = true;
        common.VornServerInfo.Imaging.Enable = true;
        common.VornServerInfo.ImagingJournaling.Path = (dir_ / "journal").string();
        // The thumbnail folder lies inside the journal folder, so one recursive walk of the
        // journal finds images and thumbnails alike. Neither folder is created here; an upload has
        // to make what it needs.
        common.VornServerInfo.ImagingJournaling.ThumbnailPath = (dir_ / "journal/thumbnail").string();
        // The unit is GiB: 1 caps the journal at 1 << 30 = 1073741824 bytes, the figure the
        // eviction tests count from.
        common.VornServerInfo.ImagingJournaling.MaxSize = 1;
        for (const TableDefinition* t : {&tables::imagingJournalingClient, &tables::imagingJournalingServer,
                                         &tables::imagingJournaling, &tables::imagingJournalingMaster}) {
            // The tables are emptied at the start of a test and not at its end, so rows of an
            // earlier test, even one that broke off, cannot leak into this one.
            ASSERT_FALSE(vesk::mysqlx::CheckExistsTable(common.db, t->name, t->definitions).err);
            ASSERT_FALSE(common.db.Exec(fmt::format("delete from {}", t->name)).err);
        }
        // The arguments of convert are -thumbnail, 200, the image and the target, so $3 is the
        // image and $4 the thumbnail. Writing the image's base name into the thumbnail lets a test
        // prove which image it was made from.
        fake_.hook("convert", "printf 'thumb-of-%s' \"$(basename \"$3\")\" > \"$4\"");
    }
    void TearDown() override { common.VornServerInfo = saved_; }

    // A device row as registration and approval leave it.
    static void addClient(const std::string& mac, int status, const std::string& storedKey) {
        // The status is 1 for a requested registration, 2 for an approved one and 3 for a rejected
        // one. An ASSERT in a helper leaves the helper, not the test that called it.
        ASSERT_FALSE(common.db
                         .Exec("insert into imaging_journaling_client(mac, ip, req_no, public_key, status, secret_key, "
                               "requested_at) values(?, '127.0.0.1', 5, 'aa', ?, ?, now())",
                               mac, status, storedKey)
                         .err);
    }
    // Turns a raw key into the protected form that approval stores, so a test can plant an
    // approved device without running the approval.
    static std::string storedKeyOf(const std::string& key) {
        auto stored = protectImagingKey(key);
        EXPECT_FALSE(stored.err) << stored.err.text();
        return stored.value;
    }
    // Gives the row as one JSON object, so that a test can compare a whole row before and after a
    // request. A NULL name or key reads as an empty string, and the confirmation time is reduced
    // to whether it is set, since its value is not predictable.
    static json clientRow(const std::string& mac) {
        auto [r, err] = common.db.Query(
            "select ip, req_no, public_key, status, ifnull(name, ''), ifnull(secret_key, ''), "
            "confirmed_at is not null from imaging_journaling_client where mac = ?",
            mac);
        EXPECT_FALSE(err) << err.text();
        // A missing row becomes JSON null, which lets a test state that no row exists by comparing
        // with nullptr.
        if (!r.Next()) return nullptr;
        return {{"ip", r.StringAt(0)},           {"req_no", r.Int64At(1)}, {"public_key", r.StringAt(2)},
                {"status", r.Int64At(3)},        {"name", r.StringAt(4)},  {"secret_key", r.StringAt(5)},
                {"confirmed", r.Int64At(6) == 1}};
    }

    struct Totals {
        // The defaults of -1 cannot be real totals, so a failed or empty read does not pass for a
        // journal of zero bytes.
        int64_t total = -1, files = -1;
        bool operator==(const Totals&) const = default;
    };
    static Totals totals() {
        Totals t;
        // There is no where clause: the master table is taken to hold a single row with the
        // running totals.
        EXPECT_FALSE(
            common.db.QueryRow("select total_size, files from imaging_journaling_master").Scan(t.total, t.files));
        return t;
    }
    struct Entry {
        std::string user, path, thumbnail;
        int64_t size, thumbSize;
    };
    // The order by id is the order of insertion, so tests can rely on index 0 being the oldest
    // entry that is left.
    static std::vector<Entry> entries() {
        auto [r, err] = common.db.Query(
            "select user, path, thumbnail_path, size, thumbnail_size from imaging_journaling order by id");
        EXPECT_FALSE(err) << err.text();
        std::vector<Entry> out;
        while (r.Next()) out.push_back({r.StringAt(0), r.StringAt(1), r.StringAt(2), r.Int64At(3), r.Int64At(4)});
        return out;
    }
    // An older entry whose files exist, as an earlier upload left it.
    Entry addEntry(const std::string& name, int64_t size, int64_t thumbSize) {
        // The sizes are what the row claims, not what the files hold: each file gets 9 bytes of
        // text whatever is passed in. Eviction is tested on the recorded sizes, so the numbers can
        // be chosen freely. The previous month's folder keeps these files apart from new uploads.
        Entry e{"old", (dir_ / "journal" / monthFolder(1) / (name + ".jpg")).string(),
                (dir_ / "journal/thumbnail" / monthFolder(1) / (name + ".png")).string(), size, thumbSize};
        fs::create_directories(fs::path(e.path).parent_path());
        fs::create_directories(fs::path(e.thumbnail).parent_path());
        vtest::writeFile(e.path, "old image");
        vtest::writeFile(e.thumbnail, "old thumb");
        EXPECT_FALSE(common.db
                         .Exec("insert into imaging_journaling(user, path, size, thumbnail_path, thumbnail_size, "
                               "created_at) values(?, ?, ?, ?, ?, now())",
                               e.user, e.path, e.size, e.thumbnail, e.thumbSize)
                         .err);
        return e;
    }
    static void setTotals(int64_t total, int64_t files) {
        // The old row goes first, because the table must keep one row for totals() to read the
        // right one. The totals need not match the entries, which lets a test fill the journal to
        // the brim without writing a gigabyte.
        ASSERT_FALSE(common.db.Exec("delete from imaging_journaling_master").err);
        ASSERT_FALSE(
            common.db.Exec("insert into imaging_journaling_master(total_size, files) values(?, ?)", total, files).err);
    }

    vtest::TempDir dir_;
    vtest::FakeBin fake_;
    // The clock must be declared before scoped_, because members are initialised in that order and
    // scoped_ is built from clock_.
    std::shared_ptr<vesk::TestClock> clock_ = std::make_shared<vesk::TestClock>(testNow());
    vesk::ScopedClock scoped_{clock_};
    config::vornServer saved_;
};

TEST_F(ImagingTest, Registration) {
    vtest::WebService web;
    Device device(web.port());
    // The req_no is given in hexadecimal to show that the prefix is understood: "0x10" must be
    // stored as 16.
    const vesk::http::Form full{
        {"ip", {"10.0.0.9"}}, {"mac", {"0242ac110002"}}, {"public_key", {"2d2d2d"}}, {"req_no", {"0x10"}}};
    // Each round drops one field from the full form, so every one of the four is shown to be
    // required by itself.
    for (const char* missing : {"ip", "mac", "public_key", "req_no"}) {
        vesk::http::Form form = full;
        form.erase(missing);
        EXPECT_EQ(device.post("/registerImagingKelm", form), refusal("ip, mac, public_key and req_no are required"))
            << missing;
    }
    vesk::http::Form unreadable = full;
    // A number that cannot be read gets the same answer as a missing one.
    unreadable["req_no"] = {"twelve"};
    EXPECT_EQ(device.post("/registerImagingKelm", unreadable), refusal("ip, mac, public_key and req_no are required"));
    // The refusals above must have left no row, or the registration that follows would be turned
    // down as a repeat.
    EXPECT_EQ(clientRow("0242ac110002"), nullptr);

    EXPECT_EQ(device.post("/registerImagingKelm", full), kSuccess);
    EXPECT_EQ(clientRow("0242ac110002"), (json{{"ip", "10.0.0.9"},
                                               {"req_no", 16},
                                               {"public_key", "2d2d2d"},
                                               {"status", 1},
                                               {"name", ""},
                                               {"secret_key", ""},
                                               {"confirmed", false}}));
    EXPECT_EQ(device.post("/registerImagingKelm", full), refusal("The client requested its registration already!"));
    // Whatever its status: a rejected device cannot register again either.
    ASSERT_FALSE(common.db.Exec("update imaging_journaling_client set status = 3").err);
    vesk::http::Form again = full;
    // The repeat comes with another address, so that a silent update of the existing row would
    // show up in its ip.
    again["ip"] = {"10.0.0.10"};
    EXPECT_EQ(device.post("/registerImagingKelm", again), refusal("The client requested its registration already!"));
    EXPECT_EQ(clientRow("0242ac110002")["ip"], "10.0.0.9");
}

TEST_F(ImagingTest, ApprovalPostsTheSealedKeyToTheDevice) {
    vtest::HttpRecorder deviceSide;
    deviceSide.answer(200, R"({"message":"success","result":true})");
    // The approval goes to the ip in the device's row at the configured web port. Pointing that
    // port at the recorder makes the recorder the device; the service under test listens on a port
    // of its own.
    common.VornServerInfo.WebServerInfo.Port = deviceSide.port();
    vtest::WebService web;
    vtest::Browser admin(web.port());
    const std::string mac = "0242ac110002";
    // The public key is stored as hex of its PEM text, the same form in which a device registers
    // it.
    ASSERT_FALSE(common.db
                     .Exec("insert into imaging_journaling_client(mac, ip, req_no, public_key, status, requested_at) "
                           "values(?, '127.0.0.1', 41, ?, 1, now())",
                           mac, vesk::HexEncode(deviceKeys().publicPem))
                     .err);

    EXPECT_EQ(admin.post("/approvalImagingKelmRegistration", {{"mac", {mac}}, {"approval", {"true"}}}),
              refusal("Login first!"));
    ASSERT_EQ(admin.post("/selfLogin"), kSuccess);
    EXPECT_EQ(admin.post("/approvalImagingKelmRegistration", {{"approval", {"true"}}}),
              refusal("mac and approval are required"));
    EXPECT_EQ(admin.post("/approvalImagingKelmRegistration", {{"mac", {"000000000000"}}, {"approval", {"true"}}}),
              refusal("Can't find the request"));
    // None of the three refused requests may reach the device: the login, the parameters and the
    // row are checked before anything is posted.
    EXPECT_TRUE(deviceSide.requests().empty());

    ASSERT_EQ(
        admin.post("/approvalImagingKelmRegistration", {{"mac", {mac}}, {"approval", {"true"}}, {"name", {"scanner"}}}),
        kSuccess);
    // The request count is asserted before the index is used, since reading an element that is not
    // there would be undefined behaviour.
    ASSERT_EQ(deviceSide.requests().size(), 1u);
    const vtest::HttpRequest sent = deviceSide.requests()[0];
    EXPECT_EQ(sent.path, "/confirmedImagingKelmRegistration");
    EXPECT_EQ(sent.fieldNames(), (std::vector<std::string>{"approval", "req_no", "secret_key"}));
    EXPECT_EQ(sent.field("approval"), "true");
    EXPECT_EQ(sent.field("req_no"), "41");
    // The key travels as hex of an RSA ciphertext. Opening it with the device's private key proves
    // that it was sealed with the public key from the row; its 32 bytes are the length of an
    // AES-256 key.
    auto posted = vesk::RSADecrypt(vesk::HexDecode(sent.field("secret_key")), deviceKeys().privatePem);
    ASSERT_FALSE(posted.err) << posted.err.text();
    EXPECT_EQ(posted.value.size(), 32u);

    const json row = clientRow(mac);
    EXPECT_EQ(row["status"], 2);
    EXPECT_EQ(row["name"], "scanner");
    EXPECT_TRUE(row["confirmed"]);
    const std::string stored = row["secret_key"];
    EXPECT_TRUE(isProtectedSecret(stored)) << "the key is not kept in the clear";
    // Looks for the key's hex digits inside the stored text as well, in case the protected form
    // merely wraps them.
    EXPECT_EQ(stored.find(vesk::HexEncode(posted.value)), std::string::npos);
    auto held = readImagingKey(stored);
    ASSERT_FALSE(held.err) << held.err.text();
    // The key read back from the row must be the one the device received; otherwise tokens made by
    // the device would not decrypt here.
    EXPECT_EQ(held.value, posted.value);

    // No approval parameter: a rejection, told to the device without a key;
    // the key the row held stays.
    ASSERT_EQ(admin.post("/approvalImagingKelmRegistration", {{"mac", {mac}}}), kSuccess);
    ASSERT_EQ(deviceSide.requests().size(), 2u);
    EXPECT_EQ(deviceSide.requests()[1].fieldNames(), (std::vector<std::string>{"approval", "req_no"}));
    EXPECT_EQ(deviceSide.requests()[1].field("approval"), "false");
    EXPECT_EQ(clientRow(mac)["status"], 3);
    // The rejection carried no name, so the earlier "scanner" is replaced with the default
    // "unknown".
    EXPECT_EQ(clientRow(mac)["name"], "unknown");
    EXPECT_EQ(clientRow(mac)["secret_key"], stored);

    // A device that does not take the confirmation: the row stays as it was.
    const std::string unconfirmed = "Can't confirm an imaging kelm (127.0.0.1:" + mac +
                                    ") to registration. Make sure the imaging kelm online before approval its "
                                    "registration. ";
    // Each case is an answer by the device and the reason that must follow the common refusal
    // text. The first one says result true under status 500, which shows that a bad status
    // outweighs the body.
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string why;
    };
    const Case cases[] = {
        {"an error status", 500, R"({"result":true})", "The imaging kelm answered the HTTP status 500"},
        {"result false", 200, R"({"message":"busy","result":false})",
         "The imaging kelm refused the confirmation: busy"},
        {"JSON without result", 200, "{}", "The imaging kelm refused the confirmation"},
    };
    // The row is in the rejected state here, with a name and a key. Comparing all of it after each
    // failure shows that status, name and key all wait for the device's confirmation.
    const json before = clientRow(mac);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        deviceSide.answer(c.status, c.body);
        // The value "1" counts as approval just as "true" does: the same form brings the row to
        // status 2 once the device accepts.
        EXPECT_EQ(admin.post("/approvalImagingKelmRegistration", {{"mac", {mac}}, {"approval", {"1"}}}),
                  refusal(unconfirmed + c.why));
        EXPECT_EQ(clientRow(mac), before);
    }
    // A plain-text 2xx answer counts.
    deviceSide.answer(204, "", "text/plain");
    EXPECT_EQ(admin.post("/approvalImagingKelmRegistration", {{"mac", {mac}}, {"approval", {"1"}}}), kSuccess);
    EXPECT_EQ(clientRow(mac)["status"], 2);

    const json approved = clientRow(mac);
    deviceSide.refuse();
    const json offline = admin.post("/approvalImagingKelmRegistration", {{"mac", {mac}}, {"approval", {"true"}}});
    EXPECT_EQ(offline["result"], false);
    // Just the common beginning is compared, because the rest depends on how the connection
    // failed.
    EXPECT_TRUE(offline["message"].get<std::string>().starts_with(unconfirmed)) << offline.dump();
    // The row was approved before this attempt, so a failed second approval must leave the device
    // approved with the key it already holds.
    EXPECT_EQ(clientRow(mac), approved);
}

TEST_F(ImagingTest, RoundTripWithThisServiceAsTheDevice) {
    vtest::WebService web;
    // The configured port is now the service's own, so the approval posts back into the same
    // service. It must be able to answer that second request while the first one is still being
    // handled.
    common.VornServerInfo.WebServerInfo.Port = web.port();
    const std::string mac = "0242ac110003";
    // The device's own registration with the journaling server at 127.0.0.1.
    ASSERT_FALSE(common.db
                     .Exec("insert into imaging_journaling_server(ip, req_no, private_key, status, requested_at) "
                           "values('127.0.0.1', 77, ?, 1, now())",
                           vesk::HexEncode(deviceKeys().privatePem))
                     .err);
    Device device(web.port());
    ASSERT_EQ(device.post("/registerImagingKelm", {{"ip", {"127.0.0.1"}},
                                                   {"mac", {mac}},
                                                   {"public_key", {vesk::HexEncode(deviceKeys().publicPem)}},
                                                   {"req_no", {"77"}}}),
              kSuccess);
    vtest::Browser admin(web.port());
    ASSERT_EQ(admin.post("/selfLogin"), kSuccess);
    ASSERT_EQ(admin.post("/approvalImagingKelmRegistration", {{"mac", {mac}}, {"approval", {"true"}}}), kSuccess);

    std::string serverKey;
    int64_t serverStatus = 0;
    ASSERT_FALSE(common.db.QueryRow("select secret_key, status from imaging_journaling_server where req_no = 77")
                     .Scan(serverKey, serverStatus));
    EXPECT_EQ(serverStatus, 2);
    // Each side stores its copy in its own row, so both are opened with readImagingKey and the
    // keys themselves are compared, not their stored forms.
    auto deviceHeld = readImagingKey(serverKey);
    auto serverHeld = readImagingKey(clientRow(mac)["secret_key"]);
    ASSERT_FALSE(deviceHeld.err) << deviceHeld.err.text();
    ASSERT_FALSE(serverHeld.err) << serverHeld.err.text();
    EXPECT_EQ(deviceHeld.value, serverHeld.value);
    EXPECT_EQ(deviceHeld.value.size(), 32u);

    // The device logs in with a token made with the key it received.
    EXPECT_EQ(device.post("/imagingJounralingLogin",
                          {{"mac", {mac}}, {"token", {deviceToken(deviceHeld.value, mac, unixSeconds(testNow()))}}}),
              kSuccess);

    // The confirmation is taken only from the journaling server's address.
    vesk::web::Session session;
    session.CustomSession = std::make_shared<webSession>();
    vesk::web::Param param;
    param.Request.Method = "POST";
    param.Request.RemoteAddr = "10.1.2.3:5555";
    param.Request.Form = {{"req_no", {"77"}}, {"approval", {"false"}}};
    docHandler("/confirmedImagingKelmRegistration", param, session);
    EXPECT_EQ(json::parse(param.Writer.Body()), refusal("Can't find the requests"));
    EXPECT_EQ(device.post("/confirmedImagingKelmRegistration", {{"approval", {"false"}}}), refusal("req_no required"));
    EXPECT_FALSE(
        common.db.QueryRow("select status from imaging_journaling_server where req_no = 77").Scan(serverStatus));
    // Both refused requests asked for approval false, so a status still at 2 shows that neither
    // was applied.
    EXPECT_EQ(serverStatus, 2);
    // A key sealed for another device is refused.
    EXPECT_EQ(device.post("/confirmedImagingKelmRegistration",
                          {{"req_no", {"77"}}, {"approval", {"true"}}, {"secret_key", {"00ff"}}}),
              refusal("Can't decrypt the secret key"));
}

TEST_F(ImagingTest, TokensAreGoodForAMinuteEitherWay) {
    // The check is called as a plain function with the MAC, the key and the time passed in, so
    // neither a row nor a service is needed.
    const std::string key(32, 'k');
    const std::string mac = "0242AC110002";
    const int64_t now = unixSeconds(testNow());
    auto at = [&](int64_t t) { return deviceToken(key, mac, t); };
    const std::string seconds = std::to_string(now);
    // "0242AC110002:" and ten digits are 23 bytes: a plain text zero-filled
    // up to its block keeps 9 zero bytes after the seconds.
    ASSERT_EQ((mac + ":" + seconds).size(), 23u);
    // An empty want means that the token is accepted.
    struct Case {
        const char* name;
        std::string token;
        std::string want;
    };
    // Code 3 is a time outside the window, Code 2 a time field that is not a number, Code 1 a text
    // that does not split at one colon into two parts, and Code A another MAC. An age of 59 s
    // passes and 60 s does not. The epoch is a readable number, so it fails for its age and not
    // for its form. The MAC is compared without regard to case.
    const Case cases[] = {
        {"now", at(now), ""},
        {"59 s old", at(now - 59), ""},
        {"60 s old", at(now - 60), "Invalid token! - Code 3"},
        {"61 s old", at(now - 61), "Invalid token! - Code 3"},
        {"30 s ahead", at(now + 30), ""},
        {"59 s ahead", at(now + 59), ""},
        {"61 s ahead", at(now + 61), "Invalid token! - Code 3"},
        {"far ahead", at(now + 1000000000), "Invalid token! - Code 3"},
        {"far back", at(1), "Invalid token! - Code 3"},
        {"a negative time", token(key, mac + ":-000000000000000001"), "Invalid token! - Code 3"},
        {"a block-exact plain text", token(key, mac + ":000000000" + seconds), ""},
        {"the MAC in lower case", deviceToken(key, "0242ac110002", now), ""},
        {"another MAC", deviceToken(key, "0242ac110009", now), "Invalid token! - Code A"},
        {"no colon", token(key, mac + "0000000000000000000" + seconds), "Invalid token! - Code 1"},
        {"a MAC with colons", deviceToken(key, "02:42:ac:11:00:02", now), "Invalid token! - Code 1"},
        {"zero-filled seconds", token(key, mac + ":" + seconds), "Invalid token! - Code 2"},
        {"the epoch", token(key, mac + ":0000000000000000000"), "Invalid token! - Code 3"},
        {"a word", token(key, mac + ":aaaaaaaaaaaaaaaaaaa"), "Invalid token! - Code 2"},
        {"a sign only", token(key, mac + ":-------------------"), "Invalid token! - Code 2"},
    };
    for (const Case& c : cases) EXPECT_EQ(imagingTokenRefusal(mac, key, c.token, testNow()), c.want) << c.name;
    // Under another key the text is noise.
    EXPECT_NE(imagingTokenRefusal(mac, std::string(32, 'x'), at(now), testNow()), "");
    // Fractions of the server's second count.
    EXPECT_EQ(imagingTokenRefusal(mac, key, at(now - 59), testNow() + std::chrono::milliseconds(999)), "");
    // The same token that is refused at exactly 60 s passes one millisecond earlier, at 59.999 s.
    // Cutting either time to whole seconds before comparing could shift this limit.
    EXPECT_EQ(imagingTokenRefusal(mac, key, at(now - 60), testNow() - std::chrono::milliseconds(1)), "");
}

TEST_F(ImagingTest, TokenLoginAdmitsTheJournalOnly) {
    vtest::WebService web;
    const std::string key(32, 'k');
    // The three devices are an approved one with a protected key, one still waiting for approval
    // and without a key, and an approved one whose key is stored in the old form.
    addClient("0242ac110002", 2, storedKeyOf(key));
    addClient("0242ac110004", 1, "");
    // A key stored as plain hex digits by an older server.
    addClient("0242ac110005", 2, vesk::HexEncode(std::string(32, 'p')));
    const int64_t now = unixSeconds(testNow());
    const fs::path scan = dir_ / "scan.jpg";
    vtest::writeFile(scan, "scan bytes");

    Device device(web.port());
    EXPECT_EQ(device.post("/imagingJounralingLogin", {{"mac", {"0242ac110002"}}}),
              refusal("mac and token are required"));
    EXPECT_EQ(device.post("/imagingJounralingLogin",
                          {{"mac", {"0242ac110004"}}, {"token", {deviceToken(key, "0242ac110004", now)}}}),
              refusal("The client doesn't registered yet"));
    // A MAC without any row gets the same words as a device that is still waiting, so the answer
    // does not tell the two apart.
    EXPECT_EQ(device.post("/imagingJounralingLogin",
                          {{"mac", {"0242ac110099"}}, {"token", {deviceToken(key, "0242ac110099", now)}}}),
              refusal("The client doesn't registered yet"));
    EXPECT_EQ(device.post("/imagingJounralingLogin",
                          {{"mac", {"0242ac110002"}}, {"token", {deviceToken(key, "0242ac110002", now - 61)}}}),
              refusal("Invalid token! - Code 3"));
    // A refused token leaves the session anonymous.
    EXPECT_EQ(device.upload(scan, "kim", ".jpg"), refusal("Login first!"));

    // Neither the key nor a token reaches the log.
    testing::internal::CaptureStdout();
    const std::string good = deviceToken(key, "0242ac110002", now);
    const std::string stale = deviceToken(key, "0242ac110002", now - 90);
    EXPECT_EQ(device.post("/imagingJounralingLogin", {{"mac", {"0242ac110002"}}, {"token", {stale}}}),
              refusal("Invalid token! - Code 3"));
    EXPECT_EQ(device.post("/imagingJounralingLogin", {{"mac", {"0242ac110004"}}, {"token", {good}}}),
              refusal("The client doesn't registered yet"));
    const std::string log = testing::internal::GetCapturedStdout();
    // The refusal has to be in the log first; without it, the search for secrets below would pass
    // on an empty log.
    EXPECT_NE(log.find("Invalid token! - Code 3"), std::string::npos) << log;
    // The key is searched for both as raw bytes and as hex, and both tokens are included although
    // neither was accepted.
    for (const std::string& secret : {good, stale, vesk::HexEncode(key), key}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << log;
    }

    // A second Device has its own session, so this login does not admit the first one, which must
    // still log in for itself.
    Device older(web.port());
    EXPECT_EQ(
        older.post("/imagingJounralingLogin",
                   {{"mac", {"0242ac110005"}}, {"token", {deviceToken(std::string(32, 'p'), "0242ac110005", now)}}}),
        kSuccess);

    ASSERT_EQ(device.post("/imagingJounralingLogin",
                          {{"mac", {"0242ac110002"}}, {"token", {deviceToken(key, "0242ac110002", now)}}}),
              kSuccess);
    // A device is no user: the users' routes stay shut.
    for (const char* route :
         {"/getActiveSessions", "/getActiveConnections", "/logoff", "/approvalImagingKelmRegistration"}) {
        // The form would be a valid approval of the waiting device, so the refusal can come from
        // the missing user login alone. The refused "/logoff" also leaves the device's session in
        // place for the upload below.
        EXPECT_EQ(device.post(route, {{"mac", {"0242ac110004"}}, {"approval", {"true"}}}), refusal("Login first!"))
            << route;
    }
    EXPECT_EQ(clientRow("0242ac110004")["status"], 1);
    EXPECT_EQ(device.upload(scan, "kim", ".jpg"), kSuccess);
    ASSERT_EQ(entries().size(), 1u);
    // The bytes are read back from the stored path, which shows that the row and the file belong
    // together.
    EXPECT_EQ(vtest::readFile(entries()[0].path), "scan bytes");
}

TEST_F(ImagingTest, UploadStoresTheImageAndItsThumbnailInMonthFolders) {
    vtest::WebService web;
    Device device(web.port());
    ASSERT_EQ(device.post("/selfLogin"), kSuccess);  // the appliance journaling into itself
    const fs::path scan = dir_ / "scan01.pdf";
    vtest::writeFile(scan, "0123456789");

    // The three extensions end in different names: "pdf" and ".pdf" both give ".pdf", while an
    // empty one leaves a bare dot. The first and third therefore agree in user, extension and
    // second, and still need different names.
    EXPECT_EQ(device.upload(scan, "kim", "pdf"), kSuccess);
    EXPECT_EQ(device.upload(scan, "kim", ""), kSuccess);
    EXPECT_EQ(device.upload(scan, "kim", ".pdf"), kSuccess);  // the same second: a name of its own

    const std::vector<Entry> got = entries();
    ASSERT_EQ(got.size(), 3u);
    const std::string month = (dir_ / "journal" / monthFolder()).string() + "/kim_";
    const std::string thumbMonth = (dir_ / "journal/thumbnail" / monthFolder()).string() + "/kim_thumb_";
    // The sum is built from the rows, so the master totals are checked against images and
    // thumbnails together.
    int64_t total = 0;
    for (const Entry& e : got) {
        EXPECT_EQ(e.user, "kim");
        EXPECT_TRUE(e.path.starts_with(month)) << e.path;
        EXPECT_TRUE(e.thumbnail.starts_with(thumbMonth)) << e.thumbnail;
        EXPECT_TRUE(e.thumbnail.ends_with(".png")) << e.thumbnail;
        EXPECT_EQ(e.size, 10);
        EXPECT_EQ(vtest::readFile(e.path), "0123456789");
        EXPECT_EQ(vtest::readFile(e.thumbnail), "thumb-of-" + fs::path(e.path).filename().string());
        // The recorded thumbnail size must be that of the file convert wrote, as eviction later
        // subtracts the recorded number from the totals.
        EXPECT_EQ(e.thumbSize, static_cast<int64_t>(fs::file_size(e.thumbnail)));
        total += e.size + e.thumbSize;
    }
    EXPECT_TRUE(got[0].path.ends_with(".pdf"));
    EXPECT_TRUE(got[1].path.ends_with(".")) << got[1].path;
    EXPECT_NE(got[0].path, got[2].path);
    EXPECT_NE(got[0].thumbnail, got[2].thumbnail);
    EXPECT_EQ(totals(), (Totals{total, 3}));  // the master row made by the first upload
    const auto calls = fake_.calls("convert");
    ASSERT_EQ(calls.size(), 3u);
    // The thumbnail is asked for with a width of 200 and written straight to the path that the row
    // records.
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-thumbnail", "200", got[0].path, got[0].thumbnail}));

    // Names that would leave the month folders.
    for (auto [user, ext] :
         {std::pair{"../kim", ".jpg"}, {"k/im", ".jpg"}, {"..", ".jpg"}, {"kim", "./../x"}, {"kim", "/x"}}) {
        EXPECT_EQ(device.upload(scan, user, ext),
                  refusal("The user_id or ext would place the journal file outside its folder"))
            << user << " " << ext;
    }
    // A plain form has no "file" part, so there is nothing to store.
    EXPECT_EQ(device.post("/imagingJournaling", {{"user_id", {"kim"}}, {"ext", {".jpg"}}})["result"], false);
    EXPECT_EQ(entries().size(), 3u);
    // The count is unchanged, so the refused uploads were turned down before convert was run.
    EXPECT_EQ(fake_.calls("convert").size(), 3u);
}

TEST_F(ImagingTest, EvictionMakesRoomForTheNewImage) {
    constexpr int64_t gib = int64_t{1} << 30;
    const Entry oldest = addEntry("oldest", 100, 30);
    const Entry next = addEntry("next", 200, 40);
    // Leaves 10 bytes below the cap, too few for the 20-byte image. Evicting the oldest entry
    // frees 100 + 30 = 130 more, so 140 bytes are available and the second entry can stay.
    setTotals(gib - 10, 2);

    ASSERT_EQ(journalImage("kim", ".jpg", std::string(20, 'x')), "");
    EXPECT_FALSE(fs::exists(oldest.path));
    EXPECT_FALSE(fs::exists(oldest.thumbnail));
    EXPECT_TRUE(fs::exists(next.path));
    const std::vector<Entry> got = entries();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].path, next.path);
    EXPECT_EQ(vtest::readFile(got[1].path), std::string(20, 'x'));
    EXPECT_TRUE(fs::exists(got[1].thumbnail));
    // The evicted 130 bytes are taken off and the image and its thumbnail are added. The file
    // count is 2 - 1 + 1 = 2.
    EXPECT_EQ(totals(), (Totals{gib - 10 - 130 + 20 + got[1].thumbSize, 2}));
}

TEST_F(ImagingTest, AnEvictedFileAlreadyGoneCountsAsRemoved) {
    constexpr int64_t gib = int64_t{1} << 30;
    const Entry oldest = addEntry("oldest", 100, 30);
    fs::remove(oldest.path);
    fs::remove(oldest.thumbnail);
    // Again 10 bytes are left, so the entry has to be evicted although both of its files are
    // missing.
    setTotals(gib - 10, 1);
    ASSERT_EQ(journalImage("kim", ".jpg", std::string(20, 'x')), "");
    ASSERT_EQ(entries().size(), 1u);
    // The totals drop by the recorded 130 bytes as if the files had been deleted here; if they did
    // not, the journal would count space that nothing occupies.
    EXPECT_EQ(totals(), (Totals{gib - 10 - 130 + 20 + entries()[0].thumbSize, 1}));
}

TEST_F(ImagingTest, EvictionNeverRemovesAFileOutsideTheJournal) {
    constexpr int64_t gib = int64_t{1} << 30;
    const fs::path outside = dir_ / "elsewhere/keep.jpg";
    fs::create_directories(outside.parent_path());
    vtest::writeFile(outside, "not the journal's");
    // The image path is plainly elsewhere. The thumbnail path begins with the thumbnail folder but
    // climbs out again through "..", so comparing the start of the text would not be enough to
    // catch it.
    ASSERT_FALSE(common.db
                     .Exec("insert into imaging_journaling(user, path, size, thumbnail_path, thumbnail_size, "
                           "created_at) values('old', ?, 100, ?, 30, now())",
                           outside.string(), (dir_ / "journal/thumbnail/../../elsewhere/keep.jpg").string())
                     .err);
    // The nearly full journal forces the eviction of this entry, which brings both outside paths
    // to the removal step.
    setTotals(gib - 10, 1);
    testing::internal::CaptureStdout();
    const std::string answer = journalImage("kim", ".jpg", std::string(20, 'x'));
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_EQ(answer, "");
    EXPECT_EQ(vtest::readFile(outside), "not the journal's");
    EXPECT_NE(log.find("Can't remove the journal file '" + outside.string() + "'"), std::string::npos) << log;
    EXPECT_NE(log.find("Can't remove the journal thumbnail file"), std::string::npos) << log;
    // One row remains, the new one: the old entry leaves the table even though its files were not
    // removed, and the upload still succeeds.
    EXPECT_EQ(entries().size(), 1u);
}

TEST_F(ImagingTest, AFailedUploadRemovesNothingAndStoresNothing) {
    constexpr int64_t gib = int64_t{1} << 30;
    const Entry oldest = addEntry("oldest", 100, 30);
    setTotals(gib - 10, 1);
    // Lists the regular files under the journal, thumbnails included. They are sorted because
    // directory iteration has no fixed order and the lists are compared as a whole.
    auto journalFiles = [&] {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(dir_ / "journal")) {
            if (e.is_regular_file()) out.push_back(e.path().string());
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    const std::vector<std::string> before = journalFiles();

    // The thumbnail cannot be made.
    fake_.hook("convert", "echo 'no delegate' >&2; exit 1");
    // This upload would need an eviction to fit, so it also shows that no old entry is given up
    // before the thumbnail has been made.
    const std::string failed = journalImage("kim", ".jpg", std::string(20, 'x'));
    EXPECT_TRUE(failed.starts_with("Can't generate a thumbnail of the journaling file. ")) << failed;
    // convert exits well but leaves no thumbnail.
    fake_.hook("convert", "exit 0");
    // An exit status of 0 is not enough: the thumbnail file itself has to be there.
    EXPECT_TRUE(journalImage("kim", ".jpg", "x").starts_with("Can't generate a thumbnail of the journaling file. "));
    // Equal lists mean that the old files are still present and that the new image was not left
    // behind.
    EXPECT_EQ(journalFiles(), before);
    EXPECT_EQ(entries().size(), 1u);
    EXPECT_EQ(totals(), (Totals{gib - 10, 1}));

    // No room even with every entry evicted.
    fake_.hook("convert", "printf 'thumb' > \"$4\"");
    // The room is 10 free bytes plus 130 from the one entry, 140 in all, so 141 bytes are too many
    // even before the thumbnail is counted. The entry must not be sacrificed in vain.
    const std::string full = journalImage("kim", ".jpg", std::string(141, 'x'));
    EXPECT_EQ(full, "The journal has no room for a file of 141 bytes within its 1073741824 bytes");
    EXPECT_EQ(journalFiles(), before);
    EXPECT_EQ(entries().size(), 1u);
    EXPECT_EQ(totals(), (Totals{gib - 10, 1}));

    // Without a cap nothing is evicted.
    common.VornServerInfo.ImagingJournaling.MaxSize = 0;
    ASSERT_EQ(journalImage("kim", ".jpg", std::string(141, 'x')), "");
    EXPECT_TRUE(fs::exists(oldest.path));
    EXPECT_EQ(entries().size(), 2u);
    // The 5 is the length of 'thumb', written by the current fake convert. The total is now above
    // the earlier cap, with the old entry still counted.
    EXPECT_EQ(totals(), (Totals{gib - 10 + 141 + 5, 2}));
}

TEST_F(ImagingTest, ParallelUploadsKeepExactTotals) {
    constexpr int uploads = 8;
    std::vector<std::thread> threads;
    // The vector has its full size before the threads start and each thread writes its own
    // element, so no lock is needed. The results are checked on the main thread after the joins.
    std::vector<std::string> answers(uploads);
    for (int i = 0; i < uploads; ++i) {
        // The loop counter is captured by value, because by reference the threads would see it
        // change. Every upload has its own user and size, from 100 to 107 bytes, so a lost update
        // changes the sum.
        threads.emplace_back(
            [&, i] { answers[i] = journalImage("u" + std::to_string(i), ".jpg", std::string(100 + i, 'x')); });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < uploads; ++i) EXPECT_EQ(answers[i], "") << i;
    const std::vector<Entry> got = entries();
    ASSERT_EQ(got.size(), static_cast<size_t>(uploads));
    int64_t sum = 0;
    for (const Entry& e : got) sum += e.size + e.thumbSize;
    // The master table is empty when the threads start, so this also covers their race to create
    // its single row. A second row or a lost addition would make the totals differ from the sum
    // over the entries.
    EXPECT_EQ(totals(), (Totals{sum, uploads}));
}

// On a server without imaging every imaging route answers the refusal.
TEST(ImagingRoutes, RefusedOnTheRealServerInTheDefaultMode) {
    vtest::serverEnv();
    vtest::RealServer server;
    server.start();
    vtest::Browser browser(server.webPort());
    // The browser is logged in first, so the answers below cannot be the login refusal.
    ASSERT_EQ(browser.post("/selfLogin"), kSuccess);
    for (const char* route : {"/registerImagingKelm", "/approvalImagingKelmRegistration",
                              "/confirmedImagingKelmRegistration", "/imagingJounralingLogin", "/imagingJournaling"}) {
        // The form lacks fields that several of these routes require, and the answer is still the
        // same refusal: the mode is checked before the parameters.
        EXPECT_EQ(browser.post(route, {{"mac", {"0242ac110002"}}, {"req_no", {"1"}}}), refusal(imagingNotServed))
            << route;
    }
}

}  // namespace
}  // namespace vorn
