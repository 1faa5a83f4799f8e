/*
 * Drives takeout requests from the files text to their effects: the rows in takeout_master and
 * takeout_files, the copies in the archive folder, and the messages recorded for the push server
 * and the phone. A test stores its documents first, then makes the request, either as the RTD1
 * transaction or by calling requestTakeoutDocuments directly, and reads those places back. Loops
 * run their cases in one fixture, so rows, copies and recorded messages pile up; a case therefore
 * clears what it will count or counts from a size taken beforehand. Server settings and the source
 * seam are shared state too, and have to be set before the request that depends on them.
 */
#include "vornserver/takeout/takeoutRequest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "testing/serverTr.h"
#include "vesk/base/failure.h"
#include "vesk/crypto/digest.h"
#include "vornserver/core/util.h"
#include "vornserver/protocol/session.h"
#include "vornserver/takeout/takeout_testing.h"
#include "vornserver/takeout/trRequestTakeoutDocuments.h"

namespace vorn::takeouttest {
namespace {

// Goes through the JSON library so that backslashes in client paths such as "S:\2019\plan.docx"
// come out escaped. The default location "secure" makes the entry a stored document; so does
// anything else that is not exactly "domestic".
std::string entry(const std::string& path, const std::string& serverPath, const std::string& location = "secure") {
    return nlohmann::json{{"path", path}, {"server_path", serverPath}, {"location", location}}.dump();
}

// Joins the entries as raw text without parsing them, so a test can mix entry() with hand-written
// objects that entry() cannot express, such as one without a server path. No entries give
// {"files":[]}.
std::string filesText(const std::vector<std::string>& entries) {
    std::string text = "{\"files\":[";
    for (size_t i = 0; i < entries.size(); ++i) text += (i ? "," : "") + entries[i];
    return text + "]}";
}

using RequestTest = TakeoutTest;

// A stored office document: copied and converted into the archive, its row
// and the request's row written, the approver told by the push server and on
// his phone in his language.
TEST_F(RequestTest, StoredDocumentIsArchivedAndTheApproverTold) {
    const std::string source = store("2019/plan.docx", "plan content");
    session s;
    s.userID = "kim";
    trRequestTakeoutDocuments t;
    ASSERT_TRUE(vtest::runTr(
        t, s, "RTD1",
        {vtest::text(filesText({entry("S:\\2019\\plan.docx", "/C/Org/Sales/2019/plan.docx")})),
         vtest::text("copy,print"), vtest::text("for the fair <2019> & more"), vtest::flag(true), vtest::text("")}));
    EXPECT_EQ(t.resultText.v, "success");
    EXPECT_EQ(t.result.v, "1");
    EXPECT_EQ(t.autoApproved.v, "0");
    const int64_t id = std::stoll(t.takeoutID.v);
    EXPECT_GT(id, 0);

    // Two files come from one document: the copy and its PDF. The checks below rely on the names
    // being listed in order, ".docx" before ".pdf".
    const auto names = archived();
    ASSERT_EQ(names.size(), 2u);
    // Cuts the five characters of ".docx", which leaves the generated part of the name. The PDF
    // must have the same stem, so that a copy and its rendering can be matched by name.
    const std::string stem = names[0].substr(0, names[0].size() - 5);
    EXPECT_TRUE(stem.starts_with("takeout_")) << stem;
    EXPECT_EQ(names, (std::vector<std::string>{stem + ".docx", stem + ".pdf"}));
    const std::string copy = (archive() / names[0]).string();
    const std::string pdf = (archive() / names[1]).string();
    EXPECT_EQ(vtest::readFile(copy), "plan content");
    EXPECT_EQ(vtest::readFile(pdf), "PDF of " + copy + "\n");
    EXPECT_EQ(vtest::readFile(source), "plan content");

    // The hash column is taken from the physical path, while md5 holds a digest of the content,
    // SHA-256 here in spite of the column's name. The logical path puts the folder's label in
    // place of its place in the storage: /C/Org/Sales/2019/plan.docx is shown as
    // Sales/2019/plan.docx. Location 1 is a stored document, 2 an uploaded one.
    EXPECT_EQ(rows("select hash, path, archive_path, logical_path, md5, location, pdf_path from takeout_files where "
                   "id = ?",
                   id),
              (std::vector<std::vector<std::string>>{{std::to_string(stringHash(source)), source, copy,
                                                      "Sales/2019/plan.docx", vesk::FileSHA256(source), "1", pdf}}));
    // Status 1 is a request still waiting. Its approval comment has to be NULL, which ifnull makes
    // visible as 'null'; an approved request without a comment has an empty text instead. The last
    // two columns are comparisons, so "1" means that both times are equal and less than a minute
    // old.
    EXPECT_EQ(rows("select status, requester, approver, reason, commandset_command, ifnull(approval_comment, 'null'), "
                   "created_at = modified_at, timestampdiff(second, created_at, now()) < 60 from takeout_master"),
              (std::vector<std::vector<std::string>>{
                  {"1", "kim", "boss", "for the fair <2019> & more", "copy,print", "null", "1", "1"}}));

    const auto pushes = posts("/push");
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].fieldNames(), (std::vector<std::string>{"domain", "message", "userId"}));
    EXPECT_EQ(pushes[0].field("domain"), "KELM");
    EXPECT_EQ(pushes[0].field("userId"), "boss");
    EXPECT_EQ(pushes[0].field("message"),
              "{\"approver_user_id\":\"boss\",\"approver_user_name\":\"boss name\",\"command\":\"request_takeout_"
              "documents\",\"files\":[{\"hash\":" +
                  std::to_string(stringHash(source)) +
                  ",\"location\":\"secure\",\"path\":\"Sales/2019/plan.docx\"}],\"internal_push\":true,\"reason\":"
                  "\"for the fair \\u003c2019\\u003e \\u0026 more\",\"requester_user_id\":\"kim\",\"requester_user_"
                  "name\":\"kim name\",\"server_address\":\"10.0.0.5\",\"service_port\":10080,\"takeout_id\":" +
                  std::to_string(id) + "}\n");
    const auto phone = posts("/phone");
    ASSERT_EQ(phone.size(), 1u);
    EXPECT_EQ(phone[0].json, (nlohmann::json{{"to", "phone-boss"},
                                             {"data",
                                              {{"kind", "takeout"},
                                               {"takeout_id", id},
                                               {"title", "Requested the takeout documents"},
                                               {"message", "kim name requested the takeout for 1 document(s)"}}}}));
}

