// The encryption and trash routes: end to end on the real program over HTTP,
// and in this process where the clock or the container must be in the test's
// hands (time limits, the quiet time of the trash accounting, no container).

#include "vornserver/web/webCrypt.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testing/httpRecorder.h"
#include "testing/outputTap.h"
#include "testing/realServer.h"
#include "testing/server.h"
#include "testing/tempdir.h"
#include "vesk/base/clock.h"
#include "vesk/crypto/hash.h"
#include "vesk/http/http.h"
#include "vornserver/aqspace/aqspace.h"
#include "vornserver/core/common.h"
#include "vornserver/crypto/crypto_testing.h"
#include "vornserver/crypto/fileCipher.h"
#include "vornserver/hq/sharedState.h"
#include "vornserver/web/webDocs.h"
#include "vornserver/web/web_testing.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Tests compare whole JSON objects with this value and with what refusal() builds, so an answer
// with an extra, missing or differently typed field fails, not just one with the wrong result.
const json kSuccess = {{"message", "success"}, {"result", true}};
json refusal(const std::string& message) { return {{"message", message}, {"result", false}}; }

// The file key the real server is given, stored as plain hex digits.
const std::string kServerKey(64, 'a');

// A pattern that shows misplaced or repeated blocks.
std::string pattern(size_t n, unsigned salt = 0) {
    // Neighbouring letters lie 7 apart and the run shifts by one more letter after 251 bytes: with
    // salt 0, byte 0 is 'a', byte 1 is 'h', byte 250 is 'i' (1750 % 26 = 8) and byte 251 is 'q'
    // (1758 % 26 = 16). The text repeats after 26 * 251 = 6526 bytes, which does not line up with
    // powers of two, so a block written twice or in the wrong place changes the comparison. The
    // salt moves all letters by the same step.
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251 + salt) % 26);
    return s;
}

// A failed statement ends only this helper, because ASSERT_FALSE returns from the function it
// stands in. The calling test is marked as failed but runs on.
void sql(const std::string& text, const vesk::xsql::Arguments& args = {}) {
    auto [res, err] = common.db.Exec(text, args);
    ASSERT_FALSE(err) << text << ": " << err.text();
}

// Builds a cipher in the test process from the key alone. Through it the tests can write
// containers for the server and open the server's output without asking the server's own routes.
std::shared_ptr<const vesk::EncryptFile> containerWithKey(const std::string& keyHex) {
    auto made = makeEncryptFile(keyHex, "AES");
    EXPECT_FALSE(made.err) << made.err.text();
    return made.value;
}

// The plain content of a container written under `keyHex`.
std::string plainOf(const fs::path& sealed, const std::string& keyHex) {
    // The decrypted file lives in a folder that goes away with `dir`. The returned string is read
    // before that happens, so the caller holds the content and no path.
    vtest::TempDir dir;
    const fs::path out = dir / "plain";
    auto done = containerWithKey(keyHex)->DecryptFile(sealed.string(), out.string());
    EXPECT_FALSE(done.err) << done.err.text();
    return vtest::readFile(out);
}

