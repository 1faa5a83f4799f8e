// General request jobs against the HTTP recorder standing in for the push
// server: their messages, checks, work and rows.

#include "vornserver/files/processRequest.h"

#include <gtest/gtest.h>
#include <minizip/unzip.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "testing/folderFlipper.h"
#include "testing/adminTables.h"
#include "testing/httpRecorder.h"
#include "testing/pauseClock.h"
#include "testing/server.h"
#include "testing/serverTr.h"
#include "testing/tempdir.h"
#include "vornserver/core/common.h"
#include "vornserver/files/trGeneralRequest.h"
#include "vornserver/hq/sharedState.h"
#include "vornserver/protocol/session.h"
#include "vornserver/state/holdfile.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// One message as the recorder got it: parsed for comparing single keys, and as raw text, since
// parsing undoes escapes and drops the spacing and the closing newline.
struct pushed {
    nlohmann::json message;
    std::string text;
};

// Sends jobs through the GRQ1 handler as user "kim" and collects what they post. The
// configuration, the secret folder tables and the hold and lock state are shared by the whole
// process, so SetUp points them at this test and TearDown puts back what would leak into the next
// one.
class JobTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = vtest::serverEnv().storageRoot;
        // The storage root is shared, so each test works in a folder named after the process and
        // itself, such as "/jobs_4711_TheStartMessageBytes". `base` is the path as the server
        // names it; `root + base` is where it lies on disk.
        base = "/jobs_" + std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(root + base);
        // Tests that insert into the secret folder tables call this again at their end.
        vtest::secretFolderTables(common.db);
        // The copy must be taken before the push settings below are changed, as TearDown restores
        // the whole configuration from it.
        saved = common.VornServerInfo;
        auto& push = common.VornServerInfo.PushInfo;
        push.ServerAddress = "127.0.0.1";
        // The recorder is already listening when SetUp runs, so its port can be entered here. This
        // has to happen before a job is made, because the job's push URL is built from server
        // address and port.
        push.Port = push_.port();
        push.Domain = "example.org";
        s.userID = "kim";
        s.orgID = "O1";
        s.corporationID = "C1";
        s.folderID = "F1";
        s.clientAddress = "127.0.0.1:5";
        s.logined = true;
    }
    // Waiting comes first: a job is a detached task that may still be using the configuration and
    // the recorder, which is destroyed after this. Holds and locks of "other" are released here
    // too, so a test that stops halfway leaves none behind.
    void TearDown() override {
        waitForProcessRequests();
        common.VornServerInfo = saved;
        releaseHoldFiles("other");
        unlockAllFiles("other");
    }

    // Starts the job through GRQ1 and waits for its end.
    void run(const std::string& command, const nlohmann::json& param) { runText(command, param.dump()); }
    // The answer "1" with "success" says no more than that the job has started; even a parameter
    // that does not decode gets it. How the job ended is learned from its finish message, which is
    // complete only after the wait. A failed ASSERT in here leaves this helper, not the calling
    // test.
    void runText(const std::string& command, const std::string& param) {
        trGeneralRequest t;
        ASSERT_TRUE(vtest::runTr(t, s, "GRQ1", {vtest::text(command), vtest::text("7"), vtest::text(param)}));
        EXPECT_EQ(t.result.v, "1") << t.resultText.v;
        EXPECT_EQ(t.resultText.v, "success");
        waitForProcessRequests();
    }
    // Checks the address fields of each post on the way. The recorder is not emptied between runs,
    // so after a second run the list still begins with the messages of the first; tests with
    // several runs look at the last message or compare sizes.
    std::vector<pushed> messages() const {
        std::vector<pushed> out;
        for (const auto& r : push_.requests()) {
            EXPECT_EQ(r.path, "/push");
            EXPECT_EQ(r.field("domain"), "example.org");
            EXPECT_EQ(r.field("userId"), "kim");
            out.push_back({nlohmann::json::parse(r.field("message")), r.field("message")});
        }
        return out;
    }
    // The finish must be the last message posted. With no messages at all the failure is recorded
    // and a null value returned, instead of calling back() on an empty vector.
    nlohmann::json finish() const {
        auto all = messages();
        EXPECT_FALSE(all.empty());
        if (all.empty()) return {};
        EXPECT_EQ(all.back().message["response_type"], "finish");
        return all.back().message;
    }
    // `rel` starts with a slash and is taken below the test's own folder. The returned path is the
    // one on disk, as the hold and lock calls in these tests take it, not the server path that
    // goes into a job's parameters.
    std::string file(const std::string& rel, const std::string& content = "x") {
        fs::create_directories(fs::path(root + base + rel).parent_path());
        vtest::writeFile(root + base + rel, content);
        return root + base + rel;
    }
    // The count starts at -1 so that a query that fails cannot pass for one that found 0 rows.
    int64_t rows(const std::string& sql, const std::string& arg) {
        int64_t n = -1;
        EXPECT_FALSE(common.db.QueryRow(sql, arg).Scan(n));
        return n;
    }

    vtest::HttpRecorder push_;
    // Both forms occur in the tables: data_log is queried by server path (`base + ...`),
    // trash_info by the path on disk (`root + base + ...`).
    std::string root, base;
    session s;
    config::vornServer saved;
};

