/*
 * Runs the monitors on real files below a temporary root, while a fake fuser, two recording HTTP
 * servers and an LCD recorder capture what they send out. The fixture points the process-wide
 * configuration and container at these; a test then delivers files, polls, and compares folders,
 * requests and output. Many tests poll directly on their own thread, so the work is finished when
 * the call returns. Tests of the polling loop, the registry and the time limit use separate
 * threads, mostly paced by a test clock. Because `common` and `imaging` belong to the whole
 * process, running monitors must end before the saved values are put back.
 */
#include "vornserver/imaging/imagingCommon.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include "testing/adminTables.h"
#include "testing/fakebin.h"
#include "testing/httpRecorder.h"
#include "testing/lcdRecorder.h"
#include "testing/outputTap.h"
#include "testing/server.h"
#include "testing/tempdir.h"
#include "vesk/base/clock.h"
#include "vornserver/core/common.h"
#include "vornserver/crypto/fileCipher.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The `result` member decides: with false, or with no such member, the monitor keeps the scan.
const std::string okAnswer = "{\"message\":\"success\",\"result\":true}";
// Neither id is 0, so a folder still owned by root can't pass the ownership checks. Giving folders
// to such ids needs a test run with the right to change owners.
constexpr uid_t ftpUid = 4321;
constexpr gid_t ftpGid = 8765;

// Everything one imaging test needs: a temporary incoming root and storage,
// a container in common.encryptFile, the fake fuser, the recorder as the
// journaling server and another as the push server, and the LCD recorder.
class ImagingTest : public ::testing::Test {
protected:
    // The old configuration and container are saved before anything is changed, because TearDown
    // runs even when the assertion below ends SetUp early, and it writes both back. `info` is a
    // reference, so each assignment changes the live configuration at once.
    void SetUp() override {
        vtest::serverEnv();
        savedInfo_ = common.VornServerInfo;
        savedContainer_ = common.encryptFile.load();
        config::vornServer& info = common.VornServerInfo;
        info.Imaging.Enable = true;
        info.Imaging.IncomingPath = (top / "in").string();
        info.Imaging.JournalingServer = "localhost";
        // The upload goes to the port of the web server's own settings; the imaging settings used
        // here name only the host.
        info.WebServerInfo.Port = journal.port();
        info.ServerInfo.ServicePath = (top / "storage").string();
        info.PushInfo.ServerAddress = "127.0.0.1";
        info.PushInfo.Port = push.port();
        info.PushInfo.Domain = "KELM";
        info.NotificationInfo.TargetURL = "";
        fs::create_directories(top / "in");
        fs::create_directories(top / "storage");
        auto made = makeEncryptFile(std::string(64, 'a'), "AES");
        ASSERT_FALSE(made.err) << made.err.text();
        container = made.value;
        common.encryptFile.store(container);
        // With fixed ids the tests don't depend on the machine having an "ftp" account.
        useFtpUserLookup([] { return vesk::Result<ftpIds>{{ftpUid, ftpGid}, {}}; });
        bin.fuserFree();
        journal.setCookie("vesksessionID=journal-session");
        journal.answerPath("/selfLogin", 200, okAnswer);
        journal.answerPath("/imagingJournaling", 200, okAnswer);
    }
    void TearDown() override {
        // This comes first: a monitor still running would otherwise see the configuration,
        // container and fuser change under it. The recorders are members and outlive this call, so
        // a last request still finds its server.
        stopImagingMonitoring();
        common.encryptFile.store(savedContainer_);
        common.VornServerInfo = savedInfo_;
        useFtpUserLookup(nullptr);
        useFuserProgram("");
    }

    fs::path incoming(const std::string& user) const { return top / "in" / user; }
    fs::path privateDir(const std::string& user) const { return top / "storage" / ".private" / user; }