// Compares device and inode, not spelling. stat() follows symbolic links, so a link and its target
// count as the same file, as do two hard links. If either path can't be looked up the answer is
// false.
bool sameFile(const fs::path& a, const fs::path& b) {
    struct stat x {}, y {};
    return ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

// The real program with server-side encryption on or off; the policy
// (file_encryption of the settings store) as given.
class CryptServer {
public:
    // Only writes settings and rows. They have to be in place before start(), because the program
    // takes them up when it starts. With encryption on, the policy goes in through the
    // file_encrypt setting; with it off, it goes straight into global_props.
    CryptServer(bool active, bool policy) {
        vtest::serverEnv();
        if (active) {
            server.set("serverside_encryption", "use_serverside_encryption", "true");
            // With a stored key the start writes the policy from file_encrypt.
            server.set("serverside_encryption", "file_encrypt", policy ? "true" : "false");
            // A replace and not an insert, since an earlier round may have left a row of this name
            // behind.
            sql("replace into global_props(name, value) values('file_encryption_key', ?)", {kServerKey});
        } else {
            // A key left by a round with encryption on has to go: the tests with encryption off
            // expect the copy routes to say that the key is not known.
            sql("delete from global_props where name = 'file_encryption_key'");
            sql("replace into global_props(name, value) values('file_encryption', ?)",
                {std::string(policy ? "true" : "false")});
        }
    }

    // Starts it and logs a browser in as the local command line does.
    void start() {
        // Kept apart from the constructor because ASSERT_EQ returns from its function, which a
        // constructor does not allow. The port is asked for after the start, and the login comes
        // before any other post, as the routes refuse strangers.
        server.start();
        browser = std::make_unique<vtest::Browser>(server.webPort());
        ASSERT_EQ(browser->post("/selfLogin"), kSuccess);
    }

    fs::path root() const { return server.storageRoot(); }
    // Joining does not normalize: "a//b", "a/./b" and "../escape" reach the route exactly as
    // spelt, which the path tests depend on. A name that began with "/" would replace the root
    // instead of being appended to it.
    std::string at(const std::string& name) const { return (root() / name).string(); }

    json post(const std::string& route, const vesk::http::Form& form) { return browser->post(route, form); }
    json copy(const std::string& route, const std::string& file, const std::string& output) {
        return post(route, {{"file", {file}}, {"output_file", {output}}});
    }

    // Declared before the browser, so that the browser is destroyed first, while the server object
    // still exists.
    vtest::RealServer server;
    std::unique_ptr<vtest::Browser> browser;
};

// The exact answer body of a route, after the local login.
std::string rawAnswer(int port, const std::string& route) {
    // Works on the body as text, where vtest::Browser hands back parsed JSON: the order of the
    // keys and the closing newline are part of what the caller checks. The login and the route go
    // through the same client, in that order.
    vesk::http::ClientOptions o;
    o.connectTimeout = 10s;
    o.timeout = 30s;
    vesk::http::Client client(o);
    const std::string base = fmt::format("http://127.0.0.1:{}", port);
    auto login = vesk::http::Post(client, base + "/selfLogin", "application/x-www-form-urlencoded", "");
    EXPECT_FALSE(login.err) << login.err.text();
    auto reply = vesk::http::Post(client, base + route, "application/x-www-form-urlencoded", "");
    EXPECT_FALSE(reply.err) << reply.err.text();
    return reply.value.body;
}

// Runs the four combinations of mode and policy, each on a freshly configured and started server.
// The same plain file and the same container are judged in all of them, so any difference in the
// answers comes from the settings.
TEST(WebCrypt, TheStateOfAFileFollowsModePolicyAndForm) {
    for (bool active : {false, true}) {
        for (bool policy : {false, true}) {
            SCOPED_TRACE(fmt::format("encryption {} policy {}", active, policy));
            CryptServer s(active, policy);
            s.start();
            const std::string plain = s.at("plain.txt"), sealed = s.at("sealed.txt");
            vtest::writeFile(plain, "some plain text");
            // The container is written here and not by the server, so it is a real one under
            // kServerKey even in the rounds where the server has no key. The call returns an error
            // that tests false on success.
            ASSERT_FALSE(containerWithKey(kServerKey)->EncryptFileTo(plain, sealed));

            for (const std::string route : {"/encryptionCheck", "/isEncrypted"}) {
                EXPECT_EQ(s.post(route, {{"file", {plain}}}),
                          (json{{"encrypted", false}, {"message", "success"}, {"result", true}}))
                    << route;
                // The container counts as encrypted only with both the mode and the policy on. In
                // the other three rounds the same bytes are reported as not encrypted, still with
                // result true.
                EXPECT_EQ(s.post(route, {{"file", {sealed}}}),
                          (json{{"encrypted", active && policy}, {"message", "success"}, {"result", true}}))
                    << route;
                EXPECT_EQ(s.post(route, {{"file", {s.at("missing.txt")}}}), refusal("There is no such file")) << route;
                // Outside the storage root, even when it exists.
                EXPECT_EQ(s.post(route, {{"file", {"/etc/hostname"}}}), refusal("There is no such file")) << route;
                // This path leaves the root by ".." and comes back into it. It has to be accepted,
                // which shows that the place is judged on the resolved path and that ".." alone is
                // no reason to refuse.
                EXPECT_EQ(s.post(route, {{"file", {s.at("../T1/plain.txt")}}})["result"], true) << route;
            }

            const std::string config = rawAnswer(s.server.webPort(), "/getCryptConfig");
            if (active) {
                // Doubled braces are fmt's way of writing one brace, and the bool prints as true
                // or false, so with the policy on the text holds "file_encryption":true. The
                // newline at the end belongs to the expected body.
                EXPECT_EQ(config, fmt::format("{{\"encrypt_method\":\"AES\",\"file_encryption\":{},\"message\":"
                                              "\"success\",\"result\":true,\"use_crypto\":true}}\n",
                                              policy));
            } else {
                EXPECT_EQ(config, "{\"message\":\"success\",\"result\":true,\"use_crypto\":false}\n");
                // No file key exists with encryption off, so no copy can be made;
                // a container is refused whatever the policy.
                EXPECT_EQ(s.copy("/encryptFile", plain, s.at("copy")), refusal("The file encryption key is not known yet"));
                // /isEncrypted has just called this container unencrypted, yet encrypting it again
                // is refused. The copy route must not rely on the state that the query routes
                // report, or a container would be wrapped in a second one.
                EXPECT_EQ(s.copy("/encryptFile", sealed, s.at("copy")), refusal("The file is encrypted already"));
                // Here the reported state does count: with encryption off the container is not
                // taken as encrypted, so decrypting is refused for that reason and not for the
                // missing key.
                EXPECT_EQ(s.copy("/decryptFile", sealed, s.at("copy")), refusal("The file is not encrypted"));
                EXPECT_FALSE(fs::exists(s.at("copy")));
            }
        }
    }
}

TEST(WebCrypt, CopiesGoThereAndBackAndNeverOverTheSource) {
    CryptServer s(true, true);
    s.start();
    vtest::TempDir outside;

    // An empty file, the sizes one below, at and one above 8192, and 2 MiB (1 << 21 = 2097152
    // bytes). The size is also the salt, so the contents differ from their start: 8191 % 26 = 1
    // begins with 'b', 8192 with 'c', 8193 with 'd'.
    for (size_t size : {size_t{0}, size_t{8191}, size_t{8192}, size_t{8193}, size_t{1} << 21}) {
        SCOPED_TRACE(size);
        const std::string name = fmt::format("doc{}", size);
        const std::string data = pattern(size, static_cast<unsigned>(size));
        vtest::writeFile(s.at(name), data);
        EXPECT_EQ(s.copy("/encryptFile", s.at(name), s.at(name + ".enc")), kSuccess);
        // Opened in the test process with the key alone. A round trip through the server's two
        // routes would also succeed if both made the same mistake.
        EXPECT_EQ(plainOf(s.at(name + ".enc"), kServerKey), data) << "a container under the server's key";
        EXPECT_EQ(s.copy("/decryptFile", s.at(name + ".enc"), s.at(name + ".out")), kSuccess);
        EXPECT_EQ(vtest::readFile(s.at(name + ".out")), data);
        EXPECT_EQ(vtest::readFile(s.at(name)), data) << "source untouched";

        // The wrong direction.
        EXPECT_EQ(s.copy("/encryptFile", s.at(name + ".enc"), s.at(name + ".x")), refusal("The file is encrypted already"));
        EXPECT_EQ(s.copy("/decryptFile", s.at(name), s.at(name + ".x")), refusal("The file is not encrypted"));
        EXPECT_FALSE(fs::exists(s.at(name + ".x")));
    }
    EXPECT_EQ(s.copy("/encryptFile", s.at("missing"), s.at("missing.enc")), refusal("There is no such file"));
    EXPECT_EQ(s.copy("/decryptFile", s.at("missing"), s.at("missing.out")), refusal("There is no such file"));

    // An output that is the source under any name is refused before anything is written.
    fs::create_directories(s.root() / "a");
    const std::string data = pattern(20000);
    vtest::writeFile(s.at("a/b"), data);
    ASSERT_FALSE(containerWithKey(kServerKey)->EncryptFileTo(s.at("a/b"), s.at("a/sealed")));
    // Kept for two later uses: to prove that the refused copies left the container as it was, and
    // to cut a damaged container from it.
    const std::string sealed = vtest::readFile(s.at("a/sealed"));
    // A hard link has a path of its own that no resolving turns into the source's path, so these
    // cases can't be caught by comparing names.
    fs::create_hard_link(s.at("a/b"), s.at("a/b-hard"));
    fs::create_hard_link(s.at("a/sealed"), s.at("a/sealed-hard"));
    // The target "b" is relative to the folder that holds the link, so the link leads to a/b and
    // not to a "b" in the root.
    fs::create_symlink("b", s.at("a/b-soft"));
    for (const std::string& out : {s.at("a/b"), s.at("a/./b"), s.at("a//b"), s.at("a/../a/b"), s.at("a/b-hard"),
                                   s.at("a/b-soft")}) {
        EXPECT_EQ(s.copy("/encryptFile", s.at("a/b"), out), refusal("The output file is the source file")) << out;
    }
    for (const std::string& out : {s.at("a/sealed"), s.at("a/./sealed"), s.at("a/sealed-hard")}) {
        EXPECT_EQ(s.copy("/decryptFile", s.at("a/sealed"), out), refusal("The output file is the source file")) << out;
    }
    // Writing through any of the spellings or links would have changed these bytes, so equality
    // covers all the refused copies above at once.
    EXPECT_EQ(vtest::readFile(s.at("a/b")), data);
    EXPECT_EQ(vtest::readFile(s.at("a/sealed")), sealed);

    // Nothing is read or written outside the storage root.
    vtest::writeFile(outside / "secret", "outside");
    fs::create_symlink(outside.path(), s.root() / "out-link");
    // Six ways to miss the storage: an absolute path elsewhere, a climb out by "..", a path that
    // lies under the root by its text but leaves it through a linked folder, a relative path, an
    // empty one, and the root itself, which does not count as lying under itself.
    for (const std::string& out : {(outside / "copy").string(), s.at("../escape"), s.at("out-link/copy"),
                                   std::string("relative/copy"), std::string(""), s.root().string()}) {
        EXPECT_EQ(s.copy("/encryptFile", s.at("a/b"), out), refusal("The output file is not placed under the storage"))
            << out;
        EXPECT_EQ(s.copy("/decryptFile", s.at("a/sealed"), out),
                  refusal("The output file is not placed under the storage"))
            << out;
    }
    EXPECT_FALSE(fs::exists(outside / "copy"));
    EXPECT_FALSE(fs::exists(s.root().parent_path() / "escape"));
    // A source outside the root gets the same answer as a missing one, whether it is named
    // directly or reached through the linked folder, so the reply doesn't tell that the file
    // exists.
    EXPECT_EQ(s.copy("/encryptFile", (outside / "secret").string(), s.at("stolen")), refusal("There is no such file"));
    EXPECT_EQ(s.copy("/encryptFile", s.at("out-link/secret"), s.at("stolen")), refusal("There is no such file"));
    EXPECT_FALSE(fs::exists(s.at("stolen")));

    // A copy that cannot be written answers why; no partial output stays.
    const json failed = s.copy("/encryptFile", s.at("a/b"), s.at("no-such-folder/copy"));
    EXPECT_EQ(failed["result"], false);
    // Searches for the system's error text inside the message, so the wording around it is left
    // open.
    EXPECT_NE(failed["message"].get<std::string>().find("No such file or directory"), std::string::npos) << failed;
    EXPECT_FALSE(fs::exists(s.root() / "no-such-folder"));
    // A damaged container: its stored size needs more blocks than it has.
    const std::string damaged = sealed.substr(0, sealed.size() - 16);
    vtest::writeFile(s.at("a/damaged"), damaged);
    const json broken = s.copy("/decryptFile", s.at("a/damaged"), s.at("a/damaged.out"));
    EXPECT_EQ(broken["result"], false);
    EXPECT_NE(broken["message"].get<std::string>().find("damaged"), std::string::npos) << broken;
    EXPECT_FALSE(fs::exists(s.at("a/damaged.out")));
    // An output that exists is replaced whole.
    vtest::writeFile(s.at("a/old"), std::string(100000, 'z'));
    EXPECT_EQ(s.copy("/decryptFile", s.at("a/sealed"), s.at("a/old")), kSuccess);
    EXPECT_EQ(vtest::readFile(s.at("a/old")), data);
    // The output must be a file of its own. A link to the source's inode would let a later change
    // to one show in the other.
    EXPECT_FALSE(sameFile(s.at("a/old"), s.at("a/sealed")));
}

// The recorded notifications as (job ID, result) pairs.
std::vector<std::pair<std::string, std::string>> notices(const vtest::HttpRecorder& rec) {
    // Also checks the form of the recorded requests: POST, the form content type and no fields but
    // job_id and result. The pairs keep the recorder's order, so a test that compares the list
    // must have its jobs notify one after the other.
    std::vector<std::pair<std::string, std::string>> out;
    for (const vtest::HttpRequest& r : rec.requests()) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.contentType, "application/x-www-form-urlencoded");
        EXPECT_EQ(r.fieldNames(), (std::vector<std::string>{"job_id", "result"}));
        out.emplace_back(r.field("job_id"), r.field("result"));
    }
    return out;
}