// Command names are matched with their case: "Copy" is unknown although "copy" exists. The handler
// itself still succeeds and puts the refusal into its result fields.
TEST_F(JobTest, AnUnknownCommandIsRefusedAndAnEmptyParameterObjectFinishesAtOnce) {
    trGeneralRequest t;
    ASSERT_TRUE(vtest::runTr(t, s, "GRQ1", {vtest::text("Copy"), vtest::text("7"), vtest::text("{}")}));
    EXPECT_EQ(t.result.v, "0");
    EXPECT_NE(t.resultText.v.find("Can't recognize the command"), std::string::npos);

    // An empty object decodes, so this job gets past the decoding and fails in its own check of
    // the parameters. That check precedes the start message, which is why a single finish arrives.
    run("copy", nlohmann::json::object());
    auto all = messages();
    ASSERT_EQ(all.size(), 1u);
    // The whole object is compared, so an added or missing key fails as well. The instance ID
    // comes back as the text "7", not as a number.
    EXPECT_EQ(all[0].message, (nlohmann::json{{"command", "copy"},
                                              {"error_code", 1},
                                              {"instance_id", "7"},
                                              {"internal_push", true},
                                              {"message", "Invalid parameters"},
                                              {"path", ""},
                                              {"response_type", "finish"},
                                              {"result", false}}));
}

// In contrast to the empty object, text that does not decode raises a failure that reaches the
// job's guard: a critical log line and no message. runText waits for the end of the job, so the
// line is written before the capture is closed.
TEST_F(JobTest, AParameterThatIsNoJsonSendsNothing) {
    testing::internal::CaptureStdout();
    runText("copy", "not json");
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(push_.requests().empty());
    EXPECT_NE(log.find("CRITICAL"), std::string::npos) << log;
}

// The job is built and called directly, without a task, to pin the exact bytes: keys in
// alphabetical order, no spaces, and a closing newline.
TEST_F(JobTest, TheStartMessageBytes) {
    processRequest job = newProcessRequest("kim", "C1", "F1", "O1", "a", "copy", "7", "{}");
    job.sendPushStart(3);
    ASSERT_EQ(push_.requests().size(), 1u);
    EXPECT_EQ(push_.requests()[0].field("message"),
              "{\"command\":\"copy\",\"count\":3,\"instance_id\":\"7\",\"internal_push\":true,\"response_type\":"
              "\"start\"}\n");
    // Texts of clients are escaped where a page might embed them.
    job.instanceID = "<&>";
    job.sendPushNotify("a", "");
    // The raw field is searched because parsing would turn the escapes back into "<&>". Index 1 is
    // the second post of this test, after the start message.
    EXPECT_NE(push_.requests()[1].field("message").find("\\u003c\\u0026\\u003e"), std::string::npos);
}

// The path loses the prefix (storage root plus base path) and gets the drive in front: with prefix
// <root>/users/kim, <root>/users/kim/docs/a.txt leaves "/docs/a.txt" and becomes "X:/docs/a.txt".
// A letter that already has its colon gets no second one, and the prefix itself becomes the bare
// drive "Y:".
TEST_F(JobTest, ClientPathsOnEitherDrive) {
    processRequest job = newProcessRequest("kim", "C1", "F1", "O1", "a", "copy", "7", "{}");
    struct Case {
        std::string letter, path, client;
    } cases[] = {
        {"X", root + "/users/kim/docs/a.txt", "X:/docs/a.txt"},
        {"X:", root + "/users/kim/docs/a.txt", "X:/docs/a.txt"},
        {"Y", root + "/users/kim", "Y:"},
    };
    for (const Case& c : cases) {
        requestNotify n = newNotify(&job, c.letter, "Z", "/users/kim", "/shared");
        EXPECT_EQ(n.getClientPath(c.path), c.client) << c.letter;
        EXPECT_EQ(n.getClientTargetPath(root + "/shared/b"), "Z:/b");
        EXPECT_EQ(n.getClientTargetPath(""), "");
    }
    requestNotify n = newNotifyEx(&job, "X", "/users/kim");
    // The prefix ends in "/users/kim", ten characters at least, so "/short" with its six cannot
    // contain it and is raised rather than cut.
    EXPECT_THROW(n.getClientPath("/short"), vesk::Failure);
}