    // A scan delivered into the user's incoming folder.
    fs::path deliver(const std::string& user, const std::string& rel, const std::string& content) {
        // `rel` may hold subfolders, as in "batch/deeper/y.png"; the missing ones are made on the
        // way.
        fs::path p = incoming(user) / rel;
        fs::create_directories(p.parent_path());
        vtest::writeFile(p, content);
        return p;
    }

    std::vector<fs::path> stored(const std::string& user) const {
        std::vector<fs::path> out;
        // The private folder is missing until something makes it, and a directory_iterator would
        // throw on it, so "no folder" is reported as "no copies".
        if (!fs::exists(privateDir(user))) return out;
        for (const auto& e : fs::directory_iterator(privateDir(user))) out.push_back(e.path());
        // Directory order is unspecified; sorting gives repeated calls the same order.
        std::sort(out.begin(), out.end());
        return out;
    }

    std::string decrypt(const fs::path& file) {
        // The plain text is written outside both the incoming and the storage folder and removed
        // again, so decrypting never disturbs a check that counts files there.
        const fs::path plain = top / "plain";
        auto done = container->DecryptFile(file.string(), plain.string());
        EXPECT_FALSE(done.err) << done.err.text();
        std::string text = vtest::readFile(plain);
        fs::remove(plain);
        return text;
    }

    // One poll of kim's incoming folder on the test's own task.
    void pollKim() {
        // The monitor is never started: the scan and its queue run right here, without the 300 ms
        // wait or the loop's container check. Each call builds a new monitor, so no queued job
        // carries over from one poll to the next.
        checkIncoming monitor("kim", incoming("kim").string());
        monitor.monitoringDir(monitor.checkPath);
    }

    std::vector<vtest::HttpRequest> uploads() const {
        std::vector<vtest::HttpRequest> out;
        for (auto& r : journal.requests()) {
            // Logins go to the same recorder and are left out, so the count equals the number of
            // files sent.
            if (r.path == "/imagingJournaling") out.push_back(r);
        }
        return out;
    }

    vtest::TempDir top;
    vtest::FakeBin bin;
    vtest::HttpRecorder journal;
    vtest::HttpRecorder push;
    vtest::ScopedLcdRecorder lcd;
    std::shared_ptr<const vesk::EncryptFile> container;

private:
    config::vornServer savedInfo_;
    std::shared_ptr<const vesk::EncryptFile> savedContainer_;
};

TEST_F(ImagingTest, AScanIsStoredEncryptedJournaledRemovedAndAnnounced) {
    // The length is explicit because the text holds a NUL: 8 bytes, the NUL, 4 letters and 0xff
    // make 14. Without it the string would end after "%PDF-1.4". Bytes like these show any step
    // that treats a scan as text.
    const std::string scan = std::string("%PDF-1.4\0scan\xff", 14);
    const fs::path file = deliver("kim", "scan01.pdf", scan);
    pollKim();

    auto copies = stored("kim");
    ASSERT_EQ(copies.size(), 1u);
    // The digits come from the time of storing, so only the shape of the name can be checked.
    EXPECT_TRUE(std::regex_match(copies[0].filename().string(), std::regex("kim_[0-9]+\\.pdf")))
        << copies[0];
    EXPECT_TRUE(container->IsEncryptedFile(copies[0].string()));
    EXPECT_EQ(decrypt(copies[0]), scan);
    EXPECT_FALSE(fs::exists(file));

    auto r = journal.requests();
    // Exactly one login and one upload, in this order, since the upload needs the session the
    // login yields.
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].path, "/selfLogin");
    EXPECT_EQ(r[0].contentType, "application/x-www-form-urlencoded");
    EXPECT_EQ(r[0].body, "");
    EXPECT_EQ(r[1].path, "/imagingJournaling");
    // This is the cookie SetUp gave the recorder; it can only have reached the monitor through the
    // login's answer.
    EXPECT_EQ(r[1].headers["cookie"], "vesksessionID=journal-session");
    EXPECT_EQ(r[1].fieldNames(), (std::vector<std::string>{"ext", "user_id"}));
    EXPECT_EQ(r[1].field("user_id"), "kim");
    EXPECT_EQ(r[1].field("ext"), ".pdf");
    ASSERT_EQ(r[1].files.size(), 1u);
    EXPECT_EQ(r[1].files[0].field, "file");
    EXPECT_EQ(r[1].files[0].fileName, "scan01.pdf");
    // The journaling service gets the plain bytes, while the copy checked above is encrypted.
    EXPECT_EQ(r[1].files[0].content, scan);

    auto pushes = push.requests();
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].path, "/push");
    EXPECT_EQ(pushes[0].field("userId"), "kim");
    // The domain is configured as "KELM" and appears in lower case inside the command. The line
    // feed at the end belongs to the message.
    EXPECT_EQ(pushes[0].field("message"),
              "{\"command\":\"imaging_kelm_incoming_files\",\"internal_push\":false}\n");
    EXPECT_EQ(lcd.lines(), (std::vector<vtest::LcdLine>{{"infoWhile", "kim has 1 scan files", lcdGreen, 0, 10}}));

    // One question for the file, with its full path as the only argument.
    auto calls = bin.calls("fuser");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{file.string()}));
}