TEST(WebCrypt, JobsPostTheirOutcomeOnceTheCopyIsWritten) {
    CryptServer s(true, true);
    s.start();
    vtest::HttpRecorder rec;
    // The answer of an asynchronous route tells only whether the job was started. How the copy
    // went arrives later at rec under /jobDone.
    const auto job = [&](const std::string& route, const std::string& file, const std::string& output,
                         const std::string& id) {
        return s.post(route, {{"file", {file}},
                              {"output_file", {output}},
                              {"notify_url", {rec.url() + "/jobDone"}},
                              {"job_id", {id}}});
    };
    const std::string data = pattern(300000);
    vtest::writeFile(s.at("big"), data);

    // Refused at once, nothing started, nothing posted.
    EXPECT_EQ(job("/encryptFileAsync", s.at("missing"), s.at("m.enc"), "j0"), refusal("There is no such file"));
    EXPECT_EQ(job("/decryptFileAsync", s.at("big"), s.at("m.out"), "j0"), refusal("The file is not encrypted"));
    EXPECT_EQ(job("/encryptFileAsync", s.at("big"), s.at("big"), "j0"), refusal("The output file is the source file"));
    EXPECT_EQ(job("/encryptFileAsync", s.at("big"), "/tmp/x", "j0"),
              refusal("The output file is not placed under the storage"));

    // The notification comes once the output is complete: held unanswered,
    // the output is already there whole.
    rec.hang();
    // The ID holds a space, '&' and '='. Without form encoding it would arrive cut at the '&',
    // with a second field "x", and both the field names and the ID in notices() would be wrong.
    EXPECT_EQ(job("/encryptFileAsync", s.at("big"), s.at("big.enc"), "job 1&x=y"), kSuccess);
    ASSERT_TRUE(rec.waitForRequests(1));
    EXPECT_EQ(plainOf(s.at("big.enc"), kServerKey), data);
    rec.release();
    rec.answer(200);
    EXPECT_EQ(rec.requests()[0].path, "/jobDone");
    EXPECT_EQ(notices(rec), (std::vector<std::pair<std::string, std::string>>{{"job 1&x=y", "true"}}));

    EXPECT_EQ(job("/decryptFileAsync", s.at("big.enc"), s.at("big.out"), "j2"), kSuccess);
    // waitForRequests() is given the total since the recorder was made, not the number for this
    // job: 2 stands for the first job and this one. Waiting after each job also fixes the order of
    // the list compared below.
    ASSERT_TRUE(rec.waitForRequests(2));
    EXPECT_EQ(vtest::readFile(s.at("big.out")), data);
    // An output in a missing folder: one "false".
    EXPECT_EQ(job("/encryptFileAsync", s.at("big"), s.at("nowhere/big.enc"), "j3"), kSuccess);
    ASSERT_TRUE(rec.waitForRequests(3));
    EXPECT_EQ(job("/decryptFileAsync", s.at("big.enc"), s.at("nowhere/big.out"), "j4"), kSuccess);
    ASSERT_TRUE(rec.waitForRequests(4));
    EXPECT_TRUE(s.server.waitForLog("The job 'j4' can't write the decrypted copy of"));
    // The two jobs with a missing folder had answered success when they were started, so "false"
    // in the notification is how their caller learns of the failure.
    EXPECT_EQ(notices(rec), (std::vector<std::pair<std::string, std::string>>{
                                {"job 1&x=y", "true"}, {"j2", "true"}, {"j3", "false"}, {"j4", "false"}}));
    EXPECT_FALSE(fs::exists(s.root() / "nowhere"));

    // A target that refuses the connection: one log line, nothing else.
    vtest::HttpRecorder gone;
    const std::string goneURL = gone.url();
    gone.refuse();
    EXPECT_EQ(s.post("/encryptFileAsync", {{"file", {s.at("big")}},
                                           {"output_file", {s.at("big2.enc")}},
                                           {"notify_url", {goneURL}},
                                           {"job_id", {"j5"}}}),
              kSuccess);
    // The beginning of the log line, without the reason that follows it.
    const std::string line = "Can't notify the end of the job 'j5' to '" + goneURL + "'";
    ASSERT_TRUE(s.server.waitForLog(line));
    // The copy was finished before the notification was tried, and a failed notification doesn't
    // take it back.
    EXPECT_EQ(plainOf(s.at("big2.enc"), kServerKey), data);
    const std::string log = s.server.log();
    // The first and the last place of the text are the same, so it stands in the log once: the
    // failure is not reported again by a second try.
    EXPECT_EQ(log.find(line), log.rfind(line));
    // Still the four requests of the jobs before: the outcome of "j5" went to its own URL alone.
    EXPECT_EQ(rec.requests().size(), 4u);
}