// The requested destination names the new folder itself ("/docs" below the target base), not the
// folder it goes into. The source has two files and an empty folder, so a count of 2 shows that
// folders are left out of it, while the empty folder must still be created.
TEST_F(JobTest, ACopyCountsFilesOnlyAndNotifiesEachOnTheTargetDrive) {
    file("/src/docs/a.txt", "aaa");
    file("/src/docs/b.txt", "bbbb");
    fs::create_directories(root + base + "/src/docs/empty");
    fs::create_directories(root + base + "/dst");
    run("copy", {{"drive_letter", "X"},
                 {"target_drive_letter", "Y:"},
                 {"base_path", base + "/src"},
                 {"target_base_path", base + "/dst"},
                 {"paths", {{{"source_path", "/docs"}, {"dest_path", "/docs"}}}}});
    auto all = messages();
    // One start, one message for each of the two files and one finish: 1 + 2 + 1 = 4.
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].message["count"], 2);
    EXPECT_EQ(all[1].message["path"], "X:/docs/a.txt");
    EXPECT_EQ(all[1].message["dest_path"], "Y:/docs/a.txt");
    EXPECT_EQ(all[2].message["dest_path"], "Y:/docs/b.txt");
    EXPECT_EQ(all[3].message["result"], true);
    EXPECT_EQ(vtest::readFile(root + base + "/dst/docs/b.txt"), "bbbb");
    EXPECT_TRUE(fs::is_directory(root + base + "/dst/docs/empty"));
    // The row carries the requested path in server form, without the storage root.
    EXPECT_EQ(rows("select count(*) from data_log where dl_filepath = ? and dl_type = 'CP'", base + "/src/docs"), 1);
}

// Each case must end with the finish message alone: the checks run before the start message, so
// the client sees no start for a copy that is refused here.
TEST_F(JobTest, CopyRefusalsComeBeforeAnythingIsDone) {
    file("/src/a.txt");
    fs::create_directories(root + base + "/dst");
    const nlohmann::json common_ = {{"drive_letter", "X"},
                                    {"target_drive_letter", "Y"},
                                    {"base_path", base},
                                    {"target_base_path", base}};
    struct Case {
        std::string source, dest;
        int code;
    } cases[] = {
        {"/src", "/src/inner", 1},        // into itself
        {"/../../etc", "/dst/x", 1},      // out of the root
        {"/src/a.txt", "/dst/locked", 4},  // a destination locked by another user
    };
    file("/dst/locked");
    // A lock belongs to a client session, so the other user needs one before lockFile can succeed.
    // It is unregistered at the end of the test.
    const std::string otherSession = registerClientSession("other", "127.0.0.1:2", "", "");
    ASSERT_GE(lockFile(root + base + "/dst/locked", "other", otherSession, false), 1);
    for (const Case& c : cases) {
        nlohmann::json param = common_;
        param["paths"] = {{{"source_path", c.source}, {"dest_path", c.dest}}};
        // Messages pile up over the cases, so the number before the run is kept and exactly one
        // more is expected after it.
        const size_t before = push_.requests().size();
        run("copy", param);
        auto all = messages();
        ASSERT_EQ(all.size(), before + 1) << c.source;  // the finish alone
        EXPECT_EQ(all.back().message["error_code"], c.code) << c.source;
        EXPECT_FALSE(fs::exists(root + base + "/src/inner"));
        // Checked after each case: the locked file must still hold the "x" that file() wrote by
        // default.
        EXPECT_EQ(vtest::readFile(root + base + "/dst/locked"), "x");
    }
    unregisterClientSession(otherSession);
}

// A copy judges its destination again when it puts each file in place: one
// that another user opened for writing while the copy ran keeps what he
// wrote, and the job fails as for a held file; a replaced file keeps its
// users' extended attributes.
TEST_F(JobTest, ACopyNeverReplacesAFileOpenedForWritingMeanwhile) {
    file("/src/docs/a.txt", "aaa");
    file("/src/docs/d.txt", "B-COPIED-THIS");
    const std::string dest = file("/dst/docs/d.txt", "OLD");
    // Set on the old destination file. The copy puts another file in its place, so the attribute
    // survives only if it is carried over before the exchange.
    ASSERT_EQ(::setxattr(dest.c_str(), "user.label", "blue", 4, 0), 0);
    const nlohmann::json param = {{"drive_letter", "X"},
                                  {"target_drive_letter", "Y"},
                                  {"base_path", base + "/src"},
                                  {"target_base_path", base + "/dst"},
                                  {"paths", {{{"source_path", "/docs"}, {"dest_path", "/docs"}}}}};
    // The first round has the other user step in, the second is the control without him. In the
    // second round the destination starts with "A-WROTE-THIS" from the first, and the copy must
    // replace it.
    for (const bool opened : {true, false}) {
        SCOPED_TRACE(opened);
        // The recorder stands in for the clock while `scoped` lives, which gives the test a fixed
        // point inside the running copy. It has to be in place before run() starts the job.
        auto clock = std::make_shared<vtest::PauseRecorder>();
        vesk::ScopedClock scoped(clock);
        // After a.txt, before d.txt: another user opens d.txt for writing and writes.
        clock->onPause([&](size_t n) {
            if (n != 1 || !opened) return;
            // The hold is reserved before the bytes are written. The copy has judged the
            // destination at its start, when there was no hold, so only the second judgement in
            // commitCopy can notice this one.
            EXPECT_TRUE(reserveWriteHoldFile(77, "other", dest));
            vtest::writeFile(dest, "A-WROTE-THIS");
        });
        run("copy", param);
        const nlohmann::json end = finish();
        EXPECT_EQ(end["result"], !opened);
        EXPECT_EQ(vtest::readFile(dest), opened ? "A-WROTE-THIS" : "B-COPIED-THIS");
        if (opened) {
            EXPECT_EQ(end["error_code"], 3);
            EXPECT_EQ(end["message"], "Some file held by the other process");
            // The refused path is the destination, given on the client's target drive, not the
            // source.
            EXPECT_EQ(end["path"], "Y:/docs/d.txt");
            // Without this the hold would last into the control round and that copy would be
            // refused too.
            releaseHoldFile(77);
        }
        std::string label(16, '\0');
        // getxattr returns the length, here 4, or -1 on failure. The buffer is longer than the
        // value, so it is cut to that length; a missing attribute compares as an empty text.
        const ssize_t n = ::getxattr(dest.c_str(), "user.label", label.data(), label.size());
        EXPECT_EQ(n > 0 ? label.substr(0, static_cast<size_t>(n)) : "", "blue");
        // Holds for both endings: a refused commit has to clear away its temporary file just as a
        // completed one leaves none.
        EXPECT_TRUE(vtest::temporaryFiles(root + base).empty());
    }
}