// The phone is told in Korean unless its language is exactly "english"; no
// push ID, no phone push.
TEST_F(RequestTest, ThePhonePushFollowsTheApproversLanguage) {
    store("a.txt", "a");
    store("b.txt", "b");
    struct Case {
        const char* language;
        const char* pushID;
        std::vector<std::string> titleAndText;  // empty: no phone push
    };
    const Case cases[] = {
        {"korean", "phone-boss", {"문서반출이 요청되었습니다", "kim name님이 2개의 문서에 대해 반출을 요청했습니다"}},
        {"English", "phone-boss", {"문서반출이 요청되었습니다", "kim name님이 2개의 문서에 대해 반출을 요청했습니다"}},
        {"english",
         "phone-boss",
         {"Requested the takeout documents", "kim name requested the takeout for 2 document(s)"}},
        {"english", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language + std::string("/") + c.pushID);
        // Changes the approver's row and not the requester's, because the approver is the one who
        // reads the phone message.
        exec("update user_info set ui_android_language = ?, ui_android_push_id = ? where ui_userid = 'boss'",
             c.language, c.pushID);
        // Recorded messages are kept from case to case, so the new one is found by comparing with
        // the size before the request.
        const size_t before = posts("/phone").size();
        // The second entry names its document by the full server path alone and gives the unknown
        // location "x". It still counts as a stored document, which makes the 2 in the expected
        // texts.
        auto answer = requestTakeoutDocuments(
            filesText({entry("a", "/C/Org/Sales/a.txt"),
                       R"({"path":"b","server_real_path":")" + (sales() / "b.txt").string() + R"(","location":"x"})"}),
            "", "r", "kim", nullptr);
        ASSERT_EQ(answer.failure, "");
        const auto phone = posts("/phone");
        if (c.titleAndText.empty()) {
            EXPECT_EQ(phone.size(), before);
            continue;
        }
        ASSERT_EQ(phone.size(), before + 1);
        EXPECT_EQ(phone.back().json["data"]["title"], c.titleAndText[0]);
        EXPECT_EQ(phone.back().json["data"]["message"], c.titleAndText[1]);
    }
}