TEST_F(ImagingTest, TwoScansOfOnePollMakeOneLineOnePushAndTwoUploads) {
    deliver("kim", "a.jpg", "first");
    deliver("kim", "b.tif", "second");
    pollKim();

    auto copies = stored("kim");
    ASSERT_EQ(copies.size(), 2u);
    // A stored name holds the user and a time, not the scan's own name, so it doesn't tell which
    // copy came from which file. Sorting the contents keeps the check independent of the order in
    // which the queue was worked off.
    std::vector<std::string> contents{decrypt(copies[0]), decrypt(copies[1])};
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(contents, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(uploads().size(), 2u);
    EXPECT_EQ(push.requests().size(), 1u);
    EXPECT_EQ(lcd.lines(), (std::vector<vtest::LcdLine>{{"infoWhile", "kim has 2 scan files", lcdGreen, 0, 10}}));
    EXPECT_TRUE(fs::is_empty(incoming("kim")));
}

// A busy file must leave no trace at all: no copy, no request, not even a login, and no LCD line.
// The second poll shows that the same file is taken as soon as the answer changes.
TEST_F(ImagingTest, ABusyScanWaitsUntilItIsFree) {
    const fs::path file = deliver("kim", "scan01.pdf", "being written");
    bin.fuserBusy("scan01");
    pollKim();
    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(stored("kim").empty());
    EXPECT_TRUE(journal.requests().empty());
    EXPECT_TRUE(push.requests().empty());
    EXPECT_TRUE(lcd.lines().empty());

    bin.fuserFree();
    pollKim();
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(stored("kim").size(), 1u);
}

TEST_F(ImagingTest, AFuserThatCannotAnswerCountsAsBusyWithAnErrorLine) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    // A file is free only on exit status 1 with nothing printed, and every case misses that
    // differently. The first has no program to start, the third gives status 0 though it names no
    // process, and the last dies by a signal, so it has no exit status.
    const Case cases[] = {
        {"missing", [&] { useFuserProgram((top / "no" / "fuser").string()); }},
        {"failing", [&] { bin.fuserFailing(); }},
        {"status 0 without process ids", [&] { bin.program("fuser", "", 0); }},
        {"killed", [&] { bin.hook("fuser", "kill -9 $$"); }},
    };
    const fs::path file = deliver("kim", "scan01.pdf", "scan");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases change either the program's name or the fake's behaviour, so both are reset first;
        // otherwise one case would leak into the next.
        bin.fuserFree();
        useFuserProgram("");
        c.arrange();
        // The tap is new for each case, so an error line from an earlier poll can't satisfy the
        // check below.
        vtest::OutputTap tap;
        pollKim();
        EXPECT_TRUE(fs::exists(file));
        EXPECT_TRUE(stored("kim").empty());
        EXPECT_TRUE(journal.requests().empty());
        EXPECT_NE(tap.text().find("Can't check whether the image file '" + file.string() + "' is in use"),
                  std::string::npos)
            << tap.text();
    }
}