// In this process: the dispatcher at a free port, logged in locally, with
// the clock in the test's hands.
class WebCryptHere : public ::testing::Test {
protected:
    // Saves the shared settings before the service starts and the test changes them. The test's
    // folder is emptied as well, so files of an earlier run can't decide whether an output exists.
    void SetUp() override {
        vtest::serverEnv();
        savedPush_ = common.VornServerInfo.PushInfo;
        savedServer_ = common.VornServerInfo.ServerInfo;
        savedAQSpace_ = common.aqspace;
        web = std::make_unique<vtest::WebService>();
        browser = std::make_unique<vtest::Browser>(web->port());
        ASSERT_EQ(browser->post("/selfLogin"), kSuccess);
        fs::remove_all(root());
        fs::create_directories(root());
    }
    // Jobs run in this process and outlive the request that started them, so they have to end
    // first. Only then may the service, the settings and the folder go. The wait is the one that
    // doesn't depend on the clock, because the test clock stands still unless it is moved.
    void TearDown() override {
        waitCryptJobsIdle();
        web.reset();
        common.aqspace = savedAQSpace_;
        common.VornServerInfo.PushInfo = savedPush_;
        common.VornServerInfo.ServerInfo = savedServer_;
        fs::remove_all(root());
    }

    // Gives each test a folder named after itself below the storage root. It asks gtest for the
    // running test, so it works only while a test runs.
    static fs::path root() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        return fs::path(vtest::serverEnv().storageRoot) / info->name();
    }

    // The order of these members matters. The clock is installed before SetUp() creates the
    // service, and on destruction the service is gone before the scoped clock is taken out again.
    std::shared_ptr<vesk::TestClock> clock = std::make_shared<vesk::TestClock>(vesk::todayAt(5));
    vesk::ScopedClock scoped{clock};
    std::unique_ptr<vtest::WebService> web;
    std::unique_ptr<vtest::Browser> browser;