// The digest follows file_hash_algorithm; an office extension in capitals is
// converted too; a failed conversion leaves the request without a PDF.
TEST_F(RequestTest, DigestAndConversionOfEachDocument) {
    const std::string hwp = store("A.HWP", "hangul");
    const std::string txt = store("notes.txt", "notes");
    common.VornServerInfo.ServerInfo.FileHashAlgorithm = "RMD160";
    // The second server path has no leading slash and still leads to the same place below the
    // storage root as "/C/Org/Sales/notes.txt" would.
    auto answer = requestTakeoutDocuments(
        filesText({entry("A", "/C/Org/Sales/A.HWP"), entry("n", "C/Org/Sales/notes.txt")}), "", "r", "kim", nullptr);
    ASSERT_EQ(answer.failure, "");
    // Only the endings are compared, since the stems are generated. The copy keeps its extension
    // as written, ".HWP", while the PDF gets ".pdf" in small letters; a text file has an empty
    // pdf_path.
    const auto files =
        rows("select path, md5, right(archive_path, 4), right(pdf_path, 4) from takeout_files order by path");
    EXPECT_EQ(files, (std::vector<std::vector<std::string>>{{hwp, vesk::FileRMD160(hwp), ".HWP", ".pdf"},
                                                            {txt, vesk::FileRMD160(txt), ".txt", ""}}));
    // Three files: the copy of A.HWP, its PDF, and the copy of notes.txt.
    EXPECT_EQ(archived().size(), 3u);

    // Makes the converter print an error and exit with 1 from here on, so b.doc, which would
    // otherwise get a PDF, has none in the loop below.
    fakes.hook("xvfb-run", "echo 'Error: source file could not be loaded'; exit 1");
    const std::string doc = store("b.doc", "b");
    for (const char* algorithm : {"SHA256", "sha256", ""}) {
        SCOPED_TRACE(algorithm);
        common.VornServerInfo.ServerInfo.FileHashAlgorithm = algorithm;
        // Clearing the file rows alone is enough: the join below then finds just the newest
        // request, since the earlier ones in takeout_master no longer have a file row to match.
        exec("delete from takeout_files");
        answer = requestTakeoutDocuments(filesText({entry("b", "/C/Org/Sales/b.doc")}), "", "r", "kim", nullptr);
        ASSERT_EQ(answer.failure, "");
        EXPECT_EQ(rows("select md5, pdf_path, status from takeout_files join takeout_master on takeout_master.id = "
                       "takeout_files.id"),
                  (std::vector<std::vector<std::string>>{{vesk::FileSHA256(doc), "", "1"}}));
    }
}