TEST_F(JobTest, AMoveWhoseSecondSourceIsHeldMovesNothing) {
    for (const char* name : {"/a.txt", "/b.txt", "/c.txt"}) file(name);
    fs::create_directories(root + base + "/to");
    // A read hold of another user is enough to stop a move. It lies on the second of three
    // sources, so a job that checked each file just before moving it would already have moved
    // a.txt.
    holdFile(55, holdfile::ReadHold, root + base + "/b.txt", "other", false);
    nlohmann::json paths = nlohmann::json::array();
    for (const char* name : {"/a.txt", "/b.txt", "/c.txt"}) paths.push_back({{"source_path", name}, {"dest_path", std::string("/to") + name}});
    run("move", {{"drive_letter", "X"},
                 {"target_drive_letter", "X"},
                 {"base_path", base},
                 {"target_base_path", base},
                 {"paths", paths}});
    releaseHoldFile(55);
    auto all = messages();
    // Start and finish, with no file message between. The start is posted here, unlike with the
    // refused copies, so the holds are checked after it but before the first file moves.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].message["count"], 3);
    EXPECT_EQ(all[1].message["error_code"], 3);
    EXPECT_EQ(all[1].message["path"], "X:/b.txt");
    EXPECT_EQ(all[1].message["result"], false);
    EXPECT_TRUE(fs::exists(root + base + "/a.txt"));
    EXPECT_TRUE(fs::is_empty(root + base + "/to"));

    // Without the hold the three move, with their rows.
    run("move", {{"drive_letter", "X"},
                 {"target_drive_letter", "X"},
                 {"base_path", base},
                 {"target_base_path", base},
                 {"paths", paths}});
    // The messages of the refused run are still in the recorder; finish() takes the last one,
    // which belongs to this run.
    EXPECT_EQ(finish()["result"], true);
    EXPECT_TRUE(fs::exists(root + base + "/to/c.txt"));
    EXPECT_FALSE(fs::exists(root + base + "/a.txt"));
    EXPECT_EQ(rows("select count(*) from data_log where dl_filepath = ? and dl_type = 'MV'", base + "/a.txt"), 1);
}

TEST_F(JobTest, ARemoveGoesIntoTheTrashUnderAFreeName) {
    file("/a.txt", "new");
    file("/trash/a.txt", "old");
    nlohmann::json param = {{"drive_letter", "X"},
                            {"base_path", base},
                            {"folder_id", "12"},
                            {"trash_id", "34"},
                            {"trash_folder", base + "/trash"},
                            {"paths", {{{"path", "/a.txt"}}}}};
    run("remove", param);
    EXPECT_EQ(finish()["result"], true);
    // The name was taken, so the number goes in front of the extension: "a.txt" becomes
    // "a(1).txt", and the older file in the trash keeps its name and content.
    EXPECT_EQ(vtest::readFile(root + base + "/trash/a(1).txt"), "new");
    EXPECT_EQ(vtest::readFile(root + base + "/trash/a.txt"), "old");
    std::string tiPath, destID;
    // The row holds what a later restore needs: ti_path is the name within the trash folder,
    // changed by the renaming, while the old place is kept as the full path on disk together with
    // the folder ID from the request.
    ASSERT_FALSE(common.db
                     .QueryRow("select ti_path, ti_destid from trash_info where ti_destpath = ?", root + base + "/a.txt")
                     .Scan(tiPath, destID));
    EXPECT_EQ(tiPath, "a(1).txt");
    EXPECT_EQ(destID, "12");
    auto all = messages();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1].message["path"], "X:/a.txt");
    // A remove job has no target drive to convert to, so its messages carry "." as the
    // destination.
    EXPECT_EQ(all[1].message["dest_path"], ".");

    // No trash folder: the remove job's own code for invalid parameters.
    param.erase("trash_folder");
    run("remove", param);
    EXPECT_EQ(finish()["error_code"], 6);

    // An entry climbing out of the root: invalid argument, nothing touched.
    file("/b.txt");
    param["trash_folder"] = base + "/trash";
    // The good entry comes first on purpose: b.txt staying in place shows that the whole list is
    // judged before anything is moved.
    param["paths"] = {{{"path", "/b.txt"}}, {{"path", "/../../../etc/hostname"}}};
    run("remove", param);
    EXPECT_EQ(finish()["error_code"], 1);
    EXPECT_TRUE(fs::exists(root + base + "/b.txt"));
}

