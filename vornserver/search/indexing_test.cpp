// Indexing files and folder trees on a temporary storage root, and the pruning
// of vanished and trashed files.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fmt/format.h>
#include <string>

#include "testing/outputTap.h"
#include "testing/tempdir.h"
#include "vornserver/search/search_testing.h"
#include "vornserver/storage/fileTree.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using Tokens = std::map<std::string, int64_t>;

const char* const fileNames = "indexing_filename_token";
const char* const folderNames = "indexing_foldername_token";

TEST_F(SearchIndexTest, AFullRunIndexesNamesAndFoldersBelowTheRoot) {
    const std::string report = file("/report.final.docx");
    const std::string top = file("/top.TXT");
    const std::string team = file("/org/team/plan.docx");
    const std::string data = file("/data/data/sheet.xlsx");
    const std::string profile = file("/.profile");
    const std::string trashed = file("/my.trashcan/kept.docx");
    const std::string other = file("/org/notes.md");
    index->indexing(root(), {"DOCX", "txt", "xlsx", "profile"});

    auto [rows, err] = common.db.Query("select path, filename, ext from indexing_file_master where filehash = ?",
                                       hashOf(report));
    ASSERT_FALSE(err);
    ASSERT_TRUE(rows.Next());
    EXPECT_EQ(rows.String("path"), report);
    EXPECT_EQ(rows.String("filename"), "report.final.docx");
    EXPECT_EQ(rows.String("ext"), "docx");
    EXPECT_EQ(tokensOf(fileNames, report), (Tokens{{"report", 1}, {"final", 1}}));
    EXPECT_EQ(tokensOf(folderNames, report), Tokens{});

    EXPECT_TRUE(indexed(top));  // the extension is compared lower-cased
    EXPECT_EQ(tokensOf(folderNames, top), Tokens{});
    EXPECT_EQ(tokensOf(folderNames, team), (Tokens{{"org", 1}, {"team", 1}}));
    EXPECT_EQ(tokensOf(folderNames, data), (Tokens{{"data", 2}}));
    EXPECT_EQ(count("select count(*) from indexing_foldername_token where token = 'data' and order_hits = 0"), 1);
    EXPECT_TRUE(indexed(profile));
    EXPECT_EQ(tokensOf(fileNames, profile), Tokens{});
    EXPECT_EQ(count("select count(*) from indexing_file_master where ext = 'profile' and filename = '.profile'"), 1);
    EXPECT_FALSE(indexed(trashed));
    EXPECT_FALSE(indexed(other));
    EXPECT_EQ(count("select count(*) from indexing_file_master"), 5);
    EXPECT_EQ(index->extensions(), (std::set<std::string>{"docx", "txt", "xlsx", "profile"}));
}

TEST_F(SearchIndexTest, OneFileAtATime) {
    const std::string doc = file("/a/one.docx");
    const std::string odd = file("/a/two.xyz");
    // Before any full run no extension is accepted.
    index->fileIndexing(doc);
    EXPECT_FALSE(indexed(doc));
    index->indexing(at("/nothing"), {"docx"});
    EXPECT_FALSE(indexed(doc));  // the walk of a missing folder indexes nothing

    index->fileIndexing(doc);
    EXPECT_TRUE(indexed(doc));
    ASSERT_FALSE(common.db.Exec("delete from indexing_filename_token where filehash = ?", hashOf(doc)).err);
    index->fileIndexing(doc);  // indexed already: nothing changes
    EXPECT_EQ(count("select count(*) from indexing_file_master"), 1);
    EXPECT_EQ(tokensOf(fileNames, doc), Tokens{});

    index->fileIndexing(odd);
    EXPECT_FALSE(indexed(odd));
    common.VornServerInfo.IndexingInfo.AllFiles = true;
    index->fileIndexing(odd);
    EXPECT_TRUE(indexed(odd));

    // Outside the storage root, by whole path elements.
    vtest::TempDir outside;
    vtest::writeFile(outside / "out.docx", "x");
    fs::create_directories(root() + "0");
    vtest::writeFile(root() + "0/near.docx", "x");
    index->fileIndexing((outside / "out.docx").string());
    index->fileIndexing(root() + "0/near.docx");
    index->fileIndexing(root());
    EXPECT_EQ(count("select count(*) from indexing_file_master"), 2);
    fs::remove_all(root() + "0");
}

TEST_F(SearchIndexTest, TokensLongerThanEightyBytesAreLeftOut) {
    const std::string name80(80, 'k');
    const std::string name81(81, 'l');
    const std::string f80 = file("/" + name80 + ".docx");
    const std::string f81 = file("/" + name81 + ".docx");
    vtest::OutputTap tap;
    index->indexing(root(), {"docx"});
    EXPECT_EQ(tokensOf(fileNames, f80), (Tokens{{name80, 1}}));
    EXPECT_TRUE(indexed(f81));
    EXPECT_EQ(tokensOf(fileNames, f81), Tokens{});
    EXPECT_NE(tap.text().find("includes a token '" + name81 + "' which is too long"), std::string::npos);
}