private:
    config::push savedPush_;
    config::server savedServer_;
    std::shared_ptr<aqspace::AQSpace> savedAQSpace_;
};

// With limits of 2 s to connect and 5 s in all, the clock goes to 4 s, where the job must still
// run, and then to 6 s, where it must end. The step to 4 s also passes the connect limit, which no
// longer counts once the request has arrived.
TEST_F(WebCryptHere, ATargetThatNeverAnswersEndsTheJobAtTheTimeLimit) {
    cryptotest::encryptionOn on;
    on.policy(true);
    common.VornServerInfo.PushInfo.ConnectTimeout = 2;
    common.VornServerInfo.PushInfo.Timeout = 5;
    vtest::HttpRecorder rec;
    rec.hang();
    const fs::path source = root() / "doc";
    vtest::writeFile(source, pattern(5000));

    vtest::OutputTap tap;
    EXPECT_EQ(browser->post("/encryptFileAsync", {{"file", {source.string()}},
                                                  {"output_file", {(root() / "doc.enc").string()}},
                                                  {"notify_url", {rec.url()}},
                                                  {"job_id", {"slow"}}}),
              kSuccess);
    // The clock may move only after the request has arrived. Moved earlier, the time would pass
    // before the job begins to wait for its answer.
    ASSERT_TRUE(rec.waitForRequests(1));
    EXPECT_EQ(cryptJobsRunning(), 1);
    clock->advance(4s);
    // Not given up before its limit.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(cryptJobsRunning(), 1);
    clock->advance(2s);
    waitCryptJobsIdle();
    const auto lines = cryptotest::logLines(tap.text());
    // The 5000 ms are the Timeout of 5 s set above, in milliseconds.
    EXPECT_TRUE(cryptotest::logged(lines, "Can't notify the end of the job 'slow' to '" + rec.url() +
                                              "'. Post \"" + rec.url() + "\": no answer within 5000 ms"))
        << tap.text();
    rec.release();
    // One request: after the time limit the notification is not sent again.
    EXPECT_EQ(rec.requests().size(), 1u);
}

// Written on the shutdown thread and read by the test, hence atomic, and global so that the exit
// hook can reach it without a capture. -1 means that the process has not been ended.
std::atomic<int> exitCode{-1};

// Two rounds on the same recorder: a job that ends while the shutdown waits for it, and one that
// is still running when the wait is over. The job's own limit of 100 s lies well above the 10 s
// and 31 s moved here, so the hung notification does not time out by itself.
TEST_F(WebCryptHere, TheShutdownLetsRunningJobsEndForAWhile) {
    cryptotest::encryptionOn on;
    on.policy(true);
    common.VornServerInfo.PushInfo.Timeout = 100;
    // Without this hook the end of shutdownThread would end the test program. The former hook is
    // put back at the end of the test.
    const processExit saved = setProcessExit([](int code) { exitCode = code; });
    vtest::HttpRecorder rec;
    rec.hang();
    const fs::path source = root() / "doc";
    vtest::writeFile(source, pattern(5000));
    const auto job = [&](const std::string& id) {
        EXPECT_EQ(browser->post("/encryptFileAsync", {{"file", {source.string()}},
                                                      {"output_file", {(root() / (id + ".enc")).string()}},
                                                      {"notify_url", {rec.url()}},
                                                      {"job_id", {id}}}),
                  kSuccess);
    };

    // A job that ends within the wait: the process ends after it.
    job("first");
    ASSERT_TRUE(rec.waitForRequests(1));
    exitCode = -1;
    std::thread stopping(shutdownThread);
    // The shutdown has to be sleeping on the clock before the clock moves, or the 10 s would pass
    // before its wait has begun.
    ASSERT_TRUE(clock->waitForSleepers(1));
    clock->advance(10s);
    // Real time, since the clock is in the test's hands: it gives the thread, woken by the move, a
    // chance to end too early and be caught.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(exitCode.load(), -1) << "ended with a job running";
    rec.release();
    waitCryptJobsIdle();
    // The job is gone, but the thread still sleeps until the clock moves. This small step lets it
    // look again and find nothing running.
    clock->advance(20ms);
    stopping.join();
    EXPECT_EQ(exitCode.load(), shutdownExitCode);

    // One that outlasts the wait: the process ends all the same.
    rec.hang();
    job("second");
    ASSERT_TRUE(rec.waitForRequests(2));
    exitCode = -1;
    std::thread giving(shutdownThread);
    ASSERT_TRUE(clock->waitForSleepers(1));
    // Together with the 10 s of the first round this puts the end of the wait between 10 s and 31
    // s, without fixing the exact limit.
    clock->advance(31s);
    giving.join();
    EXPECT_EQ(exitCode.load(), shutdownExitCode);
    // Shows that the shutdown gave up on the job and did not end because the job had. The job is
    // then released, so that it doesn't run on into the next test.
    EXPECT_EQ(cryptJobsRunning(), 1);
    rec.release();
    waitCryptJobsIdle();
    setProcessExit(saved);
}