// The start message is posted before any work, and a failed post is raised, so the guard ends the
// job with the file still in place. GRQ1 nevertheless answers "success", as it does not wait for
// the push server.
TEST_F(JobTest, AnUnreachablePushServerStopsTheJobBeforeAnyWork) {
    file("/a.txt");
    fs::create_directories(root + base + "/to");
    push_.refuse();
    testing::internal::CaptureStdout();
    run("move", {{"drive_letter", "X"},
                 {"target_drive_letter", "X"},
                 {"base_path", base},
                 {"target_base_path", base},
                 {"paths", {{{"source_path", "/a.txt"}, {"dest_path", "/to/a.txt"}}}}});
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(fs::exists(root + base + "/a.txt"));
    EXPECT_NE(log.find("CRITICAL"), std::string::npos) << log;
}

// The entries of an archive in order, with whether each carries the UTF-8 flag.
std::vector<std::pair<std::string, unz_file_info64>> entries(const std::string& zip) {
    std::vector<std::pair<std::string, unz_file_info64>> out;
    unzFile f = unzOpen64(zip.c_str());
    // A missing archive is recorded as a failure here and gives an empty list, so the caller's
    // comparison fails instead of minizip being handed a null handle.
    EXPECT_NE(f, nullptr);
    if (!f) return out;
    for (int r = unzGoToFirstFile(f); r == UNZ_OK; r = unzGoToNextFile(f)) {
        unz_file_info64 info{};
        // minizip ends the name with a zero only when it is shorter than the buffer, so the entry
        // names in these tests have to stay below 512 bytes.
        char name[512];
        unzGetCurrentFileInfo64(f, &info, name, sizeof name, nullptr, 0, nullptr, 0);
        out.emplace_back(name, info);
    }
    unzClose(f);
    return out;
}

TEST_F(JobTest, CompressWritesEveryItemInOrderAndOverwritesAnOldArchive) {
    file("/docs/a.txt", "aaaa");
    file("/docs/sub/b.txt", "bb");
    file("/c.txt", "c");
    file("/보고서.txt", "k");
    file("/out.zip", std::string(10000, 'z'));  // an old archive is replaced, not appended to
    run("compress", {{"drive_letter", "X"},
                     {"base_path", base},
                     {"output", "/out.zip"},
                     {"paths", {{{"path", "docs"}}, {{"path", "c.txt"}}, {{"path", "보고서.txt"}}}}});
    auto all = messages();
    // The two sixes differ in kind. The count covers entries, folders included: docs, docs/a.txt,
    // docs/sub, docs/sub/b.txt, c.txt and 보고서.txt. The messages are one start, one for each of the
    // four files and one finish; folders get no message of their own.
    ASSERT_EQ(all.size(), 6u);
    EXPECT_EQ(all[0].message["count"], 6);
    EXPECT_EQ(all[1].message["path"], "docs/a.txt");
    EXPECT_EQ(all[2].message["path"], "docs/sub/b.txt");
    EXPECT_EQ(all[3].message["path"], "c.txt");
    EXPECT_EQ(all[1].message["dest_path"], ".");
    EXPECT_EQ(all.back().message["result"], true);

    auto got = entries(root + base + "/out.zip");
    std::vector<std::string> names;
    for (const auto& [name, info] : got) {
        names.push_back(name);
        // Method 8 is deflate, and it is expected of the folder entries too.
        EXPECT_EQ(info.compression_method, 8u) << name;
        // Bit 11 of the general purpose flags declares the name to be UTF-8. It is set just for
        // the name that is not plain ASCII.
        EXPECT_EQ((info.flag & (1u << 11)) != 0, name == "보고서.txt") << name;
        // The high byte of the version field names the host system, and 3 is Unix. It tells
        // unpackers to read the upper 16 bits of the external attributes as a file mode, which the
        // checks below rely on.
        EXPECT_EQ(info.version >> 8, 3u) << name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"docs", "docs/a.txt", "docs/sub", "docs/sub/b.txt", "c.txt",
                                               "보고서.txt"}));
    // 0x10 is the MS-DOS directory bit in the lower half of the attributes. The folder names carry
    // no trailing slash here, so this bit and the Unix mode mark them as folders.
    EXPECT_TRUE(got[0].second.external_fa & 0x10);
    EXPECT_TRUE(S_ISDIR(got[0].second.external_fa >> 16));
    EXPECT_TRUE(S_ISREG(got[1].second.external_fa >> 16));
    EXPECT_EQ(got[1].second.uncompressed_size, 4u);
    EXPECT_EQ(rows("select count(*) from data_log where dl_destpath = 'out.zip' and dl_type = 'CX' and dl_filepath like ?",
                   base + "/%"),
              4);
}