TEST_F(SearchIndexTest, WalksNeverFollowLinks) {
    const std::string inside = file("/docs/in.docx");
    vtest::TempDir outside;
    vtest::writeFile(outside / "secret.docx", "x");
    fs::create_symlink(root(), at("/docs/up"));                 // an ancestor, by its absolute path
    fs::create_symlink(outside.path(), at("/docs/away"));       // a folder outside the storage
    fs::create_symlink(".", at("/docs/loop"));                  // a relative loop
    fs::create_symlink(inside, at("/docs/alias.docx"));         // a file
    vtest::OutputTap tap;
    index->indexing(root(), {"docx"});
    EXPECT_NE(tap.text().find("Try to indexing a symbolic '" + at("/docs/up") +
                              "' but this is a recursive link so we just ignore it"),
              std::string::npos)
        << tap.text();
    EXPECT_TRUE(indexed(inside));
    EXPECT_EQ(count("select count(*) from indexing_file_master"), 1);
}

TEST_F(SearchIndexTest, PruningDropsOnlyWhatVanishedOrLiesInTheTrash) {
    const std::string gone = file("/p/gone.docx");
    const std::string kept = file("/p/kept.docx");
    index->indexing(root(), {"docx"});
    tag(gone, "old");
    tag(kept, "new");
    fs::remove(gone);
    vtest::OutputTap tap;
    index->checkMissingFiles();
    EXPECT_FALSE(indexed(gone));
    EXPECT_EQ(tokensOf(fileNames, gone), Tokens{});
    EXPECT_EQ(tokensOf(folderNames, gone), Tokens{});
    EXPECT_EQ(count("select count(*) from indexing_tag_token where token = 'old'"), 0);
    EXPECT_TRUE(indexed(kept));
    EXPECT_EQ(tokensOf(fileNames, kept), (Tokens{{"kept", 1}}));
    EXPECT_EQ(count("select count(*) from indexing_tag_token where token = 'new'"), 1);
    EXPECT_NE(tap.text().find("Found the missing file '" + gone + "' in the indexing"), std::string::npos);
    EXPECT_NE(tap.text().find(fmt::format("Removing the missing file which has hash '{}' from the indexing. "
                                          "Progressing(1/1)",
                                          hashOf(gone))),
              std::string::npos)
        << tap.text();

    // Rows of a trashed path (left from before, or written by another server).
    const std::string trashed = root() + "/.trash/u/old.docx";
    ASSERT_FALSE(common.db
                     .Exec("insert into indexing_file_master(filehash, path, filename, ext) values(?, ?, 'old.docx', "
                           "'docx')",
                           hashOf(trashed), trashed)
                     .err);
    ASSERT_FALSE(common.db
                     .Exec("insert into indexing_filename_token(token, filehash, hits, order_hits) values('old', ?, "
                           "1, 0)",
                           hashOf(trashed))
                     .err);
    tag(trashed, "t");
    index->removeTrash();
    EXPECT_FALSE(indexed(trashed));
    EXPECT_EQ(count("select count(*) from indexing_filename_token where token = 'old'"), 0);
    EXPECT_EQ(count("select count(*) from indexing_tag_token where token = 't'"), 0);
    EXPECT_TRUE(indexed(kept));
    EXPECT_NE(tap.text().find(fmt::format("Removing the file has hash '{}' from the indexing. Progressing(1/1)",
                                          hashOf(trashed))),
              std::string::npos);
}

TEST_F(SearchIndexTest, ResetKeepsTagsAndStopWords) {
    const std::string doc = file("/r/doc.docx");
    index->indexing(root(), {"docx"});
    tag(doc, "keep");
    index->reset();
    EXPECT_EQ(count("select count(*) from indexing_file_master"), 0);
    EXPECT_EQ(count("select count(*) from indexing_filename_token"), 0);
    EXPECT_EQ(count("select count(*) from indexing_foldername_token"), 0);
    EXPECT_EQ(count("select count(*) from indexing_tag_token"), 1);
    EXPECT_EQ(count("select count(*) from indexing_stop_words"), 94);
}

TEST_F(SearchIndexTest, RenamesAndCopiesAreIndexedInRealTimeOnly) {
    index->indexing(root(), {"docx"});
    const std::string source = file("/m/source.docx");
    const std::string moved = file("/m/moved.docx");
    index->renameFile(source, moved);
    EXPECT_FALSE(indexed(moved));
    common.VornServerInfo.IndexingInfo.RealtimeUpdate = true;
    index->renameFile(source, moved);
    EXPECT_TRUE(indexed(moved));
    EXPECT_FALSE(indexed(source));

    // A file operation feeds the index in `common`: the files of a copied folder.
    common.search = index;
    ASSERT_TRUE(copyFile(at("/m"), at("/copied"), nullptr));
    EXPECT_TRUE(indexed(at("/copied/source.docx")));
    EXPECT_TRUE(indexed(at("/copied/moved.docx")));
}

}  // namespace
}  // namespace vorn