// If a failure left its copy behind, every retry would add another one, which at one poll per 300
// ms would soon fill the private folder. One delivered file serves all cases, as none of them may
// remove it.
TEST_F(ImagingTest, AFailedJournalingKeepsTheScanAndLeavesNoCopy) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string warning;
    };
    const std::string path = incoming("kim").string() + "/scan01.pdf";
    // The answer's message ends the warning: "disk full" in the first case, nothing in the next
    // two. The last case breaks the login instead, and its different text tells which of the two
    // requests failed.
    const Case cases[] = {
        {"result false",
         [&] { journal.answerPath("/imagingJournaling", 200, "{\"message\":\"disk full\",\"result\":false}"); },
         "Failed to request journaling a file '" + path + "'. disk full"},
        {"answer without a result",
         [&] { journal.answerPath("/imagingJournaling", 200, "{}"); },
         "Failed to request journaling a file '" + path + "'. "},
        {"upload answer not JSON",
         [&] { journal.answerPath("/imagingJournaling", 500, "oops", "text/plain"); },
         "Failed to request journaling a file '" + path + "'. "},
        {"login answer not JSON",
         [&] { journal.answerPath("/selfLogin", 404, "not here", "text/plain"); },
         "Journaling server doesn't response! to journaling a file '" + path + "'"},
    };
    const fs::path file = deliver("kim", "scan01.pdf", "scan");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A case overrides one answer only, so both are set to success before it is arranged.
        journal.answerPath("/selfLogin", 200, okAnswer);
        journal.answerPath("/imagingJournaling", 200, okAnswer);
        c.arrange();
        vtest::OutputTap tap;
        pollKim();
        EXPECT_TRUE(fs::exists(file));
        EXPECT_EQ(vtest::readFile(file), "scan");
        EXPECT_TRUE(stored("kim").empty());
        EXPECT_NE(tap.text().find(c.warning), std::string::npos) << tap.text();
        EXPECT_NE(tap.text().find("WARNING"), std::string::npos);
    }
    // The push server was never reset, so this covers all four polls: a batch in which no file was
    // taken is not announced.
    EXPECT_TRUE(push.requests().empty());
    // Once the journaling service takes it, the scan goes.
    journal.answerPath("/selfLogin", 200, okAnswer);
    journal.answerPath("/imagingJournaling", 200, okAnswer);
    pollKim();
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(stored("kim").size(), 1u);
}

// Clients reach the storage root: one may move the private folders away and
// put a link to a folder of theirs in their place. A scan is stored only in
// the private folder itself, so it stays where it was delivered.
TEST_F(ImagingTest, AScanNeverGoesThroughALinkInPlaceOfThePrivateFolders) {
    const fs::path storage = top / "storage";
    fs::create_directories(storage / ".private" / "kim");
    fs::create_directories(storage / "team");
    fs::rename(storage / ".private", storage / "moved");
    fs::create_directory_symlink(storage / "team", storage / ".private");
    const fs::path file = deliver("kim", "scan01.pdf", "scan");
    pollKim();
    // Both places must stay empty: the link's target and the real folder, now under another name.
    // The absent upload further shows that a scan which can't be stored is not journaled either.
    EXPECT_TRUE(fs::is_empty(storage / "team"));
    EXPECT_TRUE(fs::is_empty(storage / "moved" / "kim"));
    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(uploads().empty());
    EXPECT_TRUE(push.requests().empty());
}