// The file is plain when the request arrives and a container when the mark is released. A route
// that judged the form before waiting would answer with the old state: "encrypted" false, or a
// started copy.
TEST_F(WebCryptHere, AConversionInProgressIsWaitedForBeforeTheFormIsJudged) {
    cryptotest::encryptionOn on;
    on.policy(true);
    const fs::path file = root() / "switching", staged = root() / "staged";
    vtest::writeFile(file, "plain for now");
    ASSERT_FALSE(common.encryptFile.load()->EncryptFileTo(file.string(), staged.string()));

    for (const std::string route : {"/isEncrypted", "/encryptFile"}) {
        SCOPED_TRACE(route);
        vtest::writeFile(file, "plain for now");
        // The mark has to be set before the request is sent, or the route would find nothing to
        // wait for.
        ASSERT_TRUE(setEncryptSwitchingFile(file.string(), true));
        json answer;
        std::thread asking([&] {
            vtest::Browser other(web->port());
            EXPECT_EQ(other.post("/selfLogin"), kSuccess);
            answer = other.post(route, {{"file", {file.string()}}, {"output_file", {(root() / "copy").string()}}});
        });
        // The route waits on the mark while the client's conversion ends.
        EXPECT_TRUE(clock->waitForSleepers(1));
        // The staged container stays for the second route, so a copy of it is renamed into place.
        // The rename swaps the file in one step, with no moment at which the path is missing or
        // half written.
        fs::copy_file(staged, root() / "next", fs::copy_options::overwrite_existing);
        fs::rename(root() / "next", file);
        releaseEncryptSwitchingFile(file.string());
        clock->advance(20ms);
        asking.join();
        if (route == "/isEncrypted") {
            EXPECT_EQ(answer, (json{{"encrypted", true}, {"message", "success"}, {"result", true}}));
        } else {
            EXPECT_EQ(answer, refusal("The file is encrypted already"));
        }
    }
    EXPECT_FALSE(fs::exists(root() / "copy"));
}

// A link renamed over the judged source while the route waits on the
// conversion mark (after its decision, before its read) is not followed:
// neither a copy nor a download ever holds what the link leads to.
TEST_F(WebCryptHere, ALinkPutOverTheJudgedSourceIsNeverFollowed) {
    cryptotest::encryptionOn on;
    on.policy(true);
    const auto container = common.encryptFile.load();
    const std::string secret = "nobody may read this";
    vtest::TempDir outside;
    // The secret in both forms. Each route is led to the one it would accept as a source, so that
    // only the link can stop it, not a refusal for the wrong form.
    const fs::path plainSecret = outside / "plain", sealedSecret = outside / "sealed";
    vtest::writeFile(plainSecret, secret);
    ASSERT_FALSE(container->EncryptFileTo(plainSecret.string(), sealedSecret.string()));
    const fs::path file = root() / "mine", out = root() / "out", staged = root() / "staged";
    // What a copy holds in the clear.
    const auto clearOf = [&](const fs::path& p) {
        // An output may itself be a container, in which the secret would not show in the bytes. It
        // is opened first, and a container that can't be opened counts as empty.
        if (!container->IsEncryptedFile(p.string())) return vtest::readFile(p);
        vtest::TempDir dir;
        EXPECT_FALSE(container->DecryptFile(p.string(), (dir / "clear").string()).err);
        return fs::exists(dir / "clear") ? vtest::readFile(dir / "clear") : std::string();
    };
    // Runs `ask` on a task of its own while the mark on the source holds it,
    // puts a link to `target` in the source's place and lets it go on.
    const auto swapped = [&](const fs::path& target, const std::function<void()>& ask) {
        ASSERT_TRUE(setEncryptSwitchingFile(file.string(), true));
        std::thread asking(ask);
        // An EXPECT and not an ASSERT: returning here would destroy a thread that has not been
        // joined, which terminates the program.
        EXPECT_TRUE(clock->waitForSleepers(1));
        fs::create_symlink(target, root() / "link");
        // The link is made under another name and then renamed, because create_symlink() fails on
        // an existing path while a rename replaces it in one step.
        fs::rename(root() / "link", file);
        releaseEncryptSwitchingFile(file.string());
        clock->advance(20ms);
        asking.join();
        // For the asynchronous routes the answer comes before the copy is tried, so the output can
        // be judged only after the job has ended. For the others this returns at once.
        waitCryptJobsIdle();
    };
    vtest::HttpRecorder rec;

    for (const std::string route : {"/encryptFile", "/decryptFile", "/encryptFileAsync", "/decryptFileAsync"}) {
        SCOPED_TRACE(route);
        const bool encrypting = route.starts_with("/encrypt");
        vtest::writeFile(staged, "my own text");
        if (encrypting) {
            fs::rename(staged, file);
        } else {
            // The routes that decrypt need a container as the source, or they would refuse it for
            // its form before the link comes into play.
            ASSERT_FALSE(container->EncryptFileTo(staged.string(), file.string()));
        }
        fs::remove(out);
        json answer;
        swapped(encrypting ? plainSecret : sealedSecret, [&] {
            vtest::Browser other(web->port());
            EXPECT_EQ(other.post("/selfLogin"), kSuccess);
            answer = other.post(route, {{"file", {file.string()}},
                                        {"output_file", {out.string()}},
                                        {"notify_url", {rec.url()}},
                                        {"job_id", {"j"}}});
        });
        if (fs::exists(out)) {
            EXPECT_EQ(clearOf(out).find(secret), std::string::npos) << answer;
        }
        // The copy fails: at once, or as the job's outcome.
        EXPECT_FALSE(fs::exists(out));
        // The asynchronous routes answer true, as the job was started before its read failed. The
        // direct ones answer false.
        EXPECT_EQ(answer["result"], route.ends_with("Async")) << answer;
        // Removes the link and not its target, so the secret files are there for the next round.
        fs::remove(file);
    }

    const std::string mine = "my own sealed text";
    vtest::writeFile(staged, mine);
    ASSERT_FALSE(container->EncryptFileTo(staged.string(), file.string()));
    vtest::RawBrowser raw(web->port());
    ASSERT_EQ(raw.postJSON("/selfLogin"), kSuccess);
    vtest::Raw got;
    swapped(sealedSecret, [&] { got = raw.post("/downloadFile", {{"path", {file.string()}}}); });
    EXPECT_EQ(got.body.find(secret), std::string::npos) << got.status;
    EXPECT_EQ(got.status, 404);
    EXPECT_EQ(got.body, "Can't decrypt the requested file - Not Found");
    // Two entries from four routes: the direct ones are given notify_url too but post nothing.
    EXPECT_EQ(notices(rec), (std::vector<std::pair<std::string, std::string>>{{"j", "false"}, {"j", "false"}}));
}