TEST_F(JobTest, CompressNamesNestedRequestsAndStopsAtAMissingItem) {
    file("/x/docs/a.txt", "a");
    run("compress", {{"drive_letter", "X"},
                     {"base_path", base},
                     {"output", "/out.zip"},
                     {"paths", {{{"path", "x/docs"}}}}});
    std::vector<std::string> names;
    for (const auto& [name, info] : entries(root + base + "/out.zip")) names.push_back(name);
    // The requested folder is entered under its last name part, "docs", while what lies below it
    // keeps its path from the base, "x/docs/a.txt".
    EXPECT_EQ(names, (std::vector<std::string>{"docs", "x/docs/a.txt"}));

    file("/c.txt", "c");
    // A missing item is found when its turn comes, not beforehand. c.txt is already packed by
    // then, and the archive is still closed properly, so it can be read and holds that one entry.
    run("compress", {{"drive_letter", "X"},
                     {"base_path", base},
                     {"output", "/out2.zip"},
                     {"paths", {{{"path", "c.txt"}}, {{"path", "gone.txt"}}}}});
    auto last = finish();
    EXPECT_EQ(last["error_code"], 5);
    EXPECT_EQ(last["message"], "Can't open the source file to compress");
    names.clear();
    for (const auto& [name, info] : entries(root + base + "/out2.zip")) names.push_back(name);
    EXPECT_EQ(names, std::vector<std::string>{"c.txt"});
}

TEST_F(JobTest, CompressLeavesLinksOut) {
    vtest::TempDir outside;
    vtest::writeFile(outside.path() / "secret.txt", "outside");
    file("/docs/a.txt", "a");
    ASSERT_EQ(::symlink(outside.path().c_str(), (root + base + "/docs/out").c_str()), 0);
    run("compress", {{"drive_letter", "X"},
                     {"base_path", base},
                     {"output", "/out.zip"},
                     {"paths", {{{"path", "docs"}}}}});
    std::vector<std::string> names;
    for (const auto& [name, info] : entries(root + base + "/out.zip")) names.push_back(name);
    // Neither the link itself nor anything behind it may show up; "docs/out" is missing
    // altogether, not stored as an empty entry.
    EXPECT_EQ(names, (std::vector<std::string>{"docs", "docs/a.txt"}));
}

// The entries of an archive with their content.
std::vector<std::pair<std::string, std::string>> contents(const std::string& zip) {
    std::vector<std::pair<std::string, std::string>> out;
    unzFile f = unzOpen64(zip.c_str());
    if (!f) return out;
    for (int r = unzGoToFirstFile(f); r == UNZ_OK; r = unzGoToNextFile(f)) {
        char name[512];
        unzGetCurrentFileInfo64(f, nullptr, name, sizeof name, nullptr, 0, nullptr, 0);
        std::string content;
        if (unzOpenCurrentFile(f) == UNZ_OK) {
            char buf[256];
            // unzReadCurrentFile returns the bytes read, 0 at the end and a negative value on an
            // error, so the loop stops on both.
            for (int n; (n = unzReadCurrentFile(f, buf, sizeof buf)) > 0;) content.append(buf, size_t(n));
            unzCloseCurrentFile(f);
        }
        out.emplace_back(name, content);
    }
    unzClose(f);
    return out;
}

// Registers `folder` as a secret folder that only "other" may enter.
void registerSecretFolder(const std::string& folder) {
    ASSERT_FALSE(common.db.Exec("insert into secret_folder_master(id, orgid, path) values(1, 'O1', ?)", folder).err);
    ASSERT_FALSE(common.db.Exec("insert into secret_folder_users(id, userid) values(1, 'other')").err);
}

// A secret folder among the items, or below one, is neither compressed nor
// counted: the start message tells nothing of what it holds.
TEST_F(JobTest, CompressCountsNothingOfASecretFolder) {
    file("/dept/a.txt", "a");
    file("/dept/SECRET_hr/pay.txt", "salary");
    file("/dept/SECRET_hr/bonus.txt", "bonus");
    registerSecretFolder(root + base + "/dept/SECRET_hr");
    run("compress", {{"drive_letter", "X"},
                     {"base_path", base},
                     {"output", "/out.zip"},
                     {"paths", {{{"path", "dept"}}, {{"path", "dept/SECRET_hr"}}}}});
    auto all = messages();
    ASSERT_FALSE(all.empty());
    // The folder dept and dept/a.txt. With the secret folder and its two files it would be 5,
    // which would tell the user how much is in there. The secret folder is also requested by name,
    // and is passed over without failing the job.
    EXPECT_EQ(all[0].message["count"], 2);
    EXPECT_EQ(finish()["result"], true);
    std::vector<std::string> names;
    for (const auto& [name, content] : contents(root + base + "/out.zip")) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"dept", "dept/a.txt"}));
    vtest::secretFolderTables(common.db);
}