// Every refused entry fails the whole request before anything is written, and
// the copies of the entries before it go again.
TEST_F(RequestTest, ARefusedEntryLeavesNothing) {
    store("good.txt", "good");
    store("Hidden/SECRET_pay/p.txt", "pay");
    fs::create_directories(sales() / "folder");
    const fs::path outside = tmp / "outside.txt";
    vtest::writeFile(outside, "outside");
    // The link itself lies in a labelled folder, so a check of its name alone would let it pass;
    // its target is outside the storage.
    fs::create_symlink(outside, sales() / "link.txt");
    fs::create_directories(root() / "C/Unlabelled");
    vtest::writeFile(root() / "C/Unlabelled/u.txt", "u");
    admin.addUser(user("loner", "O2"));
    vtest::secretFolderTables(common.db);
    // Only boss is listed for the secret folder, so kim is refused there while boss is let in at
    // the end of the test. The check also depends on SecretFolderSupport being switched on below.
    exec("insert into secret_folder_master(id, orgid, path) values(1, 'O1', ?)",
         (sales() / "Hidden/SECRET_pay").string());
    exec("insert into secret_folder_users(id, userid) values(1, 'boss')");
    common.VornServerInfo.ServerInfo.SecretFolderSupport = true;

    // Put before the bad entry, so that the request already has a document of its own to clean up
    // when the second one is refused.
    const std::string good = entry("good", "/C/Org/Sales/good.txt");
    struct Case {
        std::string name;
        std::string bad;  // the entry after a good one
        std::string failure;
        std::string requester = "kim";
        bool withSession = true;
    };
    // The wording depends on how far an entry got. With neither server path it is "Can't find some
    // file(s)". A path that leaves the storage, is missing or is closed to the requester gives
    // "Can't find the file", so a secret document looks just like a missing one. "Can't make the
    // file" means the path was accepted but no archive record could be made. In the detour case,
    // two folders down and three up end one level above the root before T1x is entered.
    const std::vector<Case> cases = {
        {"neither path", R"({"path":"x","location":"secure"})", "Can't find some file(s)"},
        {"climbs out", entry("x", "../../../etc/passwd"), "Can't find the file 'x'"},
        {"climbs out after a detour", entry("x", "/C/Org/../../../T1x/a"), "Can't find the file 'x'"},
        {"full path outside", R"({"path":"x","server_real_path":"/etc/passwd"})", "Can't find the file 'x'"},
        {"link out of the storage", entry("x", "/C/Org/Sales/link.txt"), "Can't find the file 'x'"},
        {"missing", entry("x", "/C/Org/Sales/none.txt"), "Can't find the file 'x'"},
        {"not the requester's secret folder", entry("x", "/C/Org/Sales/Hidden/SECRET_pay/p.txt"),
         "Can't find the file 'x'"},
        {"a folder", entry("x", "/C/Org/Sales/folder"), "Can't make the file 'x' as the approved file"},
        {"no label", entry("x", "/C/Unlabelled/u.txt"), "Can't make the file 'x' as the approved file"},
        {"uploaded without a session", R"({"path":"x","location":"domestic","doc_id":"1"})",
         "Can't process a domestic takeout document without provided a session structure!", "kim", false},
        {"an upload ID that is no number", R"({"path":"x","location":"domestic","doc_id":"abc"})",
         "Can't make the file 'x' as the approved file"},
        {"no approver", "", "Couldn't found the approver to approval the takeout documents", "loner"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        session s;
        s.userID = c.requester;
        s.macAddress = "AA";
        testing::internal::CaptureStdout();
        // The "no approver" case has no bad entry: its one document is fine, and the request fails
        // for the lack of an approver alone.
        const std::string files = c.bad.empty() ? filesText({good}) : filesText({good, c.bad});
        auto answer = requestTakeoutDocuments(files, "", "r", c.requester, c.withSession ? &s : nullptr);
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(answer.failure, c.failure);
        EXPECT_EQ(answer.takeoutID, -1);
        EXPECT_FALSE(answer.autoApproved);
        // Holds for the good document as well, whose copy must not outlive the refused request.
        EXPECT_EQ(archived(), std::vector<std::string>{});
        EXPECT_EQ(count("select count(*) from takeout_master"), 0);
        EXPECT_EQ(count("select count(*) from takeout_files"), 0);
        EXPECT_EQ(posts("/push").size(), 0u);
        // The log gives the full server path, whereas the answer names the document only as the
        // client did, 'x'.
        if (c.name == "no label") {
            EXPECT_NE(log.find("Requested takeout the document '" + (root() / "C/Unlabelled/u.txt").string() +
                               "' but couldn't found the folder path or folder label name"),
                      std::string::npos)
                << log;
        }
        if (c.name == "no approver") {
            EXPECT_NE(
                log.find("The user 'loner' has requested the takeout documents but there has no approver of the user"),
                std::string::npos)
                << log;
        }
    }
    // The same paths are fine for who may see them.
    auto answer = requestTakeoutDocuments(filesText({entry("p", "/C/Org/Sales/Hidden/SECRET_pay/p.txt")}), "", "r",
                                          "boss", nullptr);
    EXPECT_EQ(answer.failure, "");
    // The link's target keeps its content: neither the refused request nor its cleanup wrote
    // through the link.
    EXPECT_EQ(vtest::readFile(outside), "outside");
}

// A stored document whose name is swapped for a link while the request runs:
// after its name was judged, the link leads nowhere the request reads from
// (a secret file in the storage is judged where it lies, a file outside is
// never opened); once it is open, the copy is of the file that was judged.
TEST_F(RequestTest, ASwappedNameArchivesTheJudgedFileOrNothing) {
    store("Hidden/SECRET_pay/p.txt", "pay");
    const fs::path outside = tmp / "outside.txt";
    vtest::writeFile(outside, "outside");
    vtest::secretFolderTables(common.db);
    exec("insert into secret_folder_master(id, orgid, path) values(1, 'O1', ?)",
         (sales() / "Hidden/SECRET_pay").string());
    exec("insert into secret_folder_users(id, userid) values(1, 'boss')");
    common.VornServerInfo.ServerInfo.SecretFolderSupport = true;

    struct Case {
        std::string name;
        const char* stage;   // where the name is swapped
        fs::path target;     // what the link leads to
        bool archived;       // the request stands with the original content
    };
    // A swap at "named" comes before the file is opened, so the open meets the link and the
    // request must fail. A swap at "opened" comes too late to matter: the request already holds
    // the original file by its descriptor and must succeed with that content.
    const std::vector<Case> cases = {
        {"to a secret file once named", "named", sales() / "Hidden/SECRET_pay/p.txt", false},
        {"out of the storage once named", "named", outside, false},
        {"to a secret file once open", "opened", sales() / "Hidden/SECRET_pay/p.txt", true},
        {"out of the storage once open", "opened", outside, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one database, and the digest query below has no condition, so rows of
        // the case before would show up in its result.
        exec("delete from takeout_master");
        exec("delete from takeout_files");
        const std::string doc = store("doc.txt", "original");
        // The seam is called at both stages, so it acts only at the stage and path of this case.
        // Removing the name does not destroy a file that is already open, which is why the
        // "opened" cases can still read the original.
        takeoutSourceSeam = [&](std::string_view stage, const std::string& path) {
            if (stage != c.stage || path != doc) return;
            fs::remove(doc);
            fs::create_symlink(c.target, doc);
        };
        testing::internal::CaptureStdout();
        auto answer = requestTakeoutDocuments(filesText({entry("d", "/C/Org/Sales/doc.txt")}), "", "r", "kim", nullptr);
        testing::internal::GetCapturedStdout();
        // The function refers to variables of this round of the loop, so it has to be unset before
        // they go out of scope.
        takeoutSourceSeam = nullptr;
        // Removes the link and not its target. If it stayed, storing doc.txt in the next round
        // could write through it into the secret or the outside file.
        fs::remove(doc);
        if (!c.archived) {
            EXPECT_EQ(answer.failure, "Can't find the file 'd'");
            EXPECT_EQ(archived(), std::vector<std::string>{});
            continue;
        }
        ASSERT_EQ(answer.failure, "");
        const auto names = archived();
        ASSERT_EQ(names.size(), 1u);
        EXPECT_EQ(vtest::readFile(archive() / names[0]), "original");
        // The digest must be that of the original text too; copy and digest both come from the
        // descriptor and neither from the swapped name.
        EXPECT_EQ(rows("select md5 from takeout_files"),
                  (std::vector<std::vector<std::string>>{{vesk::SHA256String("original")}}));
        // Lets the next case find exactly one file in the archive again.
        fs::remove(archive() / names[0]);
    }
    EXPECT_EQ(vtest::readFile(sales() / "Hidden/SECRET_pay/p.txt"), "pay");
}

// Start-up's sweep of the archive folder: a day-old copy that no row names,
// and a day-old unfinished copy, go; a copy a row names, its PDF, an upload in
// its folder and a copy made just now stay.
TEST_F(RequestTest, TheSweepRemovesOldCopiesNoRequestNames) {
    const auto now = std::chrono::system_clock::now();
    // Writes a file holding its own name and, when old, sets it back 25 hours, one hour past the
    // limit of 24 used below. The time is counted from the file clock's own now, because that
    // clock need not share its starting point with system_clock.
    auto write = [&](const std::string& name, bool old) {
        const fs::path file = archive() / name;
        vtest::writeFile(file, name);
        if (old) {
            fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(25));
        }
        return file.string();
    };
    const std::string named = write("takeout_100.txt", true);
    const std::string pdf = write("takeout_100.pdf", true);
    write("takeout_200.doc", true);
    write(".vorn-tmp-0f8fad5b-d9cb-469f-a165-70867728950e", true);
    write("takeout_300.doc", false);
    write("domestic_temp/takeout_temp_1", true);
    // Old and named by no row, yet it must stay: its name has neither the form of an archive copy
    // nor that of an unfinished one, so the sweep must leave it alone.
    write("notes.txt", true);
    // One row protects two files, the copy through archive_path and the PDF through pdf_path. A
    // sweep that looked only at archive_path would delete the PDF.
    exec("insert into takeout_files(id, hash, path, archive_path, logical_path, md5, location, pdf_path) "
         "values(1, 1, '/T1/a.txt', ?, 'Sales/a.txt', 'ab', 1, ?)",
         named, pdf);

    testing::internal::CaptureStdout();
    // The two are takeout_200.doc and the .vorn-tmp- file. takeout_300.doc has no row either, but
    // is newer than the limit, as the copy of a request still being written would be.
    EXPECT_EQ(removeStaleArchiveCopies(now - std::chrono::hours(24)), 2u);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(archived(), (std::vector<std::string>{"notes.txt", "takeout_100.pdf", "takeout_100.txt",
                                                    "takeout_300.doc"}));
    // Checked by itself because archived() does not list what lies in the folders below the
    // archive.
    EXPECT_TRUE(fs::exists(archive() / "domestic_temp/takeout_temp_1"));
}

// RTD1 answers a refusal with the user's name and empty values, and logs it.
TEST_F(RequestTest, RTD1AnswersARefusal) {
    session s;
    s.userID = "kim";
    trRequestTakeoutDocuments t;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(vtest::runTr(t, s, "RTD1",
                             {vtest::text(filesText({entry("x", "/C/Org/Sales/none.txt")})), vtest::text(""),
                              vtest::text(""), vtest::flag(false), vtest::text("1,2")}));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(t.result.v, "0");
    // The transaction puts the "User[kim name]: " part in front; requestTakeoutDocuments itself
    // returns only the text after it.
    EXPECT_EQ(t.resultText.v, "User[kim name]: Can't find the file 'x'");
    EXPECT_EQ(t.takeoutID.v, "");
    EXPECT_EQ(t.autoApproved.v, "");
    EXPECT_NE(log.find("WARNING"), std::string::npos) << log;
    EXPECT_NE(log.find("User[kim name]: Can't find the file 'x'"), std::string::npos) << log;
    const std::string frame = vtest::replyFrame(t);
    // Each empty text takes two zero bytes in the reply. The length 4 is passed because a string
    // built from the literal alone would end at its first zero byte.
    EXPECT_EQ(frame.substr(frame.size() - 4), std::string("\0\0\0\0", 4));  // two empty texts
}

// A document uploaded from the client's machine: shown under its MAC address,
// its upload moved into the archive. Only "domestic" exactly means that.
TEST_F(RequestTest, UploadedDocumentMovesIntoTheArchive) {
    session s;
    s.userID = "kim";
    s.macAddress = "AA-BB-CC";
    const fs::path upload = archive() / "domestic_temp/takeout_temp_1";
    vtest::writeFile(upload, "from the desk");
    const int32_t docID = s.registerTakeoutDomesticDocument(upload.string());
    const std::string stored = store("Domestic.txt", "stored");
    // The first entry spells its keys in mixed case and is still read as an upload. The second has
    // the location "Domestic", which is not the exact word, so it is handled as a stored document
    // by its server path.
    auto answer = requestTakeoutDocuments(
        filesText(
            {nlohmann::json{{"Path", "C:\\desk\\a.txt"}, {"LOCATION", "domestic"}, {"doc_ID", std::to_string(docID)}}
                 .dump(),
             entry("d", "/C/Org/Sales/Domestic.txt", "Domestic")}),
        "", "r", "kim", &s);
    ASSERT_EQ(answer.failure, "");
    EXPECT_FALSE(fs::exists(upload));
    const auto files =
        rows("select path, archive_path, logical_path, md5, location, pdf_path from takeout_files order by location");
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0][0], stored);
    EXPECT_EQ(files[0][2], "Sales/Domestic.txt");
    const std::string copy = files[1][1];
    // An upload has no source left once it is moved, so path and archive_path are both the archive
    // copy. The copy has no extension, although the client's path ends in ".txt".
    EXPECT_EQ(files[1],
              (std::vector<std::string>{copy, copy, "mac:/AA-BB-CC/C:\\desk\\a.txt", vesk::FileSHA256(copy), "2", ""}));
    EXPECT_EQ(fs::path(copy).parent_path(), archive());
    EXPECT_TRUE(fs::path(copy).filename().string().starts_with("takeout_"));
    EXPECT_EQ(fs::path(copy).extension(), "");
    EXPECT_EQ(vtest::readFile(copy), "from the desk");
    const nlohmann::json message = nlohmann::json::parse(posts("/push").at(0).field("message"));
    EXPECT_EQ(message["files"][0],
              (nlohmann::json{
                  {"hash", stringHash(copy)}, {"location", "domestic"}, {"path", "mac:/AA-BB-CC/C:\\desk\\a.txt"}}));

    // Taken once; a failed request gives an upload back to ask again.
    answer =
        requestTakeoutDocuments(filesText({R"({"path":"a","location":"domestic","doc_id":"1"})"}), "", "r", "kim", &s);
    EXPECT_EQ(answer.failure, "Can't make the file 'a' as the approved file");
    // Puts a file back at the registered path, since the first request moved the earlier one away.
    // No new registration is made; the entry below names the same upload as "+1".
    vtest::writeFile(upload, "second");
    answer = requestTakeoutDocuments(
        filesText({R"({"path":"a","location":"domestic","doc_id":"+1"})", entry("x", "/C/Org/Sales/none.txt")}), "",
        "r", "kim", &s);
    // The upload comes first and the missing document second, so the failure comes from the other
    // entry and the upload has to be returned to its old path with its content.
    EXPECT_EQ(answer.failure, "Can't find the file 'x'");
    EXPECT_EQ(vtest::readFile(upload), "second");
    // Both belong to the first request, the moved upload and the copy of Domestic.txt; the two
    // failed requests added nothing.
    EXPECT_EQ(archived().size(), 2u);
}