TEST_F(WebCryptHere, WithoutAContainerTheCopyRoutesRefuseAndStartNothing) {
    cryptotest::encryptionOn on;
    on.policy(true);
    const fs::path plain = root() / "plain", sealed = root() / "sealed";
    vtest::writeFile(plain, "plain bytes");
    // Has to come before the container is taken away below, as nothing could write a sealed file
    // after that.
    ASSERT_FALSE(common.encryptFile.load()->EncryptFileTo(plain.string(), sealed.string()));
    // The small appliance before its key is known.
    common.VornServerInfo.ServerInfo.KelmApplianceMode = true;
    common.VornServerInfo.ServersideEncryption.UseServersideEncryption = false;
    common.encryptFile.store(nullptr);
    vtest::HttpRecorder rec;

    vesk::web::Session session;
    session.CustomSession = newWebSession();
    // The handler is called directly with a session made by hand, so the login is done on the
    // session itself and not through /selfLogin.
    static_cast<webSession&>(*session.CustomSession).selfLogin();
    struct Case {
        std::string route;
        fs::path file;
    } cases[] = {{"/encryptFile", plain},
                 {"/decryptFile", sealed},
                 {"/encryptFileAsync", plain},
                 {"/decryptFileAsync", sealed}};
    for (const Case& c : cases) {
        // A new Param for each case, so that the body parsed below holds the answer of one route
        // alone.
        vesk::web::Param param;
        param.Request.Method = "POST";
        param.Request.Path = c.route;
        param.Request.RemoteAddr = "127.0.0.1:40000";
        param.Request.Form = {{"file", {c.file.string()}},
                              {"output_file", {(root() / "out").string()}},
                              {"notify_url", {rec.url()}},
                              {"job_id", {"j"}}};
        docHandler(c.route, param, session);
        EXPECT_EQ(json::parse(param.Writer.Body()), refusal("The file encryption key is not known yet")) << c.route;
    }
    // The state is still told by the file's head.
    EXPECT_EQ(browser->post("/isEncrypted", {{"file", {sealed.string()}}})["encrypted"], true);
    EXPECT_EQ(browser->post("/isEncrypted", {{"file", {plain.string()}}})["encrypted"], false);
    EXPECT_EQ(cryptJobsRunning(), 0);
    EXPECT_FALSE(fs::exists(root() / "out"));
    EXPECT_TRUE(rec.requests().empty());
    session.CustomSession->Release();
}

// Takes the paths from the route table itself. The text "cryptFile" matches the encrypting and
// decrypting routes, direct and asynchronous alike. The file sent does not exist, so "Login
// first!" also shows that the login is checked before the file.
TEST_F(WebCryptHere, TheRoutesNeedALogin) {
    vtest::Browser stranger(web->port());
    for (const webRoute& r : webRoutes()) {
        const std::string path = r.path;
        if (path != "/getCryptConfig" && path != "/encryptionCheck" && path != "/isEncrypted" &&
            path.find("cryptFile") == std::string::npos && path != "/removeTrashObject") {
            continue;
        }
        EXPECT_NE(r.handler, nullptr) << path;
        EXPECT_EQ(stranger.post(path, {{"file", {(root() / "x").string()}}}), refusal("Login first!")) << path;
    }
}

class TrashRemoval : public WebCryptHere {
protected:
    void SetUp() override {
        // The base comes first: it saves the current accounting, which is replaced below, and
        // prepares the service and the login.
        WebCryptHere::SetUp();
        sql("delete from folder_size_info");
        sql("delete from revision_info");
        common.aqspace = aqspace::New(common.db, 10);
    }
    void TearDown() override {
        common.aqspace.reset();
        WebCryptHere::TearDown();
    }

    json remove(const std::string& target) { return browser->post("/removeTrashObject", {{"target_path", {target}}}); }