// Here no answer arrives at all, unlike the cases with unusable answers above, yet the scan must
// be kept in the same way.
TEST_F(ImagingTest, AnUnreachableJournalingServerKeepsTheScan) {
    const fs::path file = deliver("kim", "scan01.pdf", "scan");
    journal.refuse();
    pollKim();
    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(stored("kim").empty());
    EXPECT_TRUE(push.requests().empty());
}

TEST_F(ImagingTest, ARemoteJournalingHostGetsNoLogin) {
    // The address still leads to the same recorder, but the host is told apart by its name, so it
    // counts as remote: one request, and no session cookie on it.
    common.VornServerInfo.Imaging.JournalingServer = "127.0.0.1";
    deliver("kim", "scan01.pdf", "scan");
    pollKim();
    auto r = journal.requests();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].path, "/imagingJournaling");
    EXPECT_EQ(r[0].headers.count("cookie"), 0u);
    EXPECT_EQ(stored("kim").size(), 1u);
}

TEST_F(ImagingTest, AHangingJournalingServerEndsAtTheTimeLimit) {
    auto clock = std::make_shared<vesk::TestClock>(vesk::localDateTime(2026, 12, 15, 9, 0, 0));
    vesk::ScopedClock scoped(clock);
    // Without the login the first request is already the upload, so the wait for one request below
    // catches the call that hangs.
    common.VornServerInfo.Imaging.JournalingServer = "127.0.0.1";
    // The limit is in seconds and runs on the test clock: 29 s must not reach it, and 2 s more
    // make 31 and do.
    common.VornServerInfo.Imaging.JournalingTimeout = 30;
    const fs::path file = deliver("kim", "scan01.pdf", "scan");
    journal.hang();
    vtest::OutputTap tap;
    // The poll blocks on the server's answer, so it needs a thread of its own while this one moves
    // the clock.
    std::thread poll([&] { pollKim(); });
    // The clock may only move once the request is under way, or the steps could pass before the
    // wait has begun.
    ASSERT_TRUE(journal.waitForRequests(1));
    clock->advance(29s);
    // A moment of real time lets the polling thread react to the clock step before the file is
    // looked at.
    std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(fs::exists(file));
    clock->advance(2s);
    // The server is still hanging here, so the join returns only because the time limit ended the
    // request. Releasing the server first would let it end for another reason.
    poll.join();
    journal.release();
    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(stored("kim").empty());
    EXPECT_NE(tap.text().find("Failed to request journaling a file '" + file.string() + "'"), std::string::npos)
        << tap.text();
}

TEST_F(ImagingTest, ExtensionsComeFromTheFileNameOnly) {
    // Only dots in the last path component count. For "/in/kim/a.d/noext" a search over the whole
    // path would give ".d/noext" and so put a slash into the stored name. A leading or trailing
    // dot counts like any other.
    const std::pair<std::string, std::string> cases[] = {
        {"/in/kim/scan01.pdf", ".pdf"}, {"/in/kim/noext", ""},       {"/in/kim/a.d/noext", ""},
        {"/in/kim/a.b.c", ".c"},        {"/in/kim/.hidden", ".hidden"}, {"/in/kim/trail.", "."},
        {"plain.jpg", ".jpg"},
    };
    for (const auto& [path, ext] : cases) EXPECT_EQ(imagingExtension(path), ext) << path;

    deliver("kim", "a.d/noext", "no extension");
    pollKim();
    auto copies = stored("kim");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_TRUE(std::regex_match(copies[0].filename().string(), std::regex("kim_[0-9]+"))) << copies[0];
    ASSERT_EQ(uploads().size(), 1u);
    EXPECT_EQ(uploads()[0].field("ext"), "");
    // The upload names the file by its last component, without the subfolder "a.d".
    EXPECT_EQ(uploads()[0].files.at(0).fileName, "noext");
}