// A supervisor's request approves itself: the supervisor is told of the
// decision and nobody of a request.
TEST_F(RequestTest, SupervisorIsApprovedAtOnce) {
    vtest::AdminUser chief = user("chief", "O9");
    chief.supervisor = true;
    // With a push ID set, the empty phone list at the end shows that no phone message was meant
    // for the supervisor, and not merely that there was no phone to reach.
    chief.androidPushID = "phone-chief";
    admin.addUser(chief);
    store("a.txt", "a");
    session s;
    s.userID = "chief";
    trRequestTakeoutDocuments t;
    ASSERT_TRUE(vtest::runTr(t, s, "RTD1",
                             {vtest::text(filesText({entry("a", "/C/Org/Sales/a.txt")})), vtest::text(""),
                              vtest::text("r"), vtest::flag(false), vtest::text("")}));
    EXPECT_EQ(t.result.v, "1");
    EXPECT_EQ(t.autoApproved.v, "1");
    // Status 2 is approved. The supervisor stands as both requester and approver, and the comment
    // is an empty text where a waiting request has NULL.
    EXPECT_EQ(rows("select status, requester, approver, approval_comment from takeout_master"),
              (std::vector<std::vector<std::string>>{{"2", "chief", "chief", ""}}));
    const auto pushes = posts("/push");
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].field("userId"), "chief");
    EXPECT_EQ(nlohmann::json::parse(pushes[0].field("message"))["command"], "takeout_documents_approved");
    EXPECT_EQ(posts("/phone").size(), 0u);
}