    // -1 stands for a folder without a row, which keeps it apart from a folder whose used size is
    // 0.
    static int64_t usedSize(const std::string& folder) {
        auto [rows, err] = common.db.Query("select used_size from folder_size_info where full_path = ?", folder);
        EXPECT_FALSE(err) << err.text();
        return rows.Next() ? rows.Int64At(0) : -1;
    }
    static int64_t revisions(const std::string& like) {
        auto [rows, err] = common.db.Query("select count(*) from revision_info where file like ?", like);
        EXPECT_FALSE(err) << err.text();
        return rows.Next() ? rows.Int64At(0) : -1;
    }

    // One second of the accounting's loop, then its writes.
    void second() {
        // One step of the loop without a race: wait until it sleeps, note the count of sleeps,
        // move the clock, and wait until it sleeps again, which it does after its round. After
        // waitWritten() the database can be read.
        ASSERT_TRUE(clock->waitForSleepers(1));
        const long calls = clock->sleepCalls();
        clock->advance(1s);
        ASSERT_TRUE(clock->waitForSleepCalls(calls + 1));
        common.aqspace->waitWritten();
    }
};

TEST_F(TrashRemoval, OnlyItemsOfATrashBelowTheRootAreRemoved) {
    const std::string r = root().string();
    vtest::TempDir outside;
    vtest::writeFile(outside / "keep", "outside");
    fs::create_directories(root() / "a/.trash");
    fs::create_directories(root() / "a/.trashcan");
    fs::create_directories(root() / "b");
    vtest::writeFile(root() / "a/.trashcan/x", "x");
    vtest::writeFile(root() / "b/x", "x");
    vtest::writeFile(root() / "a/plain", "x");
    fs::create_symlink(outside.path(), root() / "a/.trash/out");
    fs::create_symlink(outside / "keep", root() / "a/.trash/keep-link");

    const std::string notInTrash = "The path or file is not placed under the trash folder";
    // Several of these hold ".trash" in their text without lying in such a folder: ".trashcan" and
    // "x.trash" are other names, and the two with ".." resolve to b/x and to the folder a. The
    // rest are outside the root, relative or empty.
    for (const std::string& target : {r + "/a/plain", r + "/a/.trashcan/x", r + "/a/.trash/../../b/x",
                                      r + "/a/.trash/..", std::string("/etc/.trash/x"), std::string("a/.trash/x"),
                                      std::string(""), r + "/a/x.trash/y"}) {
        EXPECT_EQ(remove(target), refusal(notInTrash)) << target;
    }
    EXPECT_TRUE(fs::exists(root() / "a/.trashcan/x"));
    EXPECT_TRUE(fs::exists(root() / "b/x"));
    EXPECT_TRUE(fs::exists(root() / "a/plain"));

    // Links in a trash are removed as links, never followed.
    EXPECT_EQ(remove(r + "/a/.trash/out/keep"), kSuccess);
    EXPECT_EQ(remove(r + "/a/.trash/keep-link"), kSuccess);
    EXPECT_EQ(vtest::readFile(outside / "keep"), "outside");
    // A missing item: success, nothing removed.
    EXPECT_EQ(remove(r + "/a/.trash/gone"), kSuccess);
    EXPECT_TRUE(fs::exists(root() / "a/.trash"));
}

TEST_F(TrashRemoval, ATreeGoesWithItsRevisionsAndTheOwnerShrinksOnceAfterTheQuietTime) {
    const std::string r = root().string();
    const std::string owner = r + "/dept";
    sql("insert into folder_size_info(id, full_path, used_size, scrutinized_at) values(?, ?, ?, now())",
        {vesk::StringHash(owner), owner, int64_t{100000}});
    const std::string tree = owner + "/.trash/old";
    fs::create_directories(tree + "/sub/deeper");
    vtest::writeFile(tree + "/a", std::string(1000, 'a'));
    vtest::writeFile(tree + "/sub/b", std::string(2000, 'b'));
    vtest::writeFile(tree + "/sub/deeper/c", std::string(300, 'c'));
    vtest::writeFile(owner + "/.trash/single", std::string(40, 's'));
    // The third file, c, has no revision, so the tree mixes files with and without one.
    for (const std::string& f : {tree + "/a", tree + "/sub/b"}) {
        sql("insert into revision_info(file_hash, file, seq, revision_path, created, user_id, comment) "
            "values(?, ?, 1, ?, now(), 'u1', '')",
            {vesk::StringHash(f), f, common.VornServerInfo.ServerInfo.RevisionPath + "/kelmrev_web" +
                                         std::to_string(vesk::StringHash(f))});
    }
    ASSERT_EQ(revisions(tree + "/%"), 2);

    // Spelt with "." and ".." elements, resolved by text.
    EXPECT_EQ(remove(owner + "/.trash/./x/../old"), kSuccess);
    EXPECT_EQ(remove(owner + "//.trash/single"), kSuccess);
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_FALSE(fs::exists(owner + "/.trash/single"));
    EXPECT_TRUE(fs::exists(owner + "/.trash"));
    EXPECT_EQ(revisions(tree + "/%"), 0);

    // For ten seconds after the removals the stored size stays as it was; the eleventh writes it.
    for (int s = 1; s <= 10; ++s) {
        second();
        ASSERT_EQ(usedSize(owner), 100000) << "after " << s << " s";
    }
    second();
    // The tree holds 1000 + 2000 + 300 = 3300 bytes and the single file 40, so both removals
    // arrive as one change of 3340 and the owner stands at 96660.
    EXPECT_EQ(usedSize(owner), 100000 - 3340);
    second();
    second();
    // Two more seconds change nothing: what has been written is not subtracted again.
    EXPECT_EQ(usedSize(owner), 100000 - 3340);
}

}  // namespace
}  // namespace vorn
