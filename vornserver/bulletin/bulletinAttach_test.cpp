// Attachments: free names, conversion and attaching, and removal.

#include <fmt/printf.h>
#include <gtest/gtest.h>

#include "vornserver/bulletin/bulletin.h"
#include "vornserver/bulletin/bulletin_testing.h"

namespace vorn::bulletintest {
namespace {

using AttachTest = BulletinTest;
using Rows = vtest::SqlRows;

// The file operations run for a super login here: the access decision for a
// user is tested over the web routes.
const bulletin::actor super;

// An empty user stands for a super login, so no access judgement narrows which names count as
// taken. The error's text is only read when the expectation fails, so a success never dereferences
// an empty error.
std::string exam(const std::string& path) {
    auto got = bulletin::ExamAttachFile(common.db, std::nullopt, path);
    EXPECT_FALSE(got.err) << path << ": " << got.err->Cause;
    return got.path;
}

TEST_F(AttachTest, ExamFindsANameWhosePDFTwinIsFreeToo) {
    const std::string dir = folder().string();
    // The source need not exist: ExamAttachFile creates nothing, so a name counts as taken only
    // through the files put here.
    EXPECT_EQ(exam(dir + "/a.docx"), dir + "/a.docx");
    put("a.pdf");
    // `a.docx` itself is still free, but converting it would need `a.pdf`, so the search starts at
    // n = 1.
    EXPECT_EQ(exam(dir + "/a.docx"), dir + "/a(1).docx");
    put("a(1).pdf");
    // Either half blocks a number: `a(1).pdf` rules out 1 by its twin, and `a(2).docx` below rules
    // out 2 by the name itself, which leaves 3.
    EXPECT_EQ(exam(dir + "/a.docx"), dir + "/a(2).docx");
    put("a(2).docx");
    EXPECT_EQ(exam(dir + "/a.docx"), dir + "/a(3).docx");

    // The source itself taken; no extension, also where a folder has a dot.
    put("b.xlsx");
    EXPECT_EQ(exam(dir + "/b.xlsx"), dir + "/b(1).xlsx");
    EXPECT_EQ(exam(dir + "/notes"), dir + "/notes");
    put("notes");
    EXPECT_EQ(exam(dir + "/notes"), dir + "/notes(1)");
    fs::create_directories(folder() / "v1.2");
    put("v1.2/readme");
    // The dot of `v1.2` lies before the last slash, so it starts no extension. Split there, the
    // number would land in the folder's name, as `v1(1).2/readme`.
    EXPECT_EQ(exam(dir + "/v1.2/readme"), dir + "/v1.2/readme(1)");

    // Only below the storage root.
    vtest::TempDir outside;
    // An absolute path elsewhere, one that climbs out with `..` and a relative one all fail the
    // confinement check, before a folder is opened or a name looked up.
    for (const std::string& path : {outside.path().string() + "/a.docx", dir + "/../../../x.docx",
                                    std::string("relative.docx")}) {
        auto got = bulletin::ExamAttachFile(common.db, std::nullopt, path);
        ASSERT_TRUE(got.err) << path;
        EXPECT_EQ(got.err->Code, 4);
        EXPECT_EQ(got.err->Cause, "The file does not exists");
    }
}

TEST_F(AttachTest, OfficeDocumentsBecomePDFsOthersAreRefused) {
    addNotice(1, 1, "");
    // The upper-case extension checks that office types are compared lower-cased. The title given
    // to AttachFile is stored as the name and plays no part in naming the PDF, which takes the
    // source's prefix.
    const std::string report = put("report.DOCX", "the report");
    auto got = bulletin::AttachFile(common.db, super, 1, "Report of May", report);
    ASSERT_FALSE(got.err) << got.err->Cause;
    const std::string pdf = (folder() / "report.pdf").string();
    EXPECT_EQ(got.pdfPath, pdf);
    EXPECT_GT(got.fileID, 0);
    EXPECT_FALSE(fs::exists(report));
    EXPECT_TRUE(convertedFrom(pdf, "report.DOCX")) << vtest::readFile(pdf);
    // The row keeps the full path on disk, while the JSON below shows the same file from the
    // storage root down. The size is the PDF's, not the source's.
    EXPECT_EQ(rows("select bulletinboard_id, file_id, name, path, size from bulletinboard_file"),
              (Rows{{"1", std::to_string(got.fileID), "Report of May", pdf, std::to_string(fs::file_size(pdf))}}));
    auto listed = bulletin::GetAttachedFiles(common.db, 1);
    ASSERT_FALSE(listed.err);
    ASSERT_EQ(listed.files.size(), 1u);
    EXPECT_EQ(bulletin::toJSON(listed.files[0]),
              (nlohmann::json{{"file_id", got.fileID},
                              {"name", "Report of May"},
                              {"path", "/bb/report.pdf"},
                              {"size", static_cast<int64_t>(fs::file_size(pdf))}}));

    // The twin is looked for before the extension is judged. `scan.pdf` is its own twin and so
    // answers 2 rather than 5, while `notes.txt` has no `notes.pdf` and gets as far as the
    // extension check.
    struct Case {
        std::string file;
        int code;
        std::string cause;
    } refused[] = {
        {"scan.pdf", 2, "Same PDF file already exists for the source file '%s'"},
        {"notes.txt", 5, "Can't convert '%s' to PDF"},
        {"report.docx", 2, "Same PDF file already exists for the source file '%s'"},  // its PDF is attached
    };
    for (const Case& c : refused) {
        const std::string source = put(c.file, "kept");
        auto err = bulletin::AttachFile(common.db, super, 1, "x", source).err;
        ASSERT_TRUE(err) << c.file;
        EXPECT_EQ(err->Code, c.code) << c.file;
        EXPECT_EQ(err->Cause, fmt::sprintf(c.cause, source));
        EXPECT_EQ(vtest::readFile(source), "kept") << c.file;
    }

    // A converter that fails: its text, the source kept.
    fakes.hook("xvfb-run", "echo 'Error: source file could not be loaded'");
    const std::string sheet = put("sheet.xls", "kept");
    auto failed = bulletin::AttachFile(common.db, super, 1, "x", sheet).err;
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->Code, 5);
    EXPECT_NE(failed->Cause.find("Error: source file could not be loaded"), std::string::npos) << failed->Cause;
    EXPECT_EQ(vtest::readFile(sheet), "kept");
    EXPECT_FALSE(fs::exists(folder() / "sheet.pdf"));