// An approver with an agent who approves automatically: the agent decides, in
// the delegator's words.
TEST_F(RequestTest, AgentApprovesAutomaticallyWithTheDelegatorsComment) {
    exec(
        "update user_info set ui_auto_approval = 1, ui_auto_approve_comment = 'fine by rule' where ui_userid = 'boss'");
    admin.addUser(user("deputy", "O7"));
    admin.addTakeoutAgent("boss", "deputy");
    auto answer = requestTakeoutDocuments("{\"files\":[]}", "", "r", "kim", nullptr);
    ASSERT_EQ(answer.failure, "");
    EXPECT_TRUE(answer.autoApproved);
    // The row names the agent as approver, while the comment is the one set for boss, whose
    // automatic approval caused the decision.
    EXPECT_EQ(rows("select status, approver, approval_comment from takeout_master where id = ?", answer.takeoutID),
              (std::vector<std::vector<std::string>>{{"2", "deputy", "fine by rule"}}));
    const auto pushes = posts("/push");
    ASSERT_EQ(pushes.size(), 1u);
    // The decision goes to the requester, unlike the message about a waiting request, which goes
    // to the approver.
    EXPECT_EQ(pushes[0].field("userId"), "kim");
    const auto message = nlohmann::json::parse(pushes[0].field("message"));
    EXPECT_EQ(message["approver_user_id"], "deputy");
    EXPECT_EQ(message["approval_comment"], "fine by rule");
    // The approval message gives null for a request without documents, whereas the message to an
    // approver gives an empty array, as the next test shows. Clients see both forms.
    EXPECT_TRUE(message["files"].is_null());
}