TEST_F(ImagingTest, ASubfoldersScansAreTakenAndTheSubfolderStays) {
    deliver("kim", "batch/x.png", "inner");
    deliver("kim", "batch/deeper/y.png", "deepest");
    deliver("kim", "top.png", "outer");
    pollKim();
    // stored() lists a single level, so the count of 3 shows that scans from three depths all land
    // directly in the user's private folder.
    EXPECT_EQ(stored("kim").size(), 3u);
    EXPECT_TRUE(fs::is_directory(incoming("kim") / "batch" / "deeper"));
    EXPECT_TRUE(fs::is_empty(incoming("kim") / "batch" / "deeper"));
    EXPECT_FALSE(fs::exists(incoming("kim") / "top.png"));
    EXPECT_EQ(uploads().size(), 3u);
}

TEST_F(ImagingTest, LinksInTheIncomingFolderAreNeverFollowed) {
    const fs::path outside = top / "outside";
    fs::create_directories(outside / "folder");
    vtest::writeFile(outside / "secret.txt", "secret");
    vtest::writeFile(outside / "folder" / "inner.txt", "inner");
    fs::create_directories(incoming("kim"));
    fs::create_symlink(outside / "secret.txt", incoming("kim") / "file-link.pdf");
    fs::create_symlink(outside / "folder", incoming("kim") / "folder-link");
    // Opening a pipe for reading normally blocks until a writer comes, so a monitor that tried it
    // could hang this test.
    ASSERT_EQ(::mkfifo((incoming("kim") / "pipe").c_str(), 0600), 0);

    pollKim();
    // A followed link would cost the outside file its life, as a scan is removed once it is
    // journaled.
    EXPECT_EQ(vtest::readFile(outside / "secret.txt"), "secret");
    EXPECT_EQ(vtest::readFile(outside / "folder" / "inner.txt"), "inner");
    EXPECT_TRUE(fs::is_symlink(incoming("kim") / "file-link.pdf"));
    EXPECT_TRUE(fs::is_symlink(incoming("kim") / "folder-link"));
    // The links and the pipe are dropped by the scan itself, before fuser is asked about any of
    // them.
    EXPECT_TRUE(bin.calls("fuser").empty());
    EXPECT_TRUE(journal.requests().empty());
    EXPECT_TRUE(stored("kim").empty());
}

TEST_F(ImagingTest, AFolderSwappedForALinkAfterTheScanIsNotFollowed) {
    const fs::path outside = top / "outside";
    fs::create_directories(outside);
    vtest::writeFile(outside / "a.pdf", "foreign");
    const fs::path file = deliver("kim", "sub/a.pdf", "scan");
    struct stat st {};
    // The status is taken before the swap, just as a scan would have recorded it, and is then
    // handed to processFile directly. That places the swap exactly between scan and processing,
    // which a real poll could hit only by chance.
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    fs::rename(incoming("kim") / "sub", incoming("kim") / "old");
    // The target holds a file of the same name, so the path still resolves; a plain open would
    // find "foreign" and succeed.
    fs::create_symlink(outside, incoming("kim") / "sub");

    checkIncoming monitor("kim", incoming("kim").string());
    vesk::Error err = monitor.processFile(file.string(), {st.st_size, st.st_dev, st.st_ino});
    EXPECT_TRUE(err);
    EXPECT_EQ(vtest::readFile(outside / "a.pdf"), "foreign");
    EXPECT_TRUE(journal.requests().empty());
    EXPECT_TRUE(stored("kim").empty());
}