// The folder of the archive turns into a link to a secret folder after the
// job judged it (while its start message is posted): the archive goes into
// the folder judged, and a file of its name in the secret folder stays as it is.
TEST_F(JobTest, CompressWritesItsArchiveIntoTheFolderItJudged) {
    file("/probe/mid/c.txt", "c");
    const std::string secret = file("/dept/SECRET_hr/out.zip", "payroll");
    // The target is relative to the folder of the link, so from /probe it leads to
    // /dept/SECRET_hr. It stays right after the exchange, since both names lie in /probe.
    fs::create_directory_symlink("../dept/SECRET_hr", root + base + "/probe/flip");
    registerSecretFolder(root + base + "/dept/SECRET_hr");
    // The recorder withholds its answer to the start message, which stops the job after its checks
    // and before its work. run() waits for the job, so it needs a thread of its own.
    push_.hang();
    std::thread job([&] {
        run("compress", {{"drive_letter", "X"},
                         {"base_path", base},
                         {"output", "/probe/mid/out.zip"},
                         {"paths", {{{"path", "c.txt"}}}}});
    });
    ASSERT_TRUE(push_.waitForRequests(1));
    // RENAME_EXCHANGE swaps the two names in one step, so neither is missing at any moment.
    // Afterwards "mid" is the link and "flip" the real folder, which is why the archive is looked
    // for under "flip" below.
    ASSERT_EQ(::renameat2(AT_FDCWD, (root + base + "/probe/mid").c_str(), AT_FDCWD,
                          (root + base + "/probe/flip").c_str(), RENAME_EXCHANGE),
              0);
    push_.release();
    job.join();
    EXPECT_EQ(vtest::readFile(secret), "payroll");
    EXPECT_TRUE(vtest::temporaryFiles(root + base + "/dept").empty());
    const auto got = contents(root + base + "/probe/flip/out.zip");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (std::pair<std::string, std::string>{"c.txt", "c"}));
    vtest::secretFolderTables(common.db);
}

// A compress job whose item's folder keeps turning into a link to the parent
// of a secret folder: whatever the moment, the archive holds the user's own
// file or nothing of it, never the secret file.
TEST_F(JobTest, CompressOfAFlippingFolderNeverTakesTheSecretFile) {
    const std::string mid = root + base + "/probe/mid", flip = root + base + "/probe/flip";
    // Both trees hold a file of the same name, so the content alone tells which one was taken:
    // while "mid" is the link, probe/mid/SECRET_hr/pay.txt leads to "salary", otherwise to "own".
    file("/dept/SECRET_hr/pay.txt", "salary");
    file("/probe/mid/SECRET_hr/pay.txt", "own");
    fs::create_directory_symlink("../dept", flip);
    registerSecretFolder(root + base + "/dept/SECRET_hr");

    vtest::FolderFlipper flipper(mid, flip);
    flipper.start();
    int own = 0;
    // Each round hits the swapping at another moment. HasFailure() ends the loop at the first
    // wrong round, and SCOPED_TRACE names it.
    for (int round = 0; round < 120 && !HasFailure(); ++round) {
        SCOPED_TRACE(round);
        // Items are named from the archive's folder.
        const std::string out = "/r" + std::to_string(round) + ".zip";
        // The file is requested directly and again through its folder, so both the single item and
        // the walk through a folder are tried. A new archive name for each round keeps an earlier
        // result from being counted again.
        run("compress", {{"drive_letter", "X"},
                         {"base_path", base},
                         {"output", out},
                         {"paths", {{{"path", "probe/mid/SECRET_hr/pay.txt"}}, {{"path", "probe/mid/SECRET_hr"}}}}});
        for (const auto& [name, content] : contents(root + base + out)) {
            ASSERT_NE(content, "salary") << name;
            if (content == "own") ++own;
        }
    }
    flipper.stop();
    // More swaps than rounds are demanded, so that a flipper that hardly ran cannot make the test
    // pass.
    EXPECT_GT(flipper.swaps(), 120);
    EXPECT_GT(own, 0);  // the control: the user's own file is taken while it is his
    vtest::secretFolderTables(common.db);
}