    // Missing, or outside the storage root.
    vtest::TempDir outside;
    vtest::writeFile(outside.path() / "memo.doc", "elsewhere");
    // Both sources get the same answer, so a caller cannot tell a file outside the root from one
    // that does not exist.
    for (const std::string& source : {(folder() / "missing.doc").string(), (outside.path() / "memo.doc").string()}) {
        auto err = bulletin::AttachFile(common.db, super, 1, "x", source).err;
        ASSERT_TRUE(err) << source;
        EXPECT_EQ(err->Code, 4);
        EXPECT_EQ(err->Cause, "The file does not exists");
    }
    EXPECT_EQ(vtest::readFile(outside.path() / "memo.doc"), "elsewhere");
    // The row is inserted only after a conversion has succeeded, so of all these attempts just the
    // first left one.
    EXPECT_EQ(count("select count(*) from bulletinboard_file"), 1);
}

TEST_F(AttachTest, RemovingOneOrAllAttachments) {
    addNotice(1, 1, "");
    std::vector<bulletin::AttachResult> attached;
    for (const std::string name : {"one", "two", "three"}) {
        attached.push_back(bulletin::AttachFile(common.db, super, 1, name, put(name + ".doc")));
        ASSERT_FALSE(attached.back().err) << attached.back().err->Cause;
    }

    auto removed = bulletin::RemoveAttachedFile(common.db, super, 1, attached[0].fileID);
    ASSERT_FALSE(removed.err) << removed.err->Cause;
    EXPECT_EQ(removed.path, attached[0].pdfPath);
    EXPECT_FALSE(fs::exists(attached[0].pdfPath));
    EXPECT_EQ(count("select count(*) from bulletinboard_file where file_id = ?", attached[0].fileID), 0);
    // The lookup needs notice and file to match together: the first pair's row is already deleted,
    // and the second names an existing file under the wrong notice.
    for (auto [notice, file] : {std::pair{int64_t{1}, attached[0].fileID}, {2, attached[1].fileID}}) {
        auto again = bulletin::RemoveAttachedFile(common.db, super, notice, file);
        ASSERT_TRUE(again.err);
        EXPECT_EQ(again.err->Code, 4);
        EXPECT_EQ(again.err->Cause, "Can't find the record");
    }

    // All files go, the rows stay; a second round finds the files gone.
    ASSERT_FALSE(bulletin::RemoveAllAttachedFile(common.db, super, 1));
    EXPECT_FALSE(fs::exists(attached[1].pdfPath));
    EXPECT_FALSE(fs::exists(attached[2].pdfPath));
    EXPECT_EQ(count("select count(*) from bulletinboard_file where bulletinboard_id = 1"), 2);
    // The rows still name the removed files, so the first unlink fails and ends the round.
    auto second = bulletin::RemoveAllAttachedFile(common.db, super, 1);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->Code, 6);
    EXPECT_NE(second->Cause.find("No such file or directory"), std::string::npos) << second->Cause;
    // One attachment's file gone: its removal fails and its row stays.
    auto gone = bulletin::RemoveAttachedFile(common.db, super, 1, attached[1].fileID);
    ASSERT_TRUE(gone.err);
    EXPECT_EQ(gone.err->Code, 6);
    EXPECT_TRUE(gone.err->Cause.starts_with("Can't remove the attached file. ")) << gone.err->Cause;
    EXPECT_EQ(gone.path, attached[1].pdfPath);
    // The file is unlinked before the row is deleted, so a failed unlink returns early and keeps
    // the row.
    EXPECT_EQ(count("select count(*) from bulletinboard_file where file_id = ?", attached[1].fileID), 1);

    // A stored path that leads outside the storage root is never removed.
    vtest::TempDir outside;
    const fs::path foreign = outside.path() / "foreign.pdf";
    vtest::writeFile(foreign, "not ours");
    // The row is written directly because AttachFile refuses a source outside the root. No notice
    // 5 is needed, as both removals read only the attachment rows.
    exec("insert into bulletinboard_file(bulletinboard_id, file_id, name, path, size) values(5, 1, 'n', ?, 8)",
         foreign.string());
    // Confinement is checked before the user is considered, so even a super login is refused.
    auto one = bulletin::RemoveAttachedFile(common.db, super, 5, 1);
    ASSERT_TRUE(one.err);
    EXPECT_EQ(one.err->Code, 6);
    auto all = bulletin::RemoveAllAttachedFile(common.db, super, 5);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->Code, 6);
    EXPECT_EQ(vtest::readFile(foreign), "not ours");
    EXPECT_EQ(count("select count(*) from bulletinboard_file where bulletinboard_id = 5"), 1);
}

}  // namespace
}  // namespace vorn::bulletintest