// A request of no documents is a request; its message lists none.
TEST_F(RequestTest, EmptyListMakesARequest) {
    // A missing list, a null list and a text that is just null are all read as no documents. They
    // are not errors, unlike a list of the wrong type.
    for (const char* text : {"{\"files\":[]}", "{}", "{\"FILES\":null}", "null"}) {
        SCOPED_TRACE(text);
        const size_t before = posts("/push").size();
        auto answer = requestTakeoutDocuments(text, "", "r", "kim", nullptr);
        ASSERT_EQ(answer.failure, "");
        EXPECT_EQ(count("select count(*) from takeout_master where id = ? and status = 1", answer.takeoutID), 1);
        // The size before the request is the index of the message it adds; at() throws if none was
        // sent.
        EXPECT_EQ(nlohmann::json::parse(posts("/push").at(before).field("message"))["files"], nlohmann::json::array());
    }
}

// A document listed twice, or a files text of the wrong shape, is raised:
// nothing is committed and no copy stays.
TEST_F(RequestTest, RaisedFailuresLeaveNothing) {
    store("a.txt", "a");
    // The two spellings lead to the same physical file, "./" being dropped. The text decodes well,
    // so this failure arises only when the second row is written, after the documents were copied;
    // it therefore tests both the rollback and the removal of copies.
    const std::string twice = filesText({entry("a", "/C/Org/Sales/a.txt"), entry("b", "C/Org/Sales/./a.txt")});
    // The others fail in decoding: no JSON at all, an array at the top, an object for the list, a
    // plain string as an entry, and values that are a number or a boolean where a string is
    // required. The last shows that a key matched without regard to case has its type checked too.
    for (const std::string& text :
         {twice, std::string("not json"), std::string("[]"), std::string(R"({"files":[{"path":1}]})"),
          std::string(R"({"files":{}})"), std::string(R"({"files":["a"]})"),
          std::string(R"({"files":[{"Server_Path":true}]})")}) {
        SCOPED_TRACE(text);
        testing::internal::CaptureStdout();
        EXPECT_THROW(requestTakeoutDocuments(text, "", "r", "kim", nullptr), vesk::Failure);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(count("select count(*) from takeout_master"), 0);
        EXPECT_EQ(count("select count(*) from takeout_files"), 0);
        EXPECT_EQ(archived(), std::vector<std::string>{});
    }
}

// Keys match without regard to case, an exact spelling first.
TEST(RequestFilesTest, KeysMatchWithoutCaseExactFirst) {
    // The loose spelling stands first in the object, so taking the first match would give "loose".
    // The unknown key "other" may hold a number because it is ignored, a null doc_id reads as
    // empty, and {} still counts as an entry with all its fields empty.
    auto decoded = decodeRequestFiles(
        R"({"Files":[{"PATH":"loose","path":"exact","Server_Path":"/s","other":3,"doc_id":null},{}]})");
    ASSERT_FALSE(decoded.err) << decoded.err.text();
    ASSERT_EQ(decoded.value.Files.size(), 2u);
    EXPECT_EQ(decoded.value.Files[0].Path, "exact");
    EXPECT_EQ(decoded.value.Files[0].ServerPath, "/s");
    EXPECT_EQ(decoded.value.Files[0].DocID, "");
    EXPECT_EQ(decoded.value.Files[1].Path, "");
}

}  // namespace
}  // namespace vorn::takeouttest