// A move or remove job whose source folder keeps turning into a link to the
// parent of a secret folder the user may not enter: whatever the moment, the
// job takes the user's own file or refuses, and the secret file stays.
TEST_F(JobTest, MovesAndRemovesOfAFlippingFolderNeverTakeTheSecretFile) {
    const std::string mid = root + base + "/probe/mid", flip = root + base + "/probe/flip";
    file("/dept/SECRET_hr/pay.txt", "salary");
    file("/probe/mid/SECRET_hr/pay.txt", "own");
    fs::create_directories(root + base + "/out");
    fs::create_directories(root + base + "/trash");
    fs::create_directory_symlink("../dept", flip);
    ASSERT_FALSE(common.db.Exec("insert into secret_folder_master(id, orgid, path) values(1, 'O1', ?)",
                                root + base + "/dept/SECRET_hr")
                     .err);
    ASSERT_FALSE(common.db.Exec("insert into secret_folder_users(id, userid) values(1, 'other')").err);
    // The user's own folder, wherever the flips put its name.
    const int own = ::open((mid + "/SECRET_hr").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(own, 0);

    vtest::FolderFlipper flipper(mid, flip);
    flipper.start();
    int moved = 0;
    for (int round = 0; round < 120 && !HasFailure(); ++round) {
        SCOPED_TRACE(round);
        // A successful round takes the file away, so it is written anew through the descriptor. A
        // path could lead into the secret folder and overwrite the file the test watches.
        const int out = ::openat(own, "pay.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(out, 0);
        ASSERT_EQ(::write(out, "own", 3), 3);
        ::close(out);
        const std::string to = "/out/pay" + std::to_string(round) + ".txt";
        // Even rounds move and odd rounds remove, 60 of each. The move targets carry the round
        // number, so no move meets a file left by an earlier one.
        if (round % 2 == 0) {
            run("move", {{"drive_letter", "X"},
                         {"target_drive_letter", "X"},
                         {"base_path", base},
                         {"target_base_path", base},
                         {"paths", {{{"source_path", "/probe/mid/SECRET_hr/pay.txt"}, {"dest_path", to}}}}});
        } else {
            run("remove", {{"drive_letter", "X"},
                           {"base_path", base},
                           {"folder_id", "12"},
                           {"trash_id", "34"},
                           {"trash_folder", base + "/trash"},
                           {"paths", {{{"path", "/probe/mid/SECRET_hr/pay.txt"}}}}});
        }
        if (finish()["result"] == true) ++moved;
        ASSERT_EQ(vtest::readFile(root + base + "/dept/SECRET_hr/pay.txt"), "salary");
    }
    flipper.stop();
    ::close(own);
    EXPECT_GT(flipper.swaps(), 120);
    EXPECT_GT(moved, 0);  // the control: the user's own file is taken while it is his
    // Whatever arrived in either place must be the user's own file. These loops check nothing in
    // an empty folder, hence the demand above that at least one job succeeded.
    for (const auto& e : fs::directory_iterator(root + base + "/out")) EXPECT_EQ(vtest::readFile(e.path()), "own");
    for (const auto& e : fs::directory_iterator(root + base + "/trash")) EXPECT_EQ(vtest::readFile(e.path()), "own");
    vtest::secretFolderTables(common.db);
}

// A remove job whose trash folder keeps turning into a link to a secret folder
// the user may not enter: whatever the moment, the items go into the user's
// own trash folder or stay where they are, and nothing lands in the secret
// folder.
TEST_F(JobTest, RemovesIntoAFlippingTrashFolderNeverWriteIntoTheSecretFolder) {
    const std::string mid = root + base + "/probe/mid", flip = root + base + "/probe/flip";
    const std::string secret = root + base + "/dept/SECRET_hr";
    file("/dept/SECRET_hr/pay.txt", "salary");
    fs::create_directories(mid);
    fs::create_directory_symlink("../dept/SECRET_hr", flip);
    ASSERT_FALSE(common.db.Exec("insert into secret_folder_master(id, orgid, path) values(1, 'O1', ?)", secret).err);
    ASSERT_FALSE(common.db.Exec("insert into secret_folder_users(id, userid) values(1, 'other')").err);
    // Counts the direct entries of a folder. The secret folder starts with pay.txt alone, so any
    // result but 1 means that a job put something in or took something out.
    const auto entriesOf = [](const std::string& folder) {
        return std::distance(fs::directory_iterator(folder), fs::directory_iterator());
    };

    vtest::FolderFlipper flipper(mid, flip);
    flipper.start();
    int removed = 0;
    for (int round = 0; round < 100 && !HasFailure(); ++round) {
        SCOPED_TRACE(round);
        nlohmann::json paths = nlohmann::json::array();
        // Four items for one job let a swap fall between two of them as well as before the first.
        // Files that a refused job left behind are simply written again.
        for (int i = 0; i < 4; ++i) {
            const std::string name = "/docs/f" + std::to_string(i) + ".txt";
            file(name, "own");
            paths.push_back({{"path", name}});
        }
        // Here the sources lie still and the trash folder is the one that flips, so the test is
        // about where the items are put, not where they are taken from.
        run("remove", {{"drive_letter", "X"},
                       {"base_path", base},
                       {"folder_id", "12"},
                       {"trash_id", "34"},
                       {"trash_folder", base + "/probe/mid"},
                       {"paths", paths}});
        if (finish()["result"] == true) ++removed;
        ASSERT_EQ(entriesOf(secret), 1);
    }
    flipper.stop();
    EXPECT_GT(flipper.swaps(), 100);
    EXPECT_GT(removed, 0);  // the control: the items go into the trash while it is the user's
    EXPECT_EQ(vtest::readFile(secret + "/pay.txt"), "salary");
    vtest::secretFolderTables(common.db);
}

}  // namespace
}  // namespace vorn