TEST_F(ImagingTest, WithoutAContainerNothingIsTaken) {
    auto clock = std::make_shared<vesk::TestClock>(vesk::localDateTime(2026, 12, 15, 9, 0, 0));
    vesk::ScopedClock scoped(clock);
    common.encryptFile.store(nullptr);
    const fs::path file = deliver("kim", "scan01.pdf", "scan");
    checkIncoming monitor("kim", incoming("kim").string());
    monitor.start();
    // The first sleep means the first poll is over, and the second sleep means the same for the
    // next one. Only then does it say anything that fuser was never called.
    ASSERT_TRUE(clock->waitForSleepCalls(1));
    clock->advance(300ms);
    ASSERT_TRUE(clock->waitForSleepCalls(2));
    EXPECT_TRUE(bin.calls("fuser").empty());
    EXPECT_TRUE(fs::exists(file));
    // processFile refuses on its own too, so a container that vanishes after the loop's check
    // doesn't lead to a plain copy.
    EXPECT_TRUE(monitor.processFile(file.string(), {}));

    // The first login makes the container: the next poll takes the scan.
    common.encryptFile.store(container);
    clock->advance(300ms);
    // The push closes the batch, so when it arrives the scan has already been stored and removed.
    ASSERT_TRUE(push.waitForRequests(1));
    monitor.requestStop();
    monitor.join();
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(stored("kim").size(), 1u);
}

TEST_F(ImagingTest, UserIDsThatAreNoSingleNameGetNothingMadeOrRemoved) {
    vtest::AdminTables admin(common.db);
    fs::create_directories(top / "x");
    vtest::writeFile(top / "x" / "keep", "keep");
    // Joined to the incoming root, "../x" is the folder holding "keep", "" and "." are the root
    // itself and ".." is its parent. Removing a user with such an ID would delete far more than
    // one user's folder.
    for (const std::string id : {"../x", "a/b", "", ".", "..", "/abs"}) {
        SCOPED_TRACE(id);
        vtest::OutputTap tap;
        imagingAddUser(id);
        imagingRemoveUser(id);
        EXPECT_NE(tap.text().find("can't name an image incoming folder"), std::string::npos);
    }
    EXPECT_EQ(vtest::readFile(top / "x" / "keep"), "keep");
    EXPECT_TRUE(fs::is_empty(top / "in"));
    EXPECT_TRUE(fs::exists(top / "in"));
    {
        // The block ends the lock before imagingMonitoring below, which changes the registry under
        // the same mutex; holding on to it would deadlock.
        std::lock_guard lock(imaging.checkIncomingsSync);
        EXPECT_TRUE(imaging.checkIncomings.empty());
    }

    admin.addUser(vtest::applianceUser("../x", "pw", 1));
    admin.addUser(vtest::applianceUser("kim", "pw", 1));
    bin.fuserBusy();
    // The unusable ID now comes from the user table. It is passed over without keeping kim from
    // getting a monitor.
    imagingMonitoring();
    EXPECT_EQ(vtest::readFile(top / "x" / "keep"), "keep");
    std::lock_guard lock(imaging.checkIncomingsSync);
    EXPECT_EQ(imaging.checkIncomings.size(), 1u);
    EXPECT_EQ(imaging.checkIncomings.count("kim"), 1u);
}

TEST_F(ImagingTest, MonitorsAreMadeReplacedRemovedAndStopped) {
    auto clock = std::make_shared<vesk::TestClock>(vesk::localDateTime(2026, 12, 15, 9, 0, 0));
    vesk::ScopedClock scoped(clock);
    vtest::AdminTables admin(common.db);
    admin.addUser(vtest::applianceUser("kim", "pw", 0));
    admin.addUser(vtest::applianceUser("lee", "pw", 1));
    fs::create_directories(incoming("lee"));
    deliver("lee", "early.pdf", "early");

    vtest::OutputTap tap;
    imagingMonitoring();
    // kim's folder was missing: made, given to "ftp", warned about.
    struct stat st {};
    ASSERT_EQ(::stat(incoming("kim").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ftpUid);
    EXPECT_EQ(st.st_gid, ftpGid);
    EXPECT_TRUE(tap.waitFor("The image incoming path '" + incoming("kim").string() +
                            "' for the user 'kim' that is not exists, so we created it"));
    EXPECT_EQ(tap.text().find("for the user 'lee' that is not exists"), std::string::npos);
    // Holding the pointer keeps the replaced monitor alive after the registry drops it. Its stop
    // state can still be read, and its address can't be reused by the new one, so the comparison
    // below means something.
    std::shared_ptr<checkIncoming> kim;
    {
        std::lock_guard lock(imaging.checkIncomingsSync);
        ASSERT_EQ(imaging.checkIncomings.size(), 2u);
        kim = imaging.checkIncomings.at("kim");
        EXPECT_EQ(imaging.checkIncomings.at("lee")->checkPath, incoming("lee").string());
    }
    // lee's monitor runs and takes the scan that waited.
    ASSERT_TRUE(push.waitForRequests(1));
    // The push follows the storing, so the copy can be counted right away without waiting again.
    EXPECT_EQ(push.requests()[0].field("userId"), "lee");
    EXPECT_EQ(stored("lee").size(), 1u);

    // Adding a user again replaces the monitor and gives the folder to "ftp" again.
    ASSERT_EQ(::chown(incoming("kim").c_str(), 0, 0), 0);
    // The folder was just given back to root, so the owner check below passes only if adding a
    // user also hands over a folder that already exists.
    imagingAddUser("kim");
    EXPECT_TRUE(kim->stopRequested());
    ASSERT_EQ(::stat(incoming("kim").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ftpUid);
    {
        std::lock_guard lock(imaging.checkIncomingsSync);
        ASSERT_EQ(imaging.checkIncomings.count("kim"), 1u);
        EXPECT_NE(imaging.checkIncomings.at("kim"), kim);
    }

    // Removing a user stops the monitor and removes the folder with its files.
    bin.fuserBusy();
    // fuser had to report busy before this delivery: kim's new monitor is running and could
    // otherwise take the scan, leaving no file for the removal to deal with.
    deliver("kim", "sub/left.pdf", "left");
    imagingRemoveUser("kim");
    EXPECT_FALSE(fs::exists(incoming("kim")));
    {
        std::lock_guard lock(imaging.checkIncomingsSync);
        EXPECT_EQ(imaging.checkIncomings.count("kim"), 0u);
        EXPECT_EQ(imaging.checkIncomings.size(), 1u);
    }

    std::shared_ptr<checkIncoming> lee;
    {
        std::lock_guard lock(imaging.checkIncomingsSync);
        lee = imaging.checkIncomings.at("lee");
    }
    stopImagingMonitoring();
    EXPECT_TRUE(lee->stopRequested());
    std::lock_guard lock(imaging.checkIncomingsSync);
    EXPECT_TRUE(imaging.checkIncomings.empty());
}

TEST_F(ImagingTest, NothingHappensWithImagingOff) {
    common.VornServerInfo.Imaging.Enable = false;
    vtest::AdminTables admin(common.db);
    admin.addUser(vtest::applianceUser("kim", "pw", 1));
    imagingMonitoring();
    imagingAddUser("lee");
    // Each call has something to act on: kim is in the user table and now has a folder, and lee
    // has none. The folders therefore show that neither adding nor removing did anything.
    fs::create_directories(incoming("kim"));
    imagingRemoveUser("kim");
    EXPECT_TRUE(fs::exists(incoming("kim")));
    EXPECT_FALSE(fs::exists(incoming("lee")));
    std::lock_guard lock(imaging.checkIncomingsSync);
    EXPECT_TRUE(imaging.checkIncomings.empty());
}

TEST_F(ImagingTest, AFailedFtpLookupIsRaised) {
    useFtpUserLookup([] { return vesk::Result<ftpIds>{{}, vesk::fail("user: unknown user ftp")}; });
    vtest::OutputTap tap;
    EXPECT_ANY_THROW(imagingAddUser("kim"));
    EXPECT_ANY_THROW(imagingMonitoring());
    // Taking the lock also shows that both exceptions released it; a mutex left locked would hang
    // the test here.
    std::lock_guard lock(imaging.checkIncomingsSync);
    EXPECT_TRUE(imaging.checkIncomings.empty());
}

}  // namespace
}  // namespace vorn
